#include "VantrelFileProvider/extension_environment.h"

#include <memory>
#include <utility>

#include "VantrelFileProvider/crash_reporting.h"

namespace vantrel {

ExtensionEnvironment ExtensionEnvironment::standard(fp::ExtensionHostServices host) {
  ExtensionEnvironment environment;
  const std::shared_ptr<const bundle::Bundle> bundle = host.bundle;
  environment.host = std::move(host);
  environment.loadSettings = [bundle] { return Settings(*bundle); };
  environment.services = AccountServices::standard();
  environment.crashReporter = &processCrashReporter();
  environment.startCrashReporting = [bundle] {
    return startCrashReportingOnce([bundle] { return *bundle; }, processCrashReporter());
  };
  return environment;
}

}  // namespace vantrel
