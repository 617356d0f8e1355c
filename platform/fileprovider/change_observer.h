// ChangeObserver: receives one batch of changes from an Enumerator.
//
// The system (our host) makes one observer per batch it asks for, starting
// from the sync anchor it last reached. The enumerator reports deleted
// identifiers with didDeleteItems() and new or changed items with
// didUpdate() (any number of calls of each, none included), then ends the
// batch with exactly one finish call: finishEnumeratingChanges() with the
// anchor the batch reached, or finishEnumeratingWithError(). Nothing is
// reported after the finish. With `moreComing` the system asks again from the
// new anchor at once.
//
// The enumerator may call from any thread, but never two calls at once for
// one batch. Implementations must be thread-safe with respect to the thread
// that waits for the finish.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fileprovider/item.h"
#include "platform/fileprovider/item_identifier.h"
#include "platform/fileprovider/page.h"

namespace vantrel::fp {

class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;

  // Items that are new or changed since the starting anchor. Never null.
  virtual void didUpdate(std::vector<std::shared_ptr<const Item>> items) = 0;
  // Items that are gone since the starting anchor.
  virtual void didDeleteItems(std::vector<ItemIdentifier> identifiers) = 0;
  // The batch is complete up to `anchor`; `moreComing` when further changes
  // wait beyond it.
  virtual void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) = 0;
  // The batch failed. `error` is never null and holds a platform error. With
  // the File Provider error syncAnchorExpired the system starts the
  // container over from an initial page.
  virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;

  // How many changes the observer would like per batch; none when it has no
  // wish (the enumerator chooses). The enumerator clamps what it is given.
  virtual std::optional<int> suggestedBatchSize() const { return std::nullopt; }

 protected:
  ChangeObserver() = default;
};

}  // namespace vantrel::fp
