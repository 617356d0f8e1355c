// The body of the push-registration requests of File Provider domains.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "platform/base/uuid.h"
#include "sync/foundation/json_coding.h"
#include "sync/foundation/stored_json.h"

namespace vantrel::Components::Schemas {

// One body for both requests: a registration (PUT) carries every field but
// the two workspace ids, which it carries for a legacy single-workspace
// domain; a removal (DELETE) only `installation`, `mountSession`, `domain`
// and, to remove only that token's registration, `token`. Absent fields are
// left out; the UUIDs are written upper case.
struct PushRegistration {
  Uuid installation{};   // this installation of the application
  Uuid mountSession{};   // the account record's sessionID (the installation, for a legacy domain)
  std::string domain{};  // the File Provider domain's identifier
  std::optional<std::string> token{};        // the push token, hexadecimal text
  std::optional<std::string> topic{};        // the push topic of this build
  std::optional<std::string> environment{};  // "development" or "production"
  std::optional<std::string> workingSet{};   // the working set's item identifier
  std::optional<std::string> legacyWorkspaceId{};
  std::optional<std::string> workspaceId{};

  static constexpr auto codingKeys() {
    using R = PushRegistration;
    return std::tuple{json::field("installation", &R::installation), json::field("mountSession", &R::mountSession),
                      json::field("domain", &R::domain),           json::field("token", &R::token),
                      json::field("topic", &R::topic),             json::field("environment", &R::environment),
                      json::field("workingSet", &R::workingSet),
                      json::field("legacyWorkspaceId", &R::legacyWorkspaceId),
                      json::field("workspaceId", &R::workspaceId)};
  }
};

}  // namespace vantrel::Components::Schemas
