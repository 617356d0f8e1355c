// Failures on demand for any request the fake receives.
//
// A fault matches requests by host, method and path; it counts the requests
// it matches from the moment it was added and fires on the `nth` of them and
// on the `times - 1` after it (or on every one from the `nth` on). When
// several faults match one request, every one of them counts it and the
// first added that fires decides the reply. Not thread-safe on its own: it
// lives in FakeState, behind the state's mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/foundation/schemas_error.h"
#include "testing/fake_service/fake_host.h"

namespace vantrel::fake {

enum class FaultKind {
  // Not handled; the reply is `status` with the error body {code, message}.
  errorStatus,
  // Not handled; the reply is `status` with an error body that carries one
  // key more than {code, message}, so it does not decode.
  undecodableErrorBody,
  // Not handled; the connection closes after the reply head, before any of
  // the announced body (the client sees a lost connection).
  dropBeforeHandling,
  // Handled (its effects happen and an idempotent reply is stored), then the
  // connection closes after the reply head: the client sees a lost connection.
  loseResponseAfterHandling,
  // Handled; the reply then waits `delay` before its head.
  delay,
  // Handled; the reply keeps its status but its body is cut-off JSON.
  malformedJson,
};

struct Fault {
  FaultKind kind = FaultKind::errorStatus;
  std::optional<FakeHost> host{};  // none: any host
  std::string method{};            // "" matches any method
  // ECMAScript regular expression that must match the whole request path
  // (without the query, still percent-encoded, "/v1" included); "" matches any.
  std::string pathPattern{};
  std::size_t nth = 1;                   // 1-based, among the requests this fault matched
  std::optional<std::size_t> times = 1;  // none: every matching request from the nth on
  // errorStatus and undecodableErrorBody:
  int status = 503;
  Components::Schemas::_Error::codePayload code = Components::Schemas::_Error::codePayload::temporary_failure;
  std::string message = "Injected failure.";
  // delay:
  std::chrono::milliseconds delay{0};

  // The common shapes. `status` defaults to the code's own status.
  static Fault error(std::string method, std::string pathPattern, Components::Schemas::_Error::codePayload code,
                     std::optional<int> status = std::nullopt);
  static Fault of(FaultKind kind, std::string method, std::string pathPattern);
};

class FaultInjector {
 public:
  // Throws std::regex_error for a pattern that does not compile.
  void add(Fault fault);
  void clear();

  // Counts this request against every fault that matches it and returns the
  // one that fires, if any.
  std::optional<Fault> take(FakeHost host, std::string_view method, std::string_view path);

  // How many times faults have fired so far.
  std::size_t firedCount() const noexcept { return fired_; }

 private:
  struct Armed {
    Fault fault;
    std::regex pattern;
    std::size_t matched = 0;  // requests matched so far
  };
  std::vector<Armed> armed_;
  std::size_t fired_ = 0;
};

}  // namespace vantrel::fake
