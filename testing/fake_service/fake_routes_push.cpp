// PUT and DELETE file-provider/push-registrations; see fake_push.h.
#include <algorithm>

#include "testing/fake_service/fake_push.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_transfer_routes.h"

namespace vantrel::fake {

namespace {

// Handles the registering and removing of push registrations, which live in a PushState kept as an
// extension of the fake's state, so both handlers work on one list. Each handler decodes the same
// body type, checks its fields, then matches entries on user, installation and domain. Registering
// replaces the matching entry or adds one; removing erases it, and both answer 204 without a body.
constexpr const char* kPath = "/v1/file-provider/push-registrations";

void refuse(const std::string& message) { throw FakeError(ErrorCode::invalid_request, message); }

void checkDomain(const PushRegistrationBody& body) {
  if (body.domain.empty()) refuse("The domain is empty.");
}

// The token is no part of the identity, so a device whose token changed still finds its old entry.
bool sameRegistration(const PushRegistration& registration, const std::string& userId,
                      const PushRegistrationBody& body) {
  return registration.userId == userId && registration.body.installation == body.installation &&
         registration.body.domain == body.domain;
}

loopback::ScriptedReply noContent() {
  loopback::ScriptedReply reply;
  reply.status = 204;
  return reply;
}

loopback::ScriptedReply registerPush(RouteContext& context) {
  context.allowQuery({});
  const auto body = context.decodeBody<PushRegistrationBody>();
  checkDomain(body);
  if (!body.token || body.token->empty()) refuse("The push token is missing.");
  if (!body.topic || !body.workingSet) refuse("The topic and the working set are required.");
  // An absent environment compares unequal to both strings, so it is refused here too.
  if (body.environment != "development" && body.environment != "production") {
    refuse("The environment must be development or production.");
  }
  auto& registrations = pushRegistrations(context.state).registrations;
  const auto existing = std::find_if(registrations.begin(), registrations.end(), [&](const PushRegistration& r) {
    return sameRegistration(r, context.userId(), body);
  });
  // The whole body is replaced, so a repeated PUT leaves one entry, holding the latest token and
  // topic.
  if (existing != registrations.end()) {
    existing->body = body;
  } else {
    registrations.push_back(PushRegistration{context.userId(), body});
  }
  return noContent();
}

loopback::ScriptedReply unregisterPush(RouteContext& context) {
  context.allowQuery({});
  const auto body = context.decodeBody<PushRegistrationBody>();
  checkDomain(body);
  if (body.topic || body.environment || body.workingSet || body.legacyWorkspaceId || body.workspaceId) {
    refuse("A removal carries only the installation, mount session, domain and token.");
  }
  // Without a token the matching entry goes whatever its token; with one, an entry since renewed
  // under another token stays. Removing nothing is still a 204.
  std::erase_if(pushRegistrations(context.state).registrations, [&](const PushRegistration& registration) {
    return sameRegistration(registration, context.userId(), body) &&
           (!body.token || registration.body.token == body.token);
  });
  return noContent();
}

}  // namespace

PushState& pushRegistrations(FakeState& state) { return state.extension<PushState>(); }

void addPushRoutes(FakeService& service) {
  service.addRoute(FakeHost::api, "PUT", kPath, registerPush);
  service.addRoute(FakeHost::api, "DELETE", kPath, unregisterPush);
}

}  // namespace vantrel::fake
