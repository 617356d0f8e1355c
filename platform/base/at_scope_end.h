// AtScopeEnd: an action run when a scope ends, by return or by exception.
#pragma once

#include <utility>

namespace vantrel {

// Runs `action` once, when the object is destroyed: the undoing of a mark
// (a flag set, an entry added, an observer registered) that must not outlive
// the scope that made it, whichever way the scope is left. The action must
// not throw: it runs in a destructor.
template <class Action>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
  ~AtScopeEnd() { action_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  Action action_;
};

}  // namespace vantrel
