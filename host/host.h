// Host: the File Provider system of one user: the registered domains, one
// DomainHost per domain, and the Manager calls that programs make of it.
//
// State lives in the state folder (see state_folder.h): the registry
// "fileprovider-domains.json" and one replica folder per domain. Each domain's
// extension comes from the plug-in of the application bundle
// ("<bundle>/Contents/PlugIns/VantrelFileProvider.appex/libVantrelFileProvider.so",
// loaded once with dlopen and never unloaded: a plug-in may leave signal
// handlers installed), or from the factory the options give (tests).
//
// Thread-safe. shutdown() (and the destructor) invalidate every extension and
// close the replicas.
//
// A domain's teardown releases its extension, whose end joins the extension's
// own threads; so a removal asked for by an extension (through the Manager it
// was given, from one of its threads) runs on a thread of the host's, never
// on the caller's (see removeDomainApart).
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/domain_host.h"
#include "host/domain_registry.h"
#include "host/host_actions.h"
#include "platform/base/handler_list.h"
#include "platform/base/task_set.h"
#include "platform/fileprovider/extension_factory.h"
#include "platform/fileprovider/manager.h"

namespace vantrel::host {

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Shows a started domain in the file system at `folder` (the daemon's FUSE
  // view); the host releases what it returns before it invalidates the
  // domain, except at shutdown, which invalidates first (the view then
  // keeps what it could not send for the next start). Throws when the domain
  // cannot be shown (logged; the domain runs on).
  using ViewFactory = std::function<std::shared_ptr<void>(const std::shared_ptr<DomainHost>& domain,
                                                          const std::filesystem::path& folder)>;

  struct Options {
    std::filesystem::path stateFolder;  // private; created when missing
    // Where each domain's user-visible folder is made: <visibleRoot>/<display name>.
    std::filesystem::path visibleRoot;
    // Where the files of a removal with preserveDirtyUserData go.
    std::filesystem::path preservedRoot;
    // The application bundle ("Vantrel.app") whose plug-in makes the extensions.
    std::optional<std::filesystem::path> appBundle;
    // Used instead of the bundle's plug-in when set (tests).
    fp::ExtensionFactory factory = nullptr;
    // The services every extension gets; the host fills in the domain, its
    // manager and the extension's bundle.
    fp::ExtensionHostServices services;
    DomainHost::Options domainOptions;
    // Whether each domain runs its background loop (the daemon) or is driven
    // by its caller (TestHost).
    bool runLoops = true;
    // Makes the view of each enabled domain; none: no views.
    ViewFactory makeView;
  };

  // Reads the registry (a damaged one is set aside, see DomainRegistry).
  explicit Host(Options options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Starts the extension of every registered domain, each on its own: one
  // that cannot start is logged and never stops the others.
  void startRegisteredDomains();
  // Invalidates every extension and releases the domains. Later calls change nothing.
  void shutdown();

  // --- The Manager's system-wide calls ---
  std::vector<fp::Domain> domains() const;
  void addDomain(const fp::Domain& domain);
  // Unregisters the domain and deletes its replica. With preserveDirtyUserData
  // its unsent files are kept first, in a new folder of the preserved-files
  // place that is returned (none: there were none); a replica that cannot be
  // opened is set aside, with every file that may be unsent kept; a removal
  // that cannot keep them throws having removed nothing (the domain runs on).
  std::optional<std::filesystem::path> removeDomain(const fp::Domain& domain, fp::DomainRemovalMode mode);
  // removeDomain() on a thread of the host's, waited for until `stop` is
  // requested (then CancellationError; the removal goes on and logs its
  // failure). A caller on a thread of the domain's extension must pass a
  // token that the extension's invalidation stops: the removal invalidates
  // that extension and then waits for the caller's thread to end. Throws
  // CancellationError once the host shuts down, std::system_error when no
  // thread can be made, else what removeDomain() throws.
  std::optional<std::filesystem::path> removeDomainApart(const fp::Domain& domain, fp::DomainRemovalMode mode,
                                                         std::stop_token stop);
  fp::UserVisibleItem identifierForUserVisibleFile(const std::filesystem::path& file) const;

  // The running host of a registered domain; null when it is not registered.
  std::shared_ptr<DomainHost> domainHost(const std::string& identifier) const;
  // The same; throws fp::Error noSuchItem when it is not registered.
  std::shared_ptr<DomainHost> requireDomain(const std::string& identifier) const;

  // An in-process Manager of this host: system-wide, or bound to a domain.
  std::shared_ptr<fp::Manager> manager(std::optional<fp::Domain> domain = std::nullopt);

  // Calls `changed` whenever any domain's set of materialized items changes.
  // Returns a key for removeMaterializedObserver, which returns only once
  // `changed` is not running (unless called from inside it) and never runs again.
  std::uint64_t addMaterializedObserver(std::function<void()> changed);
  void removeMaterializedObserver(std::uint64_t key);

  // --- Custom actions (host_actions.cpp) ---

  // The actions the extension declares in its bundle; none when the bundle
  // cannot be read.
  std::vector<DeclaredAction> declaredActions() const;
  // The declared actions offered on every one of `items` of `domain` (none
  // on the system's containers). Throws fp::Error noSuchItem for an item the
  // replica does not hold.
  std::vector<DeclaredAction> offeredActions(DomainHost& domain, const std::vector<fp::ItemIdentifier>& items) const;
  // Performs the declared action that `name` names (see declaredAction) on
  // `items` of `domain`, once it is offered on every one of them. Throws the
  // kUndeclaredAction or kActionNotOffered error of host_actions.h (the
  // extension is then not called), fp::Error noSuchItem, else the action's
  // own error.
  void performAction(DomainHost& domain, const std::string& name, const std::vector<fp::ItemIdentifier>& items,
                     std::stop_token stop) const;

  // Runs one request of the Manager socket (see host_requests.cpp for the methods).
  // `notice` sends the events of a request that reports them.
  nlohmann::json handle(const std::string& method, const nlohmann::json& params, const ProgressReport& progress,
                        const std::function<void(const nlohmann::json&)>& notice, std::stop_token stop);

  const Options& options() const noexcept { return options_; }

 private:
  // Makes a domain's host over the replica in `folder`; a non-null `error`
  // makes it answer every request with that error.
  using MakeDomainHost =
      std::function<std::shared_ptr<DomainHost>(const std::filesystem::path& folder, std::exception_ptr error)>;

  // Starts the domain (null once the host shut down). Throws only when the
  // domain cannot be made at all, see openDamagedDomain.
  std::shared_ptr<DomainHost> startDomain(const fp::Domain& domain);
  // The domain whose replica in `folder` failed to open with `failure`: a
  // damaged database is set aside (its files preserved) and rebuilt from the
  // extension; otherwise, or when that fails too, the domain answers every
  // request with `failure`.
  std::shared_ptr<DomainHost> openDamagedDomain(const fp::Domain& domain, const std::filesystem::path& folder,
                                                std::exception_ptr failure, const MakeDomainHost& make);
  // Removes the stand-in replica of a domain that failed, if it has one.
  void removeStandIn(const std::string& identifier);
  // Takes the running domain out of the host (null when none runs), and
  // whether it runs on a stand-in (its replica could not be opened).
  std::pair<std::shared_ptr<DomainHost>, bool> takeDomain(const std::string& identifier);
  // Moves the unsent files of the domain being removed to the preserved-files
  // place. When that fails, the domain runs again with nothing removed and
  // the error is thrown: a later removal can still keep them.
  std::optional<std::filesystem::path> preserveUnsentFiles(std::shared_ptr<DomainHost>& host, const fp::Domain& domain);
  // Deletes the replica of a removed domain; a stand-in's damaged replica,
  // whose unsent files cannot be told, is set aside and its files kept when
  // `mode` preserves them. Returns where they were kept.
  std::optional<std::filesystem::path> discardReplica(const fp::Domain& domain, bool onStandIn,
                                                      fp::DomainRemovalMode mode);
  std::filesystem::path visibleFolder(const fp::Domain& domain) const;
  void notifyMaterialized();
  void showDomain(const fp::Domain& domain, const std::shared_ptr<DomainHost>& host);
  // Takes the domain's view out (the caller releases it outside the lock).
  std::shared_ptr<void> takeView(const std::string& identifier);
  // The lock that makes adding and removing one domain one at a time.
  std::shared_ptr<std::mutex> domainLock(const std::string& identifier);

  Options options_;
  DomainRegistry registry_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DomainHost>> domains_;  // by identifier
  std::map<std::string, std::shared_ptr<void>> views_;         // by identifier, see ViewFactory
  std::map<std::string, std::shared_ptr<std::mutex>> domainLocks_;  // by identifier, see domainLock
  std::map<std::string, std::filesystem::path> standIns_;     // by identifier: replicas of failed domains
  bool shutDown_ = false;
  HandlerList materializedObservers_;  // notified one change at a time
  TaskSet removals_;                   // removeDomainApart's removals; joined by shutdown()
};

// The factory of the plug-in in `appBundle`, loaded once per process and
// never unloaded. Throws vantrel::Error (domain "Vantrel.Host", with the
// loader's message) when it cannot be loaded or lacks the factory.
fp::ExtensionFactory loadExtensionFactory(const std::filesystem::path& appBundle);
// "<appBundle>/Contents/PlugIns/VantrelFileProvider.appex".
std::filesystem::path extensionBundlePath(const std::filesystem::path& appBundle);

}  // namespace vantrel::host
