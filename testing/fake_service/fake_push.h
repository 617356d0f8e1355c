// Push registrations of File Provider domains: "file-provider/push-registrations"
// under the API's "/v1", bearer-checked.
//
// PUT registers (or replaces) the push token of one installation and domain
// for the bearer's user; DELETE removes the user's registrations of that
// installation and domain (only the one with that token when a token is
// given). Both answer 204 with no body, also when there was nothing to
// remove. Bodies are read strictly: a PUT must carry every field but the two
// workspace ids, a DELETE only "installation", "mountSession", "domain" and
// an optional "token"; "installation" and "mountSession" must be UUIDs (in
// either case) and "environment" "development" or "production". Anything else
// is 400 invalid_request. The body is the library's own record.
//
// The state lives in FakeState as an extension, behind the state's mutex.
#pragma once

#include <string>
#include <vector>

#include "sync/foundation/schemas_push.h"
#include "testing/fake_service/fake_state.h"

namespace vantrel::fake {

using PushRegistrationBody = Components::Schemas::PushRegistration;

struct PushRegistration {
  std::string userId;
  PushRegistrationBody body;  // as the PUT carried it
};

struct PushState {
  std::vector<PushRegistration> registrations;  // in the order first registered
};

PushState& pushRegistrations(FakeState& state);

}  // namespace vantrel::fake
