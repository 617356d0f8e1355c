// FinderReveal: the failures of "Show in Finder" (also raised by the Finder
// toggle and the disk usage of workspaces), and the rule that tells an item
// that is not there (yet) from a real failure.
#pragma once

#include <exception>
#include <string_view>

#include "platform/base/error.h"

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

}  // namespace FinderReveal

// True exactly when `error` says that an item is not there, or not there
// yet: the File Provider's no such item (-1005), Cocoa's no such file (4) and
// file to read does not exist (260), and POSIX ENOENT (2). Every other error,
// other codes of those domains included, is a real failure.
bool isMissingItemError(const std::exception_ptr& error);

}  // namespace vantrel
