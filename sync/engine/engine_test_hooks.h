// Named points inside the engine's journaled requests at which a test can
// act (typically: kill its own process to prove that a repetition takes
// effect once). Production code passes no hooks, and each point then costs a
// null test.
#pragma once

#include <functional>
#include <string_view>

namespace vantrel {

struct EngineTestHooks {
  // A journal entry without outcome was stored; its request is not sent yet.
  static constexpr std::string_view kEntryStored = "entry-stored";
  // The service accepted the request; its outcome is not stored yet.
  static constexpr std::string_view kRequestAccepted = "request-accepted";

  // Called on the engine's thread with the point's name.
  std::function<void(std::string_view point)> reached;
};

}  // namespace vantrel
