// Companion: connecting to the account and loading its workspaces.
#include <algorithm>
#include <utility>

#include "Vantrel/model/companion.h"
#include "Vantrel/model/enumerator_signal.h"
#include "sync/account/mount.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

SyncError anotherAccount() {
  return SyncError::configuration("Sign out of the current Vantrel account before signing in to another account.");
}

}  // namespace

QCoro::Task<> Companion::connectAccount(Settings settings, bool signIn) {
  // This connection reads everything afresh; not reaching the File Provider
  // system on the way wants the reconnection again (report).
  reconnectWanted_ = false;
  const std::optional<Mount> legacy = Mount::load(settings);
  setAccountMount(AccountMount::load(settings));
  // Set before the first await, so that an installed account can be signed out even when its
  // identity cannot be established below.
  setCanSignOut(accountMount_.has_value() || legacy.has_value());
  if (accountMount_ || legacy) {
    // The account record decides when both exist; the legacy one counts only without it.
    const fp::Domain domain = accountMount_ ? accountMount_->domain(settings.mode()) : legacy->domain(settings.mode());
    QCoro::Task<std::optional<fp::Domain>> lookup = installedDomain(domain);
    const std::optional<fp::Domain> registered = co_await lookup;
    setMounted(registered.has_value());
  }
  setWorkspaceSelection(accountMount_ ? std::optional(FinderWorkspaceSelection::load(settings, *accountMount_))
                                      : std::nullopt);

  const Session current = session(settings);
  Components::Schemas::Identity identity;
  if (signIn) {
    QCoro::Task<Tokens> signingIn = browser_.signIn(settings, current);
    const Tokens tokens = co_await signingIn;
    auto asking = runtime_.run([current, tokens](std::stop_token stop) { return current.account(tokens, stop); });
    identity = co_await asking;
    // The tokens are checked before they are installed: if the installed record belongs to user a
    // and these tokens to user b, this throws and the install below is not reached.
    requireSameAccount(identity.userId, settings);
    auto storing = runtime_.run([current, tokens](std::stop_token stop) { current.install(tokens, stop); });
    co_await storing;
  } else {
    auto asking = runtime_.run([api = api(settings)](std::stop_token stop) { return api.identity(stop); });
    identity = co_await asking;
    requireSameAccount(identity.userId, settings);
  }
  // The credentials have proved valid by now, so sign-out stays possible even if loading the
  // workspaces fails and no record gets installed.
  setCanSignOut(true);

  QCoro::Task<AccountMount> loading = loadWorkspaces(settings, api(settings), identity);
  co_await loading;
  // mounted_ still holds the answer of the lookup above, as loadWorkspaces leaves it alone.
  setStatus(mounted_ ? kMounted : kReadyToMount);
  // Must precede refresh(), which signals the root and the trash as well only while a token is
  // pending.
  setPendingWorkspaceSignals(Uuid::random());
  QCoro::Task<> refreshing = refresh();
  co_await refreshing;
}

QCoro::Task<AccountMount> Companion::loadWorkspaces(Settings settings, SyncAPI api,
                                                   Components::Schemas::Identity identity) {
  if (const std::optional<AccountMount> stored = AccountMount::load(settings)) {
    if (stored->catalog().userId != identity.userId) throw SyncError::signInRequired();
    auto refreshing = runtime_.run(
        [stored = *stored, settings, api](std::stop_token stop) { return stored.refresh(settings, api, stop); });
    const AccountMount refreshed = co_await refreshing;
    // Loaded before the fields are set, so a read error leaves both as they were.
    auto selection = FinderWorkspaceSelection::load(settings, refreshed);
    setAccountMount(refreshed);
    setWorkspaceSelection(std::move(selection));
    co_return refreshed;
  }

  const std::optional<Mount> legacy = Mount::load(settings);
  auto fetching = runtime_.run([api](std::stop_token stop) { return api.workspaceCatalog(stop); });
  const Components::Schemas::WorkspaceCatalog catalog = co_await fetching;
  // The catalog and the identity come from separate requests; a record must not be built from two
  // different users.
  if (catalog.userId != identity.userId) throw SyncError::signInRequired();
  const AccountMount account(settings, catalog, legacy);
  QCoro::Task<std::vector<fp::Domain>> listing = registeredDomains();
  const std::vector<fp::Domain> registered = co_await listing;
  std::vector<std::string> identifiers;
  for (const fp::Domain& domain : registered) identifiers.push_back(domain.identifier);
  // Comes before the install, so a refused adoption throws with neither the new record nor the
  // fields written.
  account.checkAdoption(identifiers, settings.mode());
  auto installing = runtime_.run([account, settings](std::stop_token stop) { account.install(settings, stop); });
  co_await installing;
  auto selection = FinderWorkspaceSelection::load(settings, account);
  setAccountMount(account);
  setWorkspaceSelection(std::move(selection));

  const fp::Domain domain = account.domain(settings.mode());
  // identifiers is the list read before the install. If it holds x and y and this domain is y, y
  // is added again from the new record; if it holds only x, nothing is registered here and
  // mounting stays a separate step.
  if (std::ranges::find(identifiers, domain.identifier) != identifiers.end()) {
    auto adding = runtime_.run([manager = environment_.manager, domain](std::stop_token stop) {
      manager->addDomain(domain, std::move(stop));
    });
    co_await adding;
  }
  co_return account;
}

void Companion::requireSameAccount(const std::string& userID, const Settings& settings) const {
  std::optional<std::string> installed;
  // Reads the stored records, not the model's fields. The legacy one is looked at only when there
  // is no account record; with neither, installed stays empty and every user passes.
  if (const auto account = AccountMount::load(settings)) {
    installed = account->catalog().userId;
  } else if (const auto legacy = Mount::load(settings)) {
    installed = legacy->accountID;
  }
  if (installed && *installed != userID) throw anotherAccount();
}

}  // namespace vantrel
