/*
 * Carries a request from the loopback server's handler to a reply. dispatch picks a fault, copies
 * the route list and finds the first match; handle then runs the checks and the route's handler
 * with the state locked. Faults act at two points: replyBeforeHandling answers in place of the
 * route, while applyAfterHandling alters a reply whose effects are already in the state. One mutex
 * guards the state and another the routes, and dispatch releases each before it takes the next.
 */
#include "testing/fake_service/fake_service.h"

#include <algorithm>
#include <regex>
#include <utility>

#include "testing/fake_service/fake_idempotency.h"
#include "testing/fake_service/fake_routes.h"
#include "testing/fake_service/fake_wire.h"

namespace vantrel::fake {

namespace {

// Used for patterns and request paths alike, so the empty segment before the leading "/" lines up
// on both sides: "/v1/items" gives "", "v1", "items". A trailing "/" adds an empty segment, so
// "/v1/" does not match "/v1".
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

loopback::ScriptedReply replyBeforeHandling(const Fault& fault) {
  Schemas::_Error error{fault.code, fault.message};
  switch (fault.kind) {
    case FaultKind::errorStatus:
      return jsonReply(error, fault.status);
    case FaultKind::undecodableErrorBody: {
      json::OrderedJson body = json::encode(error);
      // The body stays valid JSON; the extra key is what a strict decoder refuses.
      body["detail"] = "injected";
      return loopback::ScriptedReply::json(fault.status, json::dumpCompact(body));
    }
    // Reached for dropBeforeHandling, the one other kind that handledBeforeRouting lets through.
    default: {
      loopback::ScriptedReply reply = jsonReply(error, 503);
      reply.dropAfterBodyBytes = 0;
      return reply;
    }
  }
}

void applyAfterHandling(const Fault& fault, loopback::ScriptedReply& reply) {
  switch (fault.kind) {
    // The handler has already run, so the client misses the reply to a request that took effect.
    case FaultKind::loseResponseAfterHandling:
      if (reply.body.empty()) reply.body = "{}";  // an empty body would end the reply in time
      reply.dropAfterBodyBytes = 0;
      break;
    case FaultKind::delay:
      reply.stallBeforeHead = fault.delay;
      break;
    // A body of "{}" is cut to "{", and an empty one becomes "{".
    case FaultKind::malformedJson:
      // Any proper prefix of a JSON object or array is not JSON.
      reply.body = reply.body.empty() ? "{" : reply.body.substr(0, std::max<std::size_t>(1, reply.body.size() / 2));
      break;
    default:
      break;
  }
}

// Keep in step with replyBeforeHandling: a kind added here without its own case there would be
// answered as a drop.
bool handledBeforeRouting(FaultKind kind) {
  return kind == FaultKind::errorStatus || kind == FaultKind::undecodableErrorBody ||
         kind == FaultKind::dropBeforeHandling;
}

}  // namespace

struct FakeService::Route {
  FakeHost host;
  std::string method;
  std::vector<std::string> segments;  // "{}" matches one segment
  RouteHandler handler;
  RouteOptions options;

  // The decoded parameters when `path` matches.
  std::optional<std::vector<std::string>> match(const std::vector<std::string>& path) const {
    // Equal lengths are required, so "{}" can stand for neither zero nor several segments.
    if (path.size() != segments.size()) return std::nullopt;
    std::vector<std::string> parameters;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (segments[i] == "{}") {
        // Decoding follows splitting, so "a%2Fb" remains one segment and reaches the handler as
        // "a/b". A segment that fails to decode, or decodes to nothing, is a mismatch rather than
        // an error, and later routes are still tried.
        auto decoded = percentDecode(path[i]);
        if (!decoded || decoded->empty()) return std::nullopt;
        parameters.push_back(std::move(*decoded));
      } else if (segments[i] != path[i]) {
        // Literals are compared undecoded: "%761" does not match "v1".
        return std::nullopt;
      }
    }
    return parameters;
  }
};

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options)
    : options_(options),
      state_(std::make_unique<FakeState>(options.clock ? *options.clock : Clock::system(),
                                         options.wallStart.value_or(WallClock::now()))) {
  // Routes are in place before the server exists, so no request can meet a half-filled list.
  addFakeRoutes(*this);
  server_ = std::make_unique<loopback::LoopbackServer>(
      certificates_,
      loopback::LoopbackServer::Options{.maxLifetime = options.maxLifetime, .recordBodies = options.recordBodies});
  // Set before the handler is registered, because routes build URLs from port_.
  port_ = server_->port();
  server_->addHandler([this](const loopback::RecordedRequest& request) { return dispatch(request); });
}

