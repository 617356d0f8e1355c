// The plug-in's one exported function: the host calls it once per domain to
// make that domain's extension. Everything else in libVantrelFileProvider.so
// is hidden.
#include <memory>

#include "VantrelFileProvider/extension_environment.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/fileprovider/extension_factory.h"

extern "C" __attribute__((visibility("default"))) void vantrelMakeFileProviderExtension(
    const vantrel::fp::ExtensionHostServices& services, vantrel::fp::ExtensionInstance& made) {
  auto extension = std::make_shared<vantrel::ProviderExtension>(vantrel::ExtensionEnvironment::standard(services));
  made.extension = extension;
  made.customActions = extension;
}
