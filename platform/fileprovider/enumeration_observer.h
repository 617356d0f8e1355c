// EnumerationObserver: receives one page of a listing from an Enumerator.
//
// The system (our host) makes one observer per page it asks for. The
// enumerator reports the page's items with didEnumerate() (any number of
// calls, none included) and then ends the page with exactly one finish call:
// finishEnumerating() with the marker of the next page, or none after the
// last page, or finishEnumeratingWithError(). Nothing is reported after the
// finish.
//
// The enumerator may call from any thread, but never two calls at once for
// one page. Implementations must be thread-safe with respect to the thread
// that waits for the finish.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fileprovider/item.h"
#include "platform/fileprovider/page.h"

namespace vantrel::fp {

class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;

  // Items of the page, in the listing's order. Never null.
  virtual void didEnumerate(std::vector<std::shared_ptr<const Item>> items) = 0;
  // The page is complete. `nextPage`: where the listing goes on; none when
  // this was its last page.
  virtual void finishEnumerating(std::optional<Page> nextPage) = 0;
  // The page failed. `error` is never null and holds a platform error (a
  // vantrel::Error: the File Provider domain's, or a Cocoa error).
  virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;

  // How many items the observer would like per page; none when it has no
  // wish (the enumerator chooses). The enumerator clamps what it is given.
  virtual std::optional<int> suggestedPageSize() const { return std::nullopt; }

 protected:
  EnumerationObserver() = default;
};

}  // namespace vantrel::fp
