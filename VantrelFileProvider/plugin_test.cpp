// The built plug-in as the host loads it: the bundle laid out in the build
// tree, the one exported factory, and an extension it makes that keeps its
// start's error (the build's bundle names no service).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/manual_clock.h"
#include "platform/base/serial_executor.h"
#include "platform/bundle/bundle.h"
#include "platform/fileprovider/extension_factory.h"
#include "platform/fileprovider/in_memory_manager.h"
#include "platform/network/fake_path_monitor.h"
#include "platform/power/fake_wake_source.h"
#include "platform/push/push_registry.h"

namespace vantrel {
namespace {

const std::filesystem::path kBundle = VANTREL_EXTENSION_BUNDLE;

TEST(Plugin, TheBundleHoldsItsKeysAndThePlugin) {
  const auto bundle = bundle::Bundle::load(kBundle);
  EXPECT_EQ(bundle.string("CFBundleIdentifier"), "com.vantrel.sync.FileProvider");
  EXPECT_NE(bundle.object("VantrelWebOrigin"), nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(kBundle / "libVantrelFileProvider.so"));
  EXPECT_EQ(kBundle.parent_path().filename(), "PlugIns");
}

TEST(Plugin, TheFactoryMakesAnExtensionThatKeepsItsStartError) {
  void* plugin = ::dlopen((kBundle / "libVantrelFileProvider.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << ::dlerror();
  auto factory = reinterpret_cast<fp::ExtensionFactory>(::dlsym(plugin, fp::kExtensionFactorySymbol));
  ASSERT_NE(factory, nullptr);

  // The plug-in stays loaded, as the host keeps it: the process-wide sessions
  // it makes once are never destroyed, and unloading it would leave them
  // behind unreachable.
  {
    auto system = std::make_shared<fp::InMemoryManager>();
    const fp::Domain domain{"vantrel-account-test", "Vantrel"};
    system->registerDomain(domain);
    ManualClock clock;
    fp::ExtensionHostServices services;
    services.domain = domain;
    services.manager = system->managerFor(domain, {});
    services.bundle = std::make_shared<bundle::Bundle>(bundle::Bundle::load(kBundle));
    services.mainExecutor = std::make_shared<SerialExecutor>("main");
    services.clock = &clock;
    services.scheduler = &clock;
    services.makePathMonitor = [] { return std::make_unique<network::FakePathMonitor>(); };
    services.wakeSource = std::make_shared<power::FakeWakeSource>();
    services.makePushRegistry = [] { return std::make_unique<push::InertPushRegistry>(); };
    {
      fp::ExtensionInstance made;
      factory(services, made);
      ASSERT_NE(made.extension, nullptr);
      EXPECT_NE(made.customActions, nullptr);
      std::exception_ptr refused;
      try {
        made.extension->enumerator(fp::ItemIdentifier::rootContainer(), {});
      } catch (...) {
        refused = std::current_exception();
      }
      const ErrorView view = describeError(refused);
      EXPECT_EQ(view.domain, "VantrelSync.SyncError");  // the configuration error, as the host sees it
      EXPECT_EQ(view.code, 0);
      made.extension->invalidate();
    }
  }
}

}  // namespace
}  // namespace vantrel
