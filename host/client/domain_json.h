// The JSON form of a Domain, shared by the host's registry file and the
// Manager socket:
//   {"identifier": "...", "displayName": "...", "userEnabled": true,
//    "isDisconnected": false, "isHidden": false}
// Reading is strict: every key present with its type, no other keys.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/fileprovider/domain.h"

namespace vantrel::host {

nlohmann::json domainToJson(const fp::Domain& domain);
// Throws CocoaError coderReadCorrupt when `json` is not a domain as above or
// its identifier is empty.
fp::Domain domainFromJson(const nlohmann::json& json);

}  // namespace vantrel::host
