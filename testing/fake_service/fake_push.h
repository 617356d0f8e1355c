// Push registrations of File Provider domains: "file-provider/push-registrations"
// under the API's "/v1", bearer-checked.
//
// PUT registers (or replaces) the push token of one installation and domain
// for the bearer's user; DELETE removes the user's registrations of that
// installation and domain (only the one with that token when a token is
// given). Both answer 204 with no body, also when there was nothing to
// remove. Bodies are read strictly: a PUT must carry every field but the two
// workspace ids, a DELETE only "installation", "mountSession", "domain" and
// an optional "token"; "installation" and "mountSession" must be UUIDs and
// "environment" "development" or "production". Anything else is 400
// invalid_request.
//
// The state lives in FakeState as an extension, behind the state's mutex.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sync/foundation/json_coding.h"
#include "testing/fake_service/fake_state.h"

namespace vantrel::fake {

// The body of both requests.
struct PushRegistrationBody {
  std::string installation{};
  std::string mountSession{};
  std::string domain{};
  std::optional<std::string> token{};
  std::optional<std::string> topic{};
  std::optional<std::string> environment{};
  std::optional<std::string> workingSet{};
  std::optional<std::string> legacyWorkspaceId{};
  std::optional<std::string> workspaceId{};

  static constexpr auto codingKeys() {
    using B = PushRegistrationBody;
    return std::tuple{json::field("installation", &B::installation), json::field("mountSession", &B::mountSession),
                      json::field("domain", &B::domain),           json::field("token", &B::token),
                      json::field("topic", &B::topic),             json::field("environment", &B::environment),
                      json::field("workingSet", &B::workingSet),
                      json::field("legacyWorkspaceId", &B::legacyWorkspaceId),
                      json::field("workspaceId", &B::workspaceId)};
  }
};

struct PushRegistration {
  std::string userId;
  PushRegistrationBody body;  // as the PUT carried it
};

struct PushState {
  std::vector<PushRegistration> registrations;  // in the order first registered
};

PushState& pushRegistrations(FakeState& state);

}  // namespace vantrel::fake
