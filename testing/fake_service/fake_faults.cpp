/*
 * Builds faults and picks the one, if any, that answers a request. Each pattern is compiled once,
 * when its fault is added, and kept beside a counter; take() filters by host, method and path,
 * advances the counter of each match and returns a copy of the winner, so the caller's fault
 * survives a later clear().
 */
#include "testing/fake_service/fake_faults.h"

#include <utility>

#include "testing/fake_service/fake_state.h"

namespace vantrel::fake {

Fault Fault::error(std::string method, std::string pathPattern, ErrorCode code, std::optional<int> status) {
  Fault fault;
  fault.kind = FaultKind::errorStatus;
  fault.method = std::move(method);
  fault.pathPattern = std::move(pathPattern);
  fault.code = code;
  fault.status = status.value_or(statusOf(code));
  return fault;
}

Fault Fault::of(FaultKind kind, std::string method, std::string pathPattern) {
  Fault fault;
  fault.kind = kind;
  fault.method = std::move(method);
  fault.pathPattern = std::move(pathPattern);
  return fault;
}

void FaultInjector::add(Fault fault) {
  std::regex pattern(fault.pathPattern.empty() ? std::string(".*") : fault.pathPattern, std::regex::ECMAScript);
  armed_.push_back(Armed{std::move(fault), std::move(pattern), 0});
}

void FaultInjector::clear() { armed_.clear(); }

std::optional<Fault> FaultInjector::take(FakeHost host, std::string_view method, std::string_view path) {
  std::optional<Fault> firing;
  for (Armed& armed : armed_) {
    const Fault& fault = armed.fault;
    if (fault.host && *fault.host != host) continue;
    if (!fault.method.empty() && fault.method != method) continue;
    if (!std::regex_match(path.begin(), path.end(), armed.pattern)) continue;
    const std::size_t position = ++armed.matched;
    // With nth = 2 and times = 2, positions 2 and 3 fire and 4 is past the window.
    const bool inWindow = position >= fault.nth && (!fault.times || position < fault.nth + *fault.times);
    // No early return here: later faults must still count this request.
    if (inWindow && !firing) firing = fault;
  }
  if (firing) ++fired_;
  return firing;
}

}  // namespace vantrel::fake
