// The fake Vantrel service: a stateful HTTPS test double of the service API,
// its content storage and the sign-in service, for tests to start in-process.
//
// It listens on 127.0.0.1 (an ephemeral port, its own threads) with a server
// certificate for api.vantrel.test, signin.vantrel.test and
// storage.vantrel.test made by a fresh test authority. Clients reach it by
// routing those host names to 127.0.0.1:port() (CurlSession's loopback
// routes) and trusting certificateAuthorityFile(); verification stays on.
//
// Every request is recorded, then dispatched in this order:
//   1. the host, from the "Host" field (unknown host: 404 not_found);
//   2. the fault injector (FakeState::faults), which may answer at once;
//   3. the route whose host, method and path pattern match (none: 404
//      not_found on the API, a bare 404 elsewhere);
//   4. with the state's mutex held from here to the reply: the bearer check
//      of routes that require it (401 invalid_token), the idempotency check
//      of routes that name an operation, the handler;
//   5. faults that act after handling (lost response, delay, malformed JSON).
// A handler refuses by throwing FakeError; any other exception becomes 500.
//
// Route groups: the constructor calls addFakeRoutes (fake_routes.h), which
// adds each concern's routes from its own file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "sync/foundation/json_coding.h"
#include "testing/fake_service/fake_host.h"
#include "testing/fake_service/fake_state.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/test_certificates.h"

namespace vantrel::fake {

class FakeService;

// The state, locked for as long as this value lives.
class LockedState {
 public:
  LockedState(std::mutex& mutex, FakeState& state) : lock_(mutex), state_(&state) {}
  FakeState* operator->() const noexcept { return state_; }
  FakeState& operator*() const noexcept { return *state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  FakeState* state_;
};

struct QueryItem {
  std::string name;   // percent-decoded
  std::string value;  // percent-decoded
};

// What a route handler is given. The state is locked for the whole handling.
struct RouteContext {
  const loopback::RecordedRequest& request;
  FakeHost host;
  std::vector<std::string> pathParameters;  // the "{}" segments, percent-decoded, in order
  std::vector<QueryItem> query;             // in order
  FakeState& state;
  const FakeUser* user = nullptr;  // the bearer's user; null on routes without the check
  FakeService& service;

  // The value of query item `name`; invalid_request when it is repeated.
  std::optional<std::string> queryValue(std::string_view name) const;
  // invalid_request when the query holds an item not named in `allowed`.
  void allowQuery(std::initializer_list<std::string_view> allowed) const;
  // The request body read strictly as T: a JSON "Content-Type", valid JSON,
  // no null anywhere, no unknown key, every required key. invalid_request
  // otherwise, with the decoding error's description as message.
  template <class T>
  T decodeBody() const {
    const json::Json body = parsedBody();
    try {
      return json::decodeParsed<T>(body);
    } catch (const DecodingError& error) {
      refuseBody(error);
    }
  }
  // invalid_request when the request carries a body.
  void requireNoBody() const;

  // The authenticated user's id (requires a bearer route).
  const std::string& userId() const;
  // The workspace of path parameter 0 after the membership check: forbidden
  // when the user is not a member, and for `writable` when a reader.
  FakeWorkspace& memberWorkspace(bool writable) const;

 private:
  json::Json parsedBody() const;
  [[noreturn]] static void refuseBody(const DecodingError& error);
};

using RouteHandler = std::function<loopback::ScriptedReply(RouteContext&)>;

struct RouteOptions {
  bool requiresBearer = true;
  // Non-empty: the request must carry "Idempotency-Key"; the reply of its
  // first handling with status 200 is stored per (user, workspace = path
  // parameter 0, operation, key) and replayed byte for byte for the same
  // method, path and canonical body; another request with the key is 409
  // idempotency_mismatch.
  std::string idempotentOperation{};
};

// A 200 reply with `record` as compact JSON and "Content-Type: application/json".
template <class T>
loopback::ScriptedReply jsonReply(const T& record, int status = 200) {
  return loopback::ScriptedReply::json(status, json::encodeText(record));
}
// The reply to a refusal: the code's status and exactly {"code","message"}.
loopback::ScriptedReply errorReply(ErrorCode code, std::string_view message);

class FakeService {
 public:
  struct Options {
    // Drives every expiry (tokens, cursors, signed URLs, uploads); a test
    // passes a ManualClock. Null: the system clock. Must outlive the service.
    Clock* clock = nullptr;
    // The wall time at construction; none: the system's.
    std::optional<WallClock::time_point> wallStart{};
    std::chrono::minutes maxLifetime{10};
    // False: requests() come without bodies (uploads too large to keep).
    bool recordBodies = true;
  };

  // Starts serving; throws std::runtime_error when it cannot listen.
  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const noexcept;
  const std::filesystem::path& certificateAuthorityFile() const noexcept;
  // "https://<host name>:<port>"; works both through a loopback route and
  // through a name resolved to 127.0.0.1.
  std::string baseURL(FakeHost host) const;
  // The service API's URL: baseURL(api) + "/v1".
  std::string apiURL() const;

  LockedState state();

  // Adds a route. `pathPattern` is a path whose segments are literal or "{}"
  // (one whole segment, handed percent-decoded to the handler); the API's
  // patterns start with "/v1". Routes are tried in the order added.
  void addRoute(FakeHost host, std::string method, std::string pathPattern, RouteHandler handler,
                RouteOptions options = {});

  // Every request received so far, in arrival order.
  std::vector<loopback::RecordedRequest> requests() const;
  // The requests to `host` with `method` ("" any) whose path (without query)
  // matches the ECMAScript pattern `pathPattern` as a whole.
  std::vector<loopback::RecordedRequest> requests(FakeHost host, std::string_view method,
                                                  const std::string& pathPattern) const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Route;
  std::optional<loopback::ScriptedReply> dispatch(const loopback::RecordedRequest& request);
  loopback::ScriptedReply handle(const Route& route, const loopback::RecordedRequest& request, FakeHost host,
                                 std::vector<std::string> parameters);

  Options options_;
  std::mutex stateMutex_;
  std::unique_ptr<FakeState> state_;
  std::mutex routesMutex_;
  std::vector<std::shared_ptr<const Route>> routes_;
  loopback::TestCertificates certificates_;
  std::unique_ptr<loopback::LoopbackServer> server_;
  // The server's port, kept apart: routes read it (the base URL of a
  // download), and one still running while the destructor stops the server
  // must not read server_.
  int port_ = 0;
};

}  // namespace vantrel::fake
