// The scripted extension as a plug-in: the factory the host looks up, and the
// plug-in's own service for the tests that load it.
//
// A daemon started by a test is scripted through its environment, read when
// the first extension is made:
//   VANTREL_SCRIPTED_SERVICE_FILE  the service keeps its state in this file
//   VANTREL_SCRIPTED_HOLD          kinds of request that wait for ever, e.g.
//                                  "fetch,create" (the test kills the daemon)
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/scripted/scripted_extension.h"

namespace {

using vantrel::host::scripted::ScriptedService;

void configureFromEnvironment(ScriptedService& service) {
  if (const char* file = std::getenv("VANTREL_SCRIPTED_SERVICE_FILE"); file != nullptr && file[0] != '\0') {
    service.persistTo(file);
  }
  const char* held = std::getenv("VANTREL_SCRIPTED_HOLD");
  const std::string kinds = held != nullptr ? held : "";
  for (const auto& [name, request] : {std::pair{"fetch", ScriptedService::Request::fetch},
                                      std::pair{"create", ScriptedService::Request::create},
                                      std::pair{"modify", ScriptedService::Request::modify}}) {
    if (kinds.find(name) != std::string::npos) service.hold(request, true);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void vantrelMakeFileProviderExtension(
    const vantrel::fp::ExtensionHostServices& services, vantrel::fp::ExtensionInstance& made) {
  static std::once_flag configured;
  std::call_once(configured, [] { configureFromEnvironment(ScriptedService::shared()); });
  auto extension = std::make_shared<vantrel::host::scripted::ScriptedExtension>(ScriptedService::shared(),
                                                                                services.manager);
  made.extension = extension;
  made.customActions = extension;
}

extern "C" __attribute__((visibility("default"))) ScriptedService* vantrelScriptedService() {
  return &ScriptedService::shared();
}
