#include "platform/fileprovider/error.h"

#include <utility>

namespace vantrel::fp {

namespace {

const char* describe(Error::Code code) {
  switch (code) {
    case Error::notAuthenticated:
      return "You need to sign in to use this location.";
    case Error::filenameCollision:
      return "An item with the same name already exists in this folder.";
    case Error::syncAnchorExpired:
      return "The list of changes is out of date and must be read again.";
    case Error::serverUnreachable:
      return "The server can't be reached right now.";
    case Error::noSuchItem:
      return "The item couldn't be found.";
    case Error::deletionRejected:
      return "The item can't be deleted.";
    case Error::directoryNotEmpty:
      return "The folder isn't empty.";
    case Error::cannotSynchronize:
      return "The location can't be synchronized right now.";
    case Error::versionNoLongerAvailable:
      return "This version of the item is no longer available.";
  }
  return "The file provider operation couldn't be completed.";
}

}  // namespace

Error::Error(Code code, std::map<std::string, std::string> userInfo, std::exception_ptr underlying)
    : vantrel::Error(std::string(kErrorDomain), code, describe(code), std::move(userInfo),
                     std::move(underlying)) {}

Error Error::forCollision(const ItemIdentifier& collidingItem) {
  return Error(filenameCollision, {{std::string(kCollidingItemKey), collidingItem.rawValue()}});
}

Error Error::forRejectedDeletion(const ItemIdentifier& item) {
  return Error(deletionRejected, {{std::string(kItemKey), item.rawValue()}});
}

}  // namespace vantrel::fp
