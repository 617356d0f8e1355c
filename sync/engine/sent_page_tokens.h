// SentPageTokens: the page tokens one paged read of the service has sent.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "sync/foundation/sync_error.h"

namespace vantrel {

// A paged read follows each page's next token until a page has none. A
// service that hands out a token it already gave leads the read round a
// circle of pages for ever; remembering every token sent ends it instead.
// Not thread-safe: one read, one object.
class SentPageTokens {
 public:
  // Records `token` as sent.
  void sent(const std::string& token) { tokens_.insert(token); }

  // Throws SyncError::invalidResponse(message) when `next` is a token sent
  // before by this read.
  void requireNew(const std::optional<std::string>& next, const char* message) const {
    if (next && tokens_.contains(*next)) throw SyncError::invalidResponse(message);
  }

 private:
  std::set<std::string> tokens_;  // every token sent so far
};

}  // namespace vantrel
