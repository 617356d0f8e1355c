/*
 * Builds a domain's state in two stages and hands out the contexts its requests run in. load does
 * the steps that may refuse the domain and returns their results, the constructor moves those into
 * members, and only then are the triggers started. Each request re-reads the account record and
 * the selection, then gets an engine with a shared index and transport; in an account domain it
 * also gets its own token check. invalidate stops the triggers, and the destructor waits for the
 * tasks they began.
 */
#include "VantrelFileProvider/domain_context.h"

#include <set>
#include <string>
#include <utility>

#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_log.h"
#include "VantrelFileProvider/finder_push_registrar.h"
#include "platform/fileprovider/error.h"
#include "sync/account/finder_push_client.h"
#include "sync/client/curl_transport.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

// The identifier the stored records say this program's domain has; none
// without either record.
std::optional<std::string> expectedDomain(const Settings& settings, const std::optional<AccountMount>& account,
                                          const std::optional<Mount>& legacy) {
  // The account record wins when both exist: a domain that carries the legacy mount's identifier
  // is then refused unless the two identifiers are equal.
  if (account) return account->domain(settings.mode()).identifier;
  if (legacy) return legacy->domain(settings.mode()).identifier;
  return std::nullopt;
}

}  // namespace

// What the failing steps of the start-up read.
struct DomainContext::StartUp {
  Settings settings;
  std::optional<AccountMount> account;
  std::optional<Mount> legacy;
  // This and anchors stay empty in a legacy domain.
  std::optional<FinderPosition> rootPosition;
  std::unique_ptr<FinderAnchors> anchors;
};

DomainContext::StartUp DomainContext::load(const ExtensionEnvironment& environment) {
  Settings settings = environment.loadSettings();
  if (Session(settings, environment.services).signOutPending()) throw SyncError::signInRequired();
  std::optional<AccountMount> account = AccountMount::load(settings);
  std::optional<Mount> legacy = Mount::load(settings);
  const std::optional<std::string> expected = expectedDomain(settings, account, legacy);
  if (!expected || *expected != environment.host.domain.identifier) throw fp::Error(fp::Error::notAuthenticated);
  // manager() later dereferences this pointer without a test, so a null one has to be refused
  // here.
  if (!environment.host.manager) throw fp::Error(fp::Error::notAuthenticated);
  // The three locals are moved from at this point, so the steps below must read them through
  // loaded.
  StartUp loaded{std::move(settings), std::move(account), std::move(legacy), std::nullopt, nullptr};
  if (loaded.account) {
    const auto selection = FinderWorkspaceSelection::load(loaded.settings, *loaded.account);
    const auto entries = selection.entries(loaded.account->catalog());
    // Becomes lastProjection_, which gives the first refresh a start-up state to compare with.
    loaded.rootPosition.emplace(loaded.account->sessionID(), fp::ItemIdentifier::rootContainer(), entries,
                                std::map<std::string, Anchor>{}, selection.revisions(entries));
    loaded.anchors = std::make_unique<FinderAnchors>(loaded.account->directory(loaded.settings));
  }
  return loaded;
}

std::shared_ptr<DomainContext> DomainContext::start(const ExtensionEnvironment& environment) {
  auto context = std::make_shared<DomainContext>(Passkey{}, environment, load(environment));
  // The handlers capture this and may run on another thread at once, so they are installed only
  // after construction is complete. If installing one throws, releasing context runs the
  // destructor, which stops those already started.
  context->startTriggers();
  return context;
}

// The initialisers depend on the order in which the members are declared: api_ reads the server
// from binding_ and uses transport_, so both must be declared before it. loaded is emptied piece
// by piece, each part moved once.
DomainContext::DomainContext(Passkey, const ExtensionEnvironment& environment, StartUp loaded)
    : host_(environment.host),
      binding_(std::move(loaded.settings), environment.services, std::move(loaded.account),
               std::move(loaded.legacy)),
      transport_(std::make_shared<http::CurlTransport>(environment.services.apiSession)),
      api_(binding_.settings().server(),
           [binding = binding_](const std::optional<std::string>& rejected, std::stop_token stop) {
             return binding.session().token(rejected, [&binding] { binding.verify(); }, std::move(stop));
           },
           transport_, *environment.host.clock),
      anchors_(std::move(loaded.anchors)),
      monitor_(host_.makePathMonitor()),
      lastProjection_(std::move(loaded.rootPosition)) {}

DomainContext::~DomainContext() {
  // The triggers go first, so that none can add a task behind the wait below. The tasks use this
  // object without owning it, so the members must not be destroyed until waitAll returns.
  invalidate();
  refreshTasks_.cancelAll();
  refreshTasks_.waitAll();
}

