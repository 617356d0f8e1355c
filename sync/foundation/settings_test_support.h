// A valid staging configuration for tests and benchmarks: the information
// keys of a signed build, an app-group container under `container`, and the
// service at `server`.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/bundle/bundle.h"
#include "platform/bundle/container.h"
#include "sync/foundation/settings.h"

namespace vantrel::testing {

inline Settings stagingSettings(const std::filesystem::path& container,
                                const std::string& server = "https://api.vantrel.test/v1") {
  nlohmann::json::object_t info{
      {"VantrelMode", "staging"},
      {"VantrelAPIURL", server},
      {"VantrelAppGroup", "group.com.vantrel.sync"},
      {"VantrelKeychainGroup", "TEAM.com.vantrel.shared"},
      {"VantrelWorkOSClientID", "client_01HV"},
      {"VantrelCallbackURI", "com.vantrel.app://callback"},
  };
  return Settings(bundle::Bundle("/opt/Vantrel.app", std::move(info)), bundle::ContainerLocator(container));
}

}  // namespace vantrel::testing
