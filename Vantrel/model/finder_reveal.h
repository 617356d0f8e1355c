// FinderReveal: the failures of "Show in Finder" (also raised by the Finder
// toggle and the disk usage of workspaces), and the rule that tells an item
// that is not there (yet) from a real failure.
#pragma once

#include <chrono>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "sync/account/finder_reveal_link.h"
#include "sync/client/sync_api.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel {

namespace FinderReveal {

inline constexpr std::string_view kFailureDomain = "Vantrel.FinderReveal.Failure";

// Five failures without payload; the code is the case's position, the
// description its message. Equal when of the same case.
class Failure : public Error {
 public:
  enum class Case : int { invalidLink, unavailable, workspaceDisabled, waitingForFinder, cannotAccessFinder };

  explicit Failure(Case kind);

  Case kind() const noexcept { return kind_; }
  friend bool operator==(const Failure& a, const Failure& b) noexcept { return a.kind_ == b.kind_; }

 private:
  Case kind_;
};

// What a link names at the service: the signed-in identity and the link's
// workspace among its workspaces.
struct Resolution {
  Components::Schemas::Identity identity;
  Components::Schemas::Workspace workspace;
};

// The identity of `api`'s token, the link's workspace in it (else
// unavailable; its role is not examined), and checkAccess of the item.
// Throws the service's errors. Blocking.
Resolution resolve(const FinderRevealLink& link, const SyncAPI& api, std::stop_token stop);

// The item (not in its provider view) must be the one asked for and not in
// the trash, else unavailable; a 403 or 404 of the service (whatever its
// code) is unavailable too; other errors are thrown unchanged. Blocking.
void checkAccess(const std::string& workspaceID, const std::string& itemID, const SyncAPI& api,
                 std::stop_token stop);

// The waits between the attempts to select an item that is not visible yet.
inline constexpr std::chrono::milliseconds kRetryDelays[] = {std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(1000),
                                                             std::chrono::milliseconds(2000)};

}  // namespace FinderReveal

// True exactly when `error` says that an item is not there, or not there
// yet: the File Provider's no such item (-1005), Cocoa's no such file (4) and
// file to read does not exist (260), and POSIX ENOENT (2). Every other error,
// other codes of those domains included, is a real failure.
bool isMissingItemError(const std::exception_ptr& error);

// True exactly when `error` is SyncError::signInRequired.
bool isSignInRequiredError(const std::exception_ptr& error);

}  // namespace vantrel