void DomainContext::startTriggers() {
  if (settings().pollsFinder()) {
    timer_ = host_.scheduler->scheduleRepeating(kRefreshInterval, kRefreshInterval, kRefreshLeeway,
                                                [this] { refresh(); });
  }
  // Made before the path monitor starts, because networkPathChanged looks at pushRegistrar_ and
  // could otherwise read it while it is being assigned.
  startPushRegistrar();
  wakeSubscription_ = host_.wakeSource->subscribe([this] { refresh(); });
  monitor_->start(kReconnectQueueLabel, [this](const network::Path& path) { networkPathChanged(path); });
}

void DomainContext::startPushRegistrar() {
  const std::optional<std::string>& environment = settings().finderPushEnvironment();
  if (!environment) {
    if (settings().finderPushMode() != FinderPushMode::off) finder_log::pushEntitlementMissing();
    return;
  }
  FinderPushClient client(settings(), domain().identifier, account(), legacy(), host_.manager, binding_.services());
  auto authorization = [binding = binding_](std::stop_token stop) {
    // Uses currentAccount as the check, so a pending sign-out or a changed sign-in also stops push
    // registration. No rejected token is passed.
    return binding.session().token(std::nullopt, [&binding] { binding.currentAccount(); }, std::move(stop));
  };
  pushRegistrar_ = FinderPushRegistrar::make(host_.makePushRegistry(), std::move(client), *environment,
                                             domain().identifier, std::move(authorization), *host_.clock);
}

// monitor_ exists from construction on, but the timer, registrar and subscription may be absent,
// either by configuration or because the start of the triggers ended early. Nothing is reset, so
// an explicit call followed by the destructor repeats each step, and each must tolerate that.
void DomainContext::invalidate() {
  monitor_->cancel();
  if (timer_) timer_->cancel();
  if (pushRegistrar_) pushRegistrar_->invalidate();
  catalogRefresh_.cancel();
  if (wakeSubscription_) host_.wakeSource->unsubscribe(*wakeSubscription_);
}

void DomainContext::closeIndexesExcept(const std::vector<Components::Schemas::CatalogEntry>& served) {
  std::set<std::string> kept;
  for (const auto& entry : served) kept.insert(entry.workspace.id);
  indexes_.keepOnly(kept);
}

std::shared_ptr<ExtensionContext> DomainContext::context(const fp::ItemIdentifier& identifier, bool writing) {
  const std::optional<AccountMount> current = currentAccount();
  if (!current) {
    // currentAccount has already compared the legacy mount but returns nothing for it, so it is
    // loaded again to get its value. This branch shares the domain's api_ and passes no
    // generation, as there is no catalog entry.
    const Mount stored = binding_.currentLegacyMount();
    WorkspaceSync sync(settings(), stored, api_, std::nullopt, indexes_.open(settings(), stored));
    return std::make_shared<ExtensionContext>(shared_from_this(), std::move(sync),
                                              ExtensionContext::Binding{.writing = writing});
  }
  if (identifier == fp::ItemIdentifier::rootContainer()) throw fp::Error(fp::Error::cannotSynchronize);
  const AccountMount::ResolvedItem resolved = current->resolve(identifier);
  // Loaded for the record just read, not the start-up one, so the entry, account and selection
  // handed on are all current.
  const auto selection = FinderWorkspaceSelection::load(settings(), *current);
  return makeContext(resolved.entry, *current, selection, writing);
}

std::shared_ptr<ExtensionContext> DomainContext::makeContext(const Components::Schemas::CatalogEntry& entry,
                                                             const AccountMount& account,
                                                             const FinderWorkspaceSelection& selection,
                                                             bool writing) {
  if (!selection.includes(entry.workspace.id)) {
    // The throw comes before any index is opened below, so a deselected workspace gives up its
    // index here and this call cannot reopen it.
    indexes_.close(entry.workspace.id);
    throw fp::Error(writing ? fp::Error::cannotSynchronize : fp::Error::noSuchItem);
  }
  const Mount mount = account.workspaceMount(entry.workspace);
  // The state this context is tied to. If it is made under revision A and the selection later
  // carries revision B, the next token fetch fails: with cannotSynchronize when writing, with
  // expiredAnchor when reading.
  ExtensionContext::Binding facts{account, entry, selection.revision(entry.workspace.id), writing};
  SyncAPI api(
      settings().server(),
      [binding = binding_, facts](const std::optional<std::string>& rejected, std::stop_token stop) {
        const auto check = [&] { binding.verifyWorkspace(*facts.entry, *facts.account, facts.revision, facts.writing); };
        return binding.session().token(rejected, check, std::move(stop));
      },
      transport_, *host_.clock);
  WorkspaceSync sync(settings(), mount, std::move(api), entry.generation, indexes_.open(settings(), mount));
  // facts can be moved now because the token source above holds its own copy.
  return std::make_shared<ExtensionContext>(shared_from_this(), std::move(sync), std::move(facts));
}

}  // namespace vantrel
