/*
 * Builds the File Provider errors and their fixed texts. The public constructor sets domain, code
 * and description on the base class; the private one delegates to it and then attaches an item,
 * which is how the two factories make an error that names its item both as an object and as user
 * info.
 */
#include "platform/fileprovider/error.h"

#include <utility>

namespace vantrel::fp {

std::string_view Error::describe(std::int64_t code) noexcept {
  switch (code) {
    case notAuthenticated:
      return "You need to sign in to use this location.";
    case filenameCollision:
      return "An item with the same name already exists in this folder.";
    // This label also covers pageExpired: both names are -1002, and a second label with the same
    // value would not compile.
    case syncAnchorExpired:
      return "The list of changes is out of date and must be read again.";
    case serverUnreachable:
      return "The server can't be reached right now.";
    case noSuchItem:
      return "The item couldn't be found.";
    case deletionRejected:
      return "The item can't be deleted.";
    case directoryNotEmpty:
      return "The folder isn't empty.";
    case cannotSynchronize:
      return "The location can't be synchronized right now.";
    case versionNoLongerAvailable:
      return "This version of the item is no longer available.";
  }
  return "The file provider operation couldn't be completed.";
}

Error::Error(Code code, std::map<std::string, std::string> userInfo, std::exception_ptr underlying)
    : vantrel::Error(std::string(kErrorDomain), code, std::string(describe(code)), std::move(userInfo),
                     std::move(underlying)) {}

Error::Error(Code code, std::map<std::string, std::string> userInfo, std::shared_ptr<const Item> item)
    : Error(code, std::move(userInfo)) {
  // Assigned in the body because a delegating constructor cannot also initialise members.
  item_ = std::move(item);
}

Error Error::forCollision(std::shared_ptr<const Item> collidingItem) {
  // The identifier is copied into the map before collidingItem is moved into the error below. The
  // item is dereferenced here, so it must not be null.
  std::map<std::string, std::string> userInfo{
      {std::string(kCollidingItemKey), collidingItem->itemIdentifier().rawValue()}};
  return Error(filenameCollision, std::move(userInfo), std::move(collidingItem));
}

Error Error::forRejectedDeletion(std::shared_ptr<const Item> item) {
  std::map<std::string, std::string> userInfo{{std::string(kItemKey), item->itemIdentifier().rawValue()}};
  return Error(deletionRejected, std::move(userInfo), std::move(item));
}

}  // namespace vantrel::fp
