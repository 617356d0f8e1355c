// The real extension made in this process, as the plug-in's factory makes
// it, but from an environment the caller sets up (services routed to the
// fake service, recording doubles): for tests and benchmarks that run the
// extension under a Host. A Host takes a plain factory function, so the
// environment is handed over through one process-wide slot; set it before
// the Host starts a domain and keep it alive while the Host runs.
#pragma once

#include <memory>

#include "VantrelFileProvider/extension_environment.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/fileprovider/extension_factory.h"

namespace vantrel::host::testing {

inline const ExtensionEnvironment*& inProcessEnvironment() {
  static const ExtensionEnvironment* environment = nullptr;
  return environment;
}

// An fp::ExtensionFactory: the environment of inProcessEnvironment() with the
// host's services.
inline void makeInProcessExtension(const fp::ExtensionHostServices& services, fp::ExtensionInstance& made) {
  ExtensionEnvironment environment = *inProcessEnvironment();
  environment.host = services;
  auto extension = std::make_shared<ProviderExtension>(std::move(environment));
  made.extension = extension;
  made.customActions = extension;
}

}  // namespace vantrel::host::testing
