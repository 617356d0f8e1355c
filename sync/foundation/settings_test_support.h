// A valid staging configuration for tests and benchmarks: the information
// keys of a signed build, an app-group container under `container`, and the
// service at `server`.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/bundle/bundle.h"
#include "platform/bundle/container.h"
#include "platform/bundle/entitlements.h"
#include "sync/foundation/settings.h"

namespace vantrel::testing {

// The information keys of that configuration, push mode `pushMode` when given.
inline nlohmann::json::object_t stagingInfo(const std::string& server,
                                            const std::optional<std::string>& pushMode = std::nullopt) {
  nlohmann::json::object_t info{
      {"VantrelMode", "staging"},
      {"VantrelAPIURL", server},
      {"VantrelAppGroup", "group.com.vantrel.sync"},
      {"VantrelKeychainGroup", "TEAM.com.vantrel.shared"},
      {"VantrelWorkOSClientID", "client_01HV"},
      {"VantrelCallbackURI", "com.vantrel.app://callback"},
  };
  if (pushMode) info["VantrelFinderPushMode"] = *pushMode;
  return info;
}

inline Settings stagingSettings(const std::filesystem::path& container,
                                const std::string& server = "https://api.vantrel.test/v1") {
  return Settings(bundle::Bundle("/opt/Vantrel.app", stagingInfo(server)), bundle::ContainerLocator(container));
}

// The same configuration with push mode `mode` and the signed push
// environment `environment` (none: no entitlement).
inline Settings pushSettings(const std::filesystem::path& container, const std::string& server,
                             const std::string& mode, const std::optional<std::string>& environment) {
  nlohmann::json::object_t entitlements;
  if (environment) entitlements[std::string(bundle::kApsEnvironmentEntitlement)] = *environment;
  return Settings(bundle::Bundle("/opt/Vantrel.app", stagingInfo(server, mode), std::move(entitlements)),
                  bundle::ContainerLocator(container));
}

}  // namespace vantrel::testing
