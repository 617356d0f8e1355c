// fp::Error: the errors of the File Provider error domain.
//
// The extension answers the system's requests with these, and the system (our
// host) acts on their codes: notAuthenticated pauses the domain until the user
// signs in, serverUnreachable retries later, syncAnchorExpired starts an
// enumeration over, a collision or a rejected deletion is surfaced to the
// user, and so on. Because the codes overlap numerically with other domains
// (-1005 is also a URL error), callers must always compare the domain too.
//
// As a platform error object: the domain "NSFileProviderErrorDomain", the
// code below, a fixed English description per code (some reach the user), and
// user info only where a factory below adds it. The errors of a collision and
// of a rejected deletion also carry the item they name, for the host to show
// or restore. Values are immutable and safe to share between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/fileprovider/item.h"

namespace vantrel::fp {

inline constexpr std::string_view kErrorDomain = "NSFileProviderErrorDomain";

class Error : public vantrel::Error {
 public:
  enum Code : std::int64_t {
    notAuthenticated = -1000,   // the user must sign in before the domain can be used
    filenameCollision = -1001,  // another item already has this name in the parent
    syncAnchorExpired = -1002,  // the change anchor is unknown: enumerate from the start
    pageExpired = -1002,        // the page marker is unknown: enumerate from the start
    serverUnreachable = -1004,  // the service could not be reached; try again later
    noSuchItem = -1005,         // the item does not exist (or is not visible here)
    deletionRejected = -1006,   // the item must not be deleted; the system restores it
    directoryNotEmpty = -1007,  // a non-recursive deletion met a folder with children
    cannotSynchronize = -2005,  // the domain cannot synchronise at the moment
    versionNoLongerAvailable = -2009,  // the requested version of the contents is gone
  };

  // User-info key of `forCollision`: the identifier of the item already there.
  static constexpr std::string_view kCollidingItemKey = "NSFileProviderErrorCollidingItem";
  // User-info key of `forRejectedDeletion`: the identifier of the kept item.
  static constexpr std::string_view kItemKey = "NSFileProviderErrorItem";

  // An error with the code's fixed description. A value outside `Code` gets a
  // generic description rather than failing.
  explicit Error(Code code, std::map<std::string, std::string> userInfo = {},
                 std::exception_ptr underlying = nullptr);

  // filenameCollision carrying the item that already holds the name (not
  // null), its identifier also under kCollidingItemKey.
  static Error forCollision(std::shared_ptr<const Item> collidingItem);
  // deletionRejected carrying the item that was not deleted, as it now is
  // (not null), its identifier also under kItemKey.
  static Error forRejectedDeletion(std::shared_ptr<const Item> item);

  // The item a collision or rejected-deletion error carries; null for the
  // other errors.
  const std::shared_ptr<const Item>& item() const noexcept { return item_; }

  // The fixed English description of a code (a generic text for a code
  // outside `Code`).
  static std::string_view describe(std::int64_t code) noexcept;

 private:
  Error(Code code, std::map<std::string, std::string> userInfo, std::shared_ptr<const Item> item);

  std::shared_ptr<const Item> item_;  // see item()
};

}  // namespace vantrel::fp
