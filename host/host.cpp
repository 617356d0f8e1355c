/*
 * Runs one DomainHost per registered domain and keeps the registry, the replicas in the state
 * folder and the visible folders in step with it. addDomain() and startRegisteredDomains() both
 * lead to startDomain(), which finds the extension's factory, opens the replica, publishes the
 * host in domains_ and then shows it; removeDomain() undoes this in a fixed order. Adding and
 * removing one domain take its domainLock() first, and mutex_ after that for short looks into the
 * maps. Slow work such as mounting, invalidating and deleting is done with mutex_ released, on
 * objects copied or taken out of the maps.
 */
#include "host/host.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <condition_variable>

#include "host/client/safe_text.h"
#include "host/host_manager.h"
#include "host/replica/local_name.h"
#include "host/start_recovery.h"
#include "host/state_folder.h"
#include "platform/base/error.h"
#include "platform/bundle/bundle.h"
#include "platform/fileprovider/error.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

// The logger is never destroyed, so code that runs while the process exits can still log.
const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "host");
  return *instance;
}

}  // namespace

std::filesystem::path extensionBundlePath(const std::filesystem::path& appBundle) {
  return appBundle / "Contents" / "PlugIns" / "VantrelFileProvider.appex";
}

// The mutex is held across dlopen, so concurrent callers load a plug-in once. The key is the
// plug-in's full path, which gives each application bundle an entry of its own. A failure throws
// before the entry is made, so the next call tries again.
fp::ExtensionFactory loadExtensionFactory(const std::filesystem::path& appBundle) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::filesystem::path, fp::ExtensionFactory>();
  const std::filesystem::path plugin = extensionBundlePath(appBundle) / "libVantrelFileProvider.so";
  std::lock_guard lock(mutex);
  if (auto it = loaded->find(plugin); it != loaded->end()) return it->second;
  // Never closed: a plug-in may have installed handlers (crash reporting) that must stay valid.
  void* handle = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw Error("Vantrel.Host", 1, std::string("Cannot load the extension: ") + ::dlerror());
  auto factory = reinterpret_cast<fp::ExtensionFactory>(::dlsym(handle, fp::kExtensionFactorySymbol));
  if (factory == nullptr) throw Error("Vantrel.Host", 2, "The extension plug-in has no factory: " + plugin.string());
  loaded->emplace(plugin, factory);
  return factory;
}

// The comma expression prepares the state folder before the registry gets a path inside it. It
// reads options_, not the moved-from parameter, which works because options_ is declared before
// registry_ and so is initialized first.
Host::Host(Options options)
    : options_(std::move(options)), registry_((preparePrivateFolder(options_.stateFolder),
                                               options_.stateFolder / "fileprovider-domains.json")) {}

// After an explicit shutdown() this second run finds the maps empty and changes nothing.
Host::~Host() { shutdown(); }

void Host::startRegisteredDomains() {
  // Each domain on its own: one that cannot start never keeps the others from it.
  for (const fp::Domain& domain : registry_.domains()) {
    try {
      startDomain(domain);
    } catch (const std::exception& error) {
      logger().error("Domain %{public}s did not start: %{public}s", {domain.identifier, error.what()});
    }
  }
}

// Removals end first, because they still use the registry, the maps and the domains' locks.
void Host::shutdown() {
  removals_.cancelAll();  // a removal under way finishes; no new one starts
  removals_.waitAll();
  std::map<std::string, std::shared_ptr<DomainHost>> domains;
  std::map<std::string, std::shared_ptr<void>> views;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked step that empties the maps: a domain starting at this moment is
    // either in the swapped map or sees the flag in startDomain() and is dropped.
    shutDown_ = true;
    domains.swap(domains_);
    views.swap(views_);
  }
  // Invalidation first: it cancels the requests that the views' workers wait
  // for, which the unmount would otherwise wait for without end.
  for (auto& [identifier, domain] : domains) domain->invalidate();
  views.clear();
  domains.clear();
  std::map<std::string, std::filesystem::path> standIns;
  {
    std::lock_guard lock(mutex_);
    standIns.swap(standIns_);
  }
  for (const auto& [identifier, folder] : standIns) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

