// The scripted extension as a plug-in: the factory the host looks up, and the
// plug-in's own service for the tests that load it.
#include "host/scripted/scripted_extension.h"

extern "C" __attribute__((visibility("default"))) void vantrelMakeFileProviderExtension(
    const vantrel::fp::ExtensionHostServices& services, vantrel::fp::ExtensionInstance& made) {
  auto extension = std::make_shared<vantrel::host::scripted::ScriptedExtension>(
      vantrel::host::scripted::ScriptedService::shared(), services.manager);
  made.extension = extension;
  made.customActions = extension;
}

extern "C" __attribute__((visibility("default"))) vantrel::host::scripted::ScriptedService* vantrelScriptedService() {
  return &vantrel::host::scripted::ScriptedService::shared();
}