// Stops the server while the members that dispatch uses still exist.
FakeService::~FakeService() { server_.reset(); }

int FakeService::port() const noexcept { return port_; }

const std::filesystem::path& FakeService::certificateAuthorityFile() const noexcept {
  return certificates_.authorityFile();
}

std::string FakeService::baseURL(FakeHost host) const {
  return "https://" + std::string(hostName(host)) + ":" + std::to_string(port());
}

std::string FakeService::apiURL() const { return baseURL(FakeHost::api) + "/v1"; }

// The mutex is not recursive. A handler must use its context's state, since calling this would
// lock twice on one thread, and a test that keeps the result while waiting for a reply blocks that
// reply.
LockedState FakeService::state() { return LockedState(stateMutex_, *state_); }

void FakeService::addRoute(FakeHost host, std::string method, std::string pathPattern, RouteHandler handler,
                           RouteOptions options) {
  auto route = std::make_shared<const Route>(
      Route{host, std::move(method), splitPath(pathPattern), std::move(handler), std::move(options)});
  // Routes may be added while serving; a request that has already copied the list does not see the
  // new one.
  std::lock_guard lock(routesMutex_);
  routes_.push_back(std::move(route));
}

std::vector<loopback::RecordedRequest> FakeService::requests() const { return server_->requests(); }

std::vector<loopback::RecordedRequest> FakeService::requests(FakeHost host, std::string_view method,
                                                             const std::string& pathPattern) const {
  const std::regex pattern(pathPattern, std::regex::ECMAScript);
  std::vector<loopback::RecordedRequest> found;
  for (auto& request : server_->requests()) {
    // An unknown host compares unequal to every FakeHost, so such requests are left out.
    if (hostFromField(request.header("Host").value_or("")) != host) continue;
    if (!method.empty() && request.method != method) continue;
    if (!std::regex_match(request.path(), pattern)) continue;
    found.push_back(std::move(request));
  }
  return found;
}

bool FakeService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return server_->waitForRequests(count, timeout);
}

std::optional<loopback::ScriptedReply> FakeService::dispatch(const loopback::RecordedRequest& request) {
  const std::optional<FakeHost> host = hostFromField(request.header("Host").value_or(""));
  if (!host) return errorReply(ErrorCode::not_found, "Unknown host.");
  const std::string path = request.path();
  // The temporary lock ends with this statement; handle locks the same mutex again later.
  const std::optional<Fault> fault = state()->faults.take(*host, request.method, path);
  if (fault && handledBeforeRouting(fault->kind)) return replyBeforeHandling(*fault);

  std::vector<std::shared_ptr<const Route>> routes;
  {
    std::lock_guard lock(routesMutex_);
    // Copying the pointers keeps the routes alive and lets handlers run without routesMutex_.
    routes = routes_;
  }
  const std::vector<std::string> segments = splitPath(path);
  for (const auto& route : routes) {
    // The first match wins: "/v1/{}" added before "/v1/me" would take requests for "/v1/me".
    if (route->host != *host || route->method != request.method) continue;
    auto parameters = route->match(segments);
    if (!parameters) continue;
    loopback::ScriptedReply reply = handle(*route, request, *host, std::move(*parameters));
    if (fault) applyAfterHandling(*fault, reply);
    return reply;
  }
  if (*host == FakeHost::api) return errorReply(ErrorCode::not_found, "No such operation.");
  loopback::ScriptedReply missing;
  missing.status = 404;
  return missing;
}

loopback::ScriptedReply FakeService::handle(const Route& route, const loopback::RecordedRequest& request, FakeHost host,
                                            std::vector<std::string> parameters) {
  // Declared outside the try block, so the lock also covers the building of error replies.
  LockedState locked = state();
  RouteContext context{request, host, std::move(parameters), parseQuery(request.target), *locked, nullptr, *this};
  try {
    if (route.options.requiresBearer) {
      context.user = locked->authenticate(request.header("Authorization"));
      if (!context.user) throw FakeError(ErrorCode::invalid_token, "The access token is invalid or has expired.");
    }
    // Without an operation name the handler runs directly; otherwise handleIdempotent is given the
    // handler.
    if (route.options.idempotentOperation.empty()) return route.handler(context);
    return handleIdempotent(route.options.idempotentOperation, route.handler, context);
  } catch (const FakeError& error) {
    return errorReply(error.code(), error.what());
  } catch (const std::exception& error) {
    loopback::ScriptedReply failure;
    failure.status = 500;
    // Plain text rather than the JSON error record, which sets a failure of the fake apart from a
    // refusal by the service.
    failure.body = std::string("fake service: ") + error.what();
    return failure;
  }
}

}  // namespace vantrel::fake
