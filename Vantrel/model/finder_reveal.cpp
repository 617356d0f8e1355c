#include "Vantrel/model/finder_reveal.h"

#include <string>

#include "platform/fileprovider/error.h"

namespace vantrel {

namespace FinderReveal {

namespace {

const char* messageOf(Failure::Case kind) {
  switch (kind) {
    case Failure::Case::invalidLink:
      return "This Show in Finder link is invalid. Try again from your Vantrel Workspace.";
    case Failure::Case::unavailable:
      return "This item is no longer available to your Vantrel account.";
    case Failure::Case::workspaceDisabled:
      return "Turn on Sync in Finder for this workspace in Vantrel Settings under Workspaces.";
    case Failure::Case::waitingForFinder:
      return "This item hasn\u2019t reached Finder yet. Give it a moment, then try Show in Finder again.";
    case Failure::Case::cannotAccessFinder:
      return "Vantrel couldn\u2019t access this item in Finder.";
  }
  return "";
}

}  // namespace

Failure::Failure(Case kind)
    : Error(std::string(kFailureDomain), static_cast<int>(kind), messageOf(kind)), kind_(kind) {}

}  // namespace FinderReveal

bool isMissingItemError(const std::exception_ptr& error) {
  constexpr std::int64_t kNoSuchFile = 4;
  constexpr std::int64_t kReadNoSuchFile = 260;
  constexpr std::int64_t kENOENT = 2;
  const ErrorView view = describeError(error);
  if (view.domain == fp::kErrorDomain) return view.code == fp::Error::noSuchItem;
  if (view.domain == kCocoaErrorDomain) return view.code == kNoSuchFile || view.code == kReadNoSuchFile;
  if (view.domain == kPOSIXErrorDomain) return view.code == kENOENT;
  return false;
}

}  // namespace vantrel
