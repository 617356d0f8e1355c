/*
 * Decides whether the target of a reveal link is within the signed-in account's reach, and sorts
 * other errors into missing items and lost sign-ins. resolve() reads the identity first, finds the
 * workspace in it and only then lets checkAccess() fetch the item, so a workspace the account
 * lacks costs no item request. A refusal becomes a Failure, whose code and message both come from
 * one enum case.
 */
#include "Vantrel/model/finder_reveal.h"

#include <algorithm>
#include <string>

#include "platform/fileprovider/error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace FinderReveal {

namespace {

const char* messageOf(Failure::Case kind) {
  switch (kind) {
    case Failure::Case::invalidLink:
      return "This Show in File Manager link is invalid. Try again from your Vantrel Workspace.";
    case Failure::Case::unavailable:
      return "This item is no longer available to your Vantrel account.";
    case Failure::Case::workspaceDisabled:
      return "Turn on Sync to this computer for this workspace in Vantrel Settings under Workspaces.";
    case Failure::Case::waitingForFinder:
      return "This item hasn\u2019t reached your file manager yet. Give it a moment, then try Show in File Manager again.";
    case Failure::Case::cannotAccessFinder:
      return "Vantrel couldn\u2019t access this item in your file manager.";
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can
  // still warn about a case that lacks a message.
  return "";
}

}  // namespace

Failure::Failure(Case kind)
    : Error(std::string(kFailureDomain), static_cast<int>(kind), messageOf(kind)), kind_(kind) {}

Resolution resolve(const FinderRevealLink& link, const SyncAPI& api, std::stop_token stop) {
  Components::Schemas::Identity identity = api.identity(stop);
  const auto workspace = std::find_if(identity.workspaces.begin(), identity.workspaces.end(),
                                      [&](const auto& candidate) { return candidate.id == link.workspaceID(); });
  if (workspace == identity.workspaces.end()) throw Failure(Failure::Case::unavailable);
  // Copied rather than moved out, because the identity returned beside it keeps its full list of
  // workspaces.
  Components::Schemas::Workspace found = *workspace;
  checkAccess(link.workspaceID(), link.itemID(), api, std::move(stop));
  return Resolution{std::move(identity), std::move(found)};
}

void checkAccess(const std::string& workspaceID, const std::string& itemID, const SyncAPI& api,
                 std::stop_token stop) {
  constexpr int kForbidden = 403;
  constexpr int kNotFound = 404;
  Components::Schemas::Item item;
  try {
    item = api.item(workspaceID, itemID, false, std::move(stop));
  } catch (const SyncError& error) {
    if (error.kind() == SyncError::Case::api && (error.status() == kForbidden || error.status() == kNotFound)) {
      throw Failure(Failure::Case::unavailable);
    }
    // A bare throw passes on the original exception object, so callers can still catch its exact
    // type and details.
    throw;
  }
  if (item.id != itemID || item.trashRootId.has_value()) throw Failure(Failure::Case::unavailable);
}

}  // namespace FinderReveal

bool isMissingItemError(const std::exception_ptr& error) {
  constexpr std::int64_t kNoSuchFile = 4;
  constexpr std::int64_t kReadNoSuchFile = 260;
  constexpr std::int64_t kENOENT = 2;
  const ErrorView view = describeError(error);
  // The domain is settled before the code, since a number means something only within its domain:
  // 4 is a missing file for Cocoa, but under POSIX it is EINTR and gives false.
  if (view.domain == fp::kErrorDomain) return view.code == fp::Error::noSuchItem;
  if (view.domain == kCocoaErrorDomain) return view.code == kNoSuchFile || view.code == kReadNoSuchFile;
  if (view.domain == kPOSIXErrorDomain) return view.code == kENOENT;
  return false;
}

bool isSignInRequiredError(const std::exception_ptr& error) {
  try {
    // `error` must hold an exception, because rethrow_exception has no defined result for a null
    // pointer.
    std::rethrow_exception(error);
  } catch (const SyncError& failure) {
    return failure == SyncError::signInRequired();
  } catch (...) {
    return false;
  }
}

}  // namespace vantrel