// The view is made without mutex_, so a slow mount does not hold up other calls. A failure here is
// only logged: the domain is already published and runs on without a view.
void Host::showDomain(const fp::Domain& domain, const std::shared_ptr<DomainHost>& host) {
  if (!options_.makeView || !domain.userEnabled) return;
  std::shared_ptr<void> view;
  try {
    view = options_.makeView(host, visibleFolder(domain));
  } catch (const std::exception& error) {
    logger().error("Domain %{public}s cannot be shown: %{public}s", {domain.identifier, error.what()});
    return;
  }
  // The domain may have been removed, or the host shut down, while the view was being made. Such a
  // view is not stored; as it is declared before the lock, it is released after the mutex is.
  std::lock_guard lock(mutex_);
  if (!shutDown_ && domains_.contains(domain.identifier)) views_[domain.identifier] = std::move(view);
}

std::shared_ptr<void> Host::takeView(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto node = views_.extract(identifier);
  return node.empty() ? nullptr : std::move(node.mapped());
}

// The entry stays when its domain is removed. Erasing it could give two threads different mutexes
// for the same identifier, and an add could then overlap a removal.
std::shared_ptr<std::mutex> Host::domainLock(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto& entry = domainLocks_[identifier];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

// With an empty display name the identifier names the folder: domain "work" is then shown at
// <visibleRoot>/work.
std::filesystem::path Host::visibleFolder(const fp::Domain& domain) const {
  // A display name comes from the service: no control character reaches the folder's name.
  const std::string& name = domain.displayName.empty() ? domain.identifier : domain.displayName;
  return options_.visibleRoot / checkedComponent(replacingControlCharacters(name, ' '));
}

// Two kinds of failure are kept apart. A missing or unloadable extension is stored in startError
// and handed to the DomainHost, so the domain still exists and reports it; a replica that does not
// open goes to openDamagedDomain().
std::shared_ptr<DomainHost> Host::startDomain(const fp::Domain& domain) {
  fp::ExtensionFactory factory = options_.factory;
  std::exception_ptr startError;
  // A copy for each domain, since the domain, manager and bundle filled in below differ between
  // them.
  fp::ExtensionHostServices services = options_.services;
  services.domain = domain;
  services.manager = manager(domain);
  try {
    if (!factory) {
      if (!options_.appBundle) throw Error("Vantrel.Host", 3, "No application bundle to load the extension from.");
      factory = loadExtensionFactory(*options_.appBundle);
      services.bundle = std::make_shared<bundle::Bundle>(bundle::Bundle::load(extensionBundlePath(*options_.appBundle)));
    }
  } catch (...) {
    startError = std::current_exception();
  }
  DomainHost::Options domainOptions = options_.domainOptions;
  domainOptions.visibleFolder = visibleFolder(domain);
  // Captures locals by reference, so it must not outlive this call; openDamagedDomain() uses it
  // only while running. A replica's error takes precedence over startError, and a null error still
  // lets startError through.
  const MakeDomainHost make = [&](const std::filesystem::path& folder, std::exception_ptr error) {
    return std::make_shared<DomainHost>(domain, folder, factory, services, domainOptions, error ? error : startError);
  };
  const std::filesystem::path folder = replicaFolder(options_.stateFolder, domain.identifier);
  std::shared_ptr<DomainHost> host;
  try {
    host = make(folder, nullptr);
  } catch (...) {
    host = openDamagedDomain(domain, folder, std::current_exception(), make);
  }
  // Set before the loop starts, so that no change the loop makes goes unreported.
  host->setMaterializedObserver([this] { notifyMaterialized(); });
  bool stopped = false;
  {
    // Checking the flag and publishing the host are one locked step; between two separate ones,
    // shutdown() could empty the map and miss this domain.
    std::lock_guard lock(mutex_);
    stopped = shutDown_;
    if (!stopped) domains_[domain.identifier] = host;
  }
  if (stopped) {
    // The replica is closed before the folder that may hold it is deleted.
    host.reset();
    removeStandIn(domain.identifier);
    return nullptr;
  }
  // Comes after publishing, as does showDomain(), which drops the view of a domain that is not in
  // domains_.
  if (options_.runLoops) host->start();
  logger().info("Started domain %{public}s", {domain.identifier});
  showDomain(domain, host);
  return host;
}

std::shared_ptr<DomainHost> Host::openDamagedDomain(const fp::Domain& domain, const std::filesystem::path& folder,
                                                    std::exception_ptr failure, const MakeDomainHost& make) {
  logger().error("The replica of domain %{public}s cannot be opened: %{public}s",
                 {domain.identifier, describeError(failure).description});
  // Only a damaged database is moved away. After another failure the replica stays in its folder,
  // where a later start can open it.
  if (isDamagedDatabase(failure)) {
    try {
      const DamagedReplica aside = setDamagedReplicaAside(
          folder, options_.preservedRoot, domain.displayName.empty() ? domain.identifier : domain.displayName);
      logger().error("The damaged replica of domain %{public}s is kept in %{public}s, the files it held in "
                     "%{public}s; a new one is built from the extension",
                     {domain.identifier, aside.setAside.string(),
                      aside.preserved ? aside.preserved->string() : std::string("no other place (it held none)")});
      return make(folder, nullptr);
    } catch (...) {
      logger().error("The replica of domain %{public}s cannot be rebuilt: %{public}s",
                     {domain.identifier, describeError(std::current_exception()).description});
    }
  }
  // The domain stays registered and answers every request with the failure,
  // over an empty stand-in replica of its own, until it is removed.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-failed-domain-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on `pattern` is the path of the new folder. It
  // lies outside the state folder, which leaves the real replica untouched.
  if (::mkdtemp(pattern.data()) == nullptr) throw POSIXError(errno, pattern);
  {
    std::lock_guard lock(mutex_);
    standIns_[domain.identifier] = pattern;
  }
  return make(pattern, failure);
}

void Host::removeStandIn(const std::string& identifier) {
  std::filesystem::path folder;
  {
    std::lock_guard lock(mutex_);
    auto node = standIns_.extract(identifier);
    if (node.empty()) return;
    folder = std::move(node.mapped());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

std::vector<fp::Domain> Host::domains() const { return registry_.domains(); }

void Host::addDomain(const fp::Domain& domain) {
  if (domain.identifier.empty()) throw fp::Error(fp::Error::noSuchItem);
  const auto lock = domainLock(domain.identifier);
  std::lock_guard adding(*lock);  // concurrent adds start the domain once
  std::optional<fp::Domain> existing = registry_.find(domain.identifier);
  fp::Domain stored = domain;
  // For example, a domain stored with userEnabled false and added again as "Home" gets the new
  // name but stays disabled.
  if (existing) {  // the system keeps its own flags; the display name follows the program
    stored = *existing;
    stored.displayName = domain.displayName;
  }
  // Registered before it starts: if the start throws, the domain stays registered and a later add
  // or startRegisteredDomains() tries again.
  registry_.add(stored);
  if (!domainHost(domain.identifier)) startDomain(stored);
}

// The order protects unsent files: the registry entry and the replica go only after
// preserveUnsentFiles() has succeeded, because it throws out of here otherwise. Removing an
// unregistered domain does nothing and returns none.
std::optional<std::filesystem::path> Host::removeDomain(const fp::Domain& domain, fp::DomainRemovalMode mode) {
  const auto lock = domainLock(domain.identifier);
  std::lock_guard removing(*lock);
  if (!registry_.find(domain.identifier)) return std::nullopt;
  auto [host, onStandIn] = takeDomain(domain.identifier);
  std::optional<std::filesystem::path> preserved;
  takeView(domain.identifier).reset();  // unmounted before the domain goes
  if (host) {
    host->invalidate();
    if (mode == fp::DomainRemovalMode::preserveDirtyUserData) preserved = preserveUnsentFiles(host, domain);
  }
  registry_.remove(domain.identifier);
  // Releases this reference to the replica before its folder is deleted.
  host.reset();
  removeStandIn(domain.identifier);
  if (std::optional<std::filesystem::path> setAside = discardReplica(domain, onStandIn, mode)) preserved = setAside;
  // The removed domain's materialized items are gone too, which observers must learn.
  notifyMaterialized();
  return preserved;
}

std::pair<std::shared_ptr<DomainHost>, bool> Host::takeDomain(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<DomainHost> host;
  if (auto it = domains_.find(identifier); it != domains_.end()) {
    host = it->second;
    domains_.erase(it);
  }
  return {std::move(host), standIns_.contains(identifier)};
}

// Takes the caller's pointer by reference to empty it on failure, so that the old host lets go of
// the replica before startDomain() opens it again.
std::optional<std::filesystem::path> Host::preserveUnsentFiles(std::shared_ptr<DomainHost>& host,
                                                               const fp::Domain& domain) {
  try {
    std::filesystem::create_directories(options_.preservedRoot);
    return host->preserveDirtyFiles(options_.preservedRoot);
  } catch (...) {
    // Nothing is removed: the unsent files stay in the replica and the
    // domain runs again, so that a later removal can keep them (with no
    // running domain, a later removal would delete the replica with them).
    host.reset();
    try {
      // The domain is still found, because removeDomain() unregisters it only after this call and
      // holds its domainLock() throughout.
      startDomain(*registry_.find(domain.identifier));
    } catch (const std::exception& error) {
      logger().error("Domain %{public}s did not start again: %{public}s", {domain.identifier, error.what()});
    }
    // The inner handler has ended by now, so this rethrows the error of preserving the files, not
    // one of the restart.
    throw;
  }
}

std::optional<std::filesystem::path> Host::discardReplica(const fp::Domain& domain, bool onStandIn,
                                                          fp::DomainRemovalMode mode) {
  const std::filesystem::path folder = replicaFolder(options_.stateFolder, domain.identifier);
  if (!onStandIn || mode != fp::DomainRemovalMode::preserveDirtyUserData) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return std::nullopt;
  }
  // Which files of a replica that cannot be opened are unsent cannot be
  // read: it is set aside, never deleted, and every file that may be one
  // is kept in the preserved-files place, as of a damaged replica.
  try {
    return setDamagedReplicaAside(folder, options_.preservedRoot,
                                  domain.displayName.empty() ? domain.identifier : domain.displayName)
        .preserved;
  } catch (const std::exception& error) {
    logger().error("The replica of removed domain %{public}s stays where it was: %{public}s",
                   {domain.identifier, error.what()});
    // The domain is already unregistered, so the removal still counts as done; the replica is left
    // in the state folder.
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> Host::removeDomainApart(const fp::Domain& domain, fp::DomainRemovalMode mode,
                                                             std::stop_token stop) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any ended;
    bool done = false;
    std::optional<std::filesystem::path> preserved;
    std::exception_ptr error;
  };
  // Shared with the removal's thread, because the caller may stop waiting and return while the
  // removal still has to store its result.
  auto outcome = std::make_shared<Outcome>();
  // The thread's own stop token is ignored: a removal that has begun runs to its end. Capturing
  // `this` works because shutdown() waits for these threads before the host's members go.
  const auto started = removals_.spawn([this, domain, mode, outcome](std::stop_token) {
    std::optional<std::filesystem::path> preserved;
    std::exception_ptr error;
    try {
      preserved = removeDomain(domain, mode);
    } catch (...) {
      error = std::current_exception();
      // Logged here as well as passed on, since the caller may no longer be waiting for it.
      logger().error("Removing domain %{public}s failed: %{private}s",
                     {domain.identifier, describeError(error).description});
    }
    std::lock_guard lock(outcome->mutex);
    outcome->preserved = std::move(preserved);
    outcome->error = error;
    outcome->done = true;
    outcome->ended.notify_all();
  });
  if (!started) throw CancellationError();
  std::unique_lock lock(outcome->mutex);
  // The wait returns the predicate's value, so a removal that is done delivers its result even if
  // `stop` was requested at the same time.
  if (!outcome->ended.wait(lock, stop, [&] { return outcome->done; })) throw CancellationError();
  if (outcome->error) std::rethrow_exception(outcome->error);
  return outcome->preserved;
}

// Asks a copy of the map, so mutex_ is free during the lookups and the shared pointers keep each
// domain alive even if it is removed meanwhile.
fp::UserVisibleItem Host::identifierForUserVisibleFile(const std::filesystem::path& file) const {
  std::map<std::string, std::shared_ptr<DomainHost>> domains;
  {
    std::lock_guard lock(mutex_);
    domains = domains_;
  }
  for (const auto& [identifier, domain] : domains) {
    if (auto item = domain->itemAtVisiblePath(file)) return {*item, identifier};
  }
  std::error_code error;
  // Links are not followed, so a dangling link counts as an existing file. Only "not found" leads
  // to ENOENT; a path that cannot be examined, say for lack of permission, gets the empty answer.
  if (std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found) {
    return {};  // a file of no domain of ours
  }
  throw POSIXError(ENOENT, file.string());
}

std::shared_ptr<DomainHost> Host::domainHost(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = domains_.find(identifier);
  return it == domains_.end() ? nullptr : it->second;
}

std::shared_ptr<DomainHost> Host::requireDomain(const std::string& identifier) const {
  std::shared_ptr<DomainHost> host = domainHost(identifier);
  if (!host) throw fp::Error(fp::Error::noSuchItem);
  return host;
}

std::shared_ptr<fp::Manager> Host::manager(std::optional<fp::Domain> domain) {
  return std::make_shared<HostManager>(*this, std::move(domain));
}

std::uint64_t Host::addMaterializedObserver(std::function<void()> changed) {
  return materializedObservers_.add(std::move(changed));
}

void Host::removeMaterializedObserver(std::uint64_t key) { materializedObservers_.remove(key); }

void Host::notifyMaterialized() { materializedObservers_.notify(); }

}  // namespace vantrel::host
