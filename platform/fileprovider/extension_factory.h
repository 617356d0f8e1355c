// The plug-in boundary: how a host makes the extension of a domain.
//
// An extension ships as a plug-in (a shared library in its bundle) that
// exports one function with C linkage, under the name
// kExtensionFactorySymbol. The host loads the plug-in once, looks the
// function up, and calls it once per domain with the host's services; it
// keeps what the function made until it invalidates and releases it.
//
// Host and plug-in are built together, by one compiler, from this layer's
// headers: the C linkage only fixes the symbol's name, and the types passed
// are this layer's C++ types. ExtensionHostServices is a struct so that it
// can grow without a new symbol.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/clock.h"
#include "platform/base/executor.h"
#include "platform/base/scheduler.h"
#include "platform/bundle/bundle.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/manager.h"
#include "platform/fileprovider/replicated_extension.h"
#include "platform/network/path_monitor.h"
#include "platform/power/wake_source.h"
#include "platform/push/push_registry.h"

namespace vantrel::fp {

// What the host gives the extension of one domain. Every pointer is set
// (not null) unless its comment says otherwise, and what it points to
// outlives the extension.
struct ExtensionHostServices {
  // The domain the extension serves.
  Domain domain;
  // The domain's manager; null when the host has none for it (the extension
  // then fails its start with notAuthenticated).
  std::shared_ptr<Manager> manager;
  // The extension's own bundle (".../VantrelFileProvider.appex"): its
  // information keys (Info.json), from which it reads its configuration,
  // and its entitlements.
  std::shared_ptr<const bundle::Bundle> bundle;
  // Where the extension runs what must run on the program's main thread.
  std::shared_ptr<Executor> mainExecutor;
  // Time for every wait and timer of the extension (tests: a ManualClock).
  Clock* clock = &Clock::system();
  Scheduler* scheduler = &Scheduler::system();
  // Makes a new, unstarted network path monitor.
  std::function<std::unique_ptr<network::PathMonitor>()> makePathMonitor;
  // Tells when the machine wakes from sleep; shared by every domain.
  std::shared_ptr<power::WakeSource> wakeSource;
  // Makes a push registry whose delegate calls arrive on mainExecutor.
  std::function<std::unique_ptr<push::PushRegistry>()> makePushRegistry;
};

// What the factory made for one domain.
struct ExtensionInstance {
  // Never null once made.
  std::shared_ptr<ReplicatedExtension> extension;
  // The extension's custom actions; null when it offers none. Usually the
  // same object as `extension`.
  std::shared_ptr<CustomActionExtension> customActions;
};

// The name under which a plug-in exports its factory.
inline constexpr char kExtensionFactorySymbol[] = "vantrelMakeFileProviderExtension";

}  // namespace vantrel::fp

// The factory a plug-in exports. Fills `made` with the extension of
// `services.domain`. An extension whose start fails is still made: it keeps
// the start's error and answers every request with it. The factory throws
// only when it cannot make an extension at all (out of memory, say); the
// host then counts the domain as failed to start. Called on any thread of
// the host, once per domain.
extern "C" __attribute__((visibility("default"))) void vantrelMakeFileProviderExtension(
    const vantrel::fp::ExtensionHostServices& services, vantrel::fp::ExtensionInstance& made);

namespace vantrel::fp {

using ExtensionFactory = decltype(&vantrelMakeFileProviderExtension);

}  // namespace vantrel::fp
