// Companion: "Show in Finder": a reveal link checked at the service, the
// domain registered (after asking), the item selected in the file manager
// once the system shows it, and every failure in the status and an alert.
#include <algorithm>
#include <utility>

#include "Vantrel/model/companion.h"
#include "Vantrel/model/enumerator_signal.h"
#include "Vantrel/model/finder_reveal.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

using FinderReveal::Failure;

constexpr const char* kFinding = "Finding item in your file manager\u2026";
// Serves as the status and as the text of the alert that offers to connect, since the alert shows
// the current status.
constexpr const char* kConnectFirst = "Connect Vantrel to show this item in your file manager.";
constexpr const char* kSelected = "Selected item in your file manager.";
constexpr const char* kSignInFirst = "Sign in from Vantrel Settings, then try Show in File Manager again.";

// Rethrows to learn the type; an exception that is not a Failure counts as no match. The pointer
// must not be null.
bool isFailure(const std::exception_ptr& error, Failure::Case kind) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure.kind() == kind;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Takes up the waiting link if the model is ready and idle, and otherwise leaves it. endReveal()
// calls this again, so a link that arrives during a reveal gets its turn.
void Companion::processPendingReveal() {
  requireMainThread("Companion::processPendingReveal");
  if (!readyForReveal_ || busy_ || !pendingReveal_) return;
  // Copied first, because the next line empties the member.
  Url link = *pendingReveal_;
  setPendingReveal(std::nullopt);
  // A new link replaces an older one that was still waiting for the user to connect.
  setRevealToConnect(std::nullopt);
  // Set before the task is spawned, so a second call in between returns at the check above.
  setBusy(true);
  runtime_.spawn([this, link = std::move(link)] { return reveal(link); });
}

// Owns the whole run of one link. The exception is carried out of the handler because co_await is
// not allowed inside a catch block, and endReveal() has to be awaited on success and on failure
// alike.
QCoro::Task<> Companion::reveal(Url url) {
  std::exception_ptr failure;
  try {
    if (!settings_) throw SyncError::configuration("Show in File Manager requires a configured Vantrel app.");
    const std::optional<FinderRevealLink> link = FinderRevealLink::parse(url);
    if (!link) throw Failure(Failure::Case::invalidLink);
    setStatus(kFinding);
    QCoro::Task<> revealing = revealLink(*link, *settings_, false);
    co_await revealing;
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<> ending = endReveal(failure);
  co_await ending;
}

// Continues the link kept by showInFinder(). The user has already chosen to connect, so true is
// passed and the question is not asked again.
QCoro::Task<> Companion::connectForReveal() {
  requireMainThread("Companion::connectForReveal");
  if (busy_ || !revealToConnect_ || !settings_) co_return;
  setBusy(true);
  std::exception_ptr failure;
  try {
    // The link is passed by value, so clearing revealToConnect_ further down the chain does not
    // affect the copy in use.
    QCoro::Task<> revealing = revealLink(*revealToConnect_, *settings_, true);
    co_await revealing;
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<> ending = endReveal(failure);
  co_await ending;
}

QCoro::Task<> Companion::revealLink(FinderRevealLink link, Settings settings, bool connectAccepted) {
  const SyncAPI linkAPI = api(settings);
  auto resolving = runtime_.run([link, linkAPI](std::stop_token stop) {
    return FinderReveal::resolve(link, linkAPI, std::move(stop));
  });
  FinderReveal::Resolution resolved = co_await resolving;
  // Checked before any workspace is loaded, so a link opened under another user's session changes
  // nothing of this account.
  requireSameAccount(resolved.identity.userId, settings);
  QCoro::Task<> showing = showInFinder(link, std::move(resolved.identity), linkAPI, settings, connectAccepted);
  co_await showing;
}

// The failure is shown while the model is still busy; the next link starts after busy is cleared,
// as processPendingReveal() would otherwise turn it away.
QCoro::Task<> Companion::endReveal(std::exception_ptr failure) {
  if (failure) {
    QCoro::Task<> handling = handleRevealFailure(failure);
    co_await handling;
  }
  setBusy(false);
  processPendingReveal();
}

QCoro::Task<> Companion::showInFinder(FinderRevealLink link, Components::Schemas::Identity identity, SyncAPI linkAPI,
                                      Settings settings, bool connectAccepted) {
  QCoro::Task<AccountMount> loading = loadWorkspaces(settings, linkAPI, std::move(identity));
  const AccountMount account = co_await loading;
  const auto& entries = account.catalog().workspaces;
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const auto& candidate) { return candidate.workspace.id == link.workspaceID(); });
  // The item may exist at the service, but a workspace missing from this account's catalog cannot
  // be shown.
  if (entry == entries.end()) throw Failure(Failure::Case::unavailable);
  if (!FinderWorkspaceSelection::load(settings, account).includes(link.workspaceID())) {
    throw Failure(Failure::Case::workspaceDisabled);
  }
  const fp::Domain domain = account.domain(settings.mode());
  QCoro::Task<std::optional<fp::Domain>> lookup = installedDomain(domain);
  std::optional<fp::Domain> registered = co_await lookup;
  // Brings the flag in line with what the system reports, as the domain can have changed outside
  // the program.
  setMounted(registered.has_value());
  if (!registered) {
    // Stored before the question, so that after "Cancel", or after a failed mount, the link is
    // still there for connectForReveal().
    setRevealToConnect(link);
    setStatus(kConnectFirst);
    if (!connectAccepted) {
      QCoro::Task<bool> asking = presentRevealAlert(true);
      if (!co_await asking) co_return;  // "Cancel": the link waits for "Connect Vantrel"
    }
    QCoro::Task<> mounting = mount(settings);
    co_await mounting;
  }
  // Looked up again, because the first result may predate mount(); being registered is also not
  // enough if the user has disabled or hidden the domain or it is disconnected.
  QCoro::Task<std::optional<fp::Domain>> again = installedDomain(domain);
  registered = co_await again;
  if (!registered || !registered->userEnabled || registered->isDisconnected || registered->isHidden) {
    throw Failure(Failure::Case::cannotAccessFinder);
  }
  QCoro::Task<> revealing = revealItem(link, account.identifier(entry->workspace, link.itemID()), *registered, linkAPI);
  co_await revealing;
  // Reached only once the item is selected; an exception above leaves the link in place for
  // handleRevealFailure() to keep or drop.
  setRevealToConnect(std::nullopt);
  setStatus(kSelected);
}

// Tries at once, then signals the working set and tries again after each delay. With three delays
// that would be four attempts. Returning normally means the item was selected; running out of
// attempts ends in an exception.
QCoro::Task<> Companion::revealItem(FinderRevealLink link, fp::ItemIdentifier identifier, fp::Domain domain,
                                    SyncAPI linkAPI) {
  auto finding = runtime_.run([system = environment_.manager, domain](std::stop_token stop) {
    return system->managerFor(domain, std::move(stop));
  });
  const std::shared_ptr<fp::Manager> manager = co_await finding;
  if (!manager) throw Failure(Failure::Case::cannotAccessFinder);
  QCoro::Task<bool> first = selectIfVisible(identifier, domain.identifier, manager, link, linkAPI);
  if (co_await first) co_return;
  auto signalling = runtime_.run([manager](std::stop_token stop) {
    signalEnumeratorAndWait(*manager, fp::ItemIdentifier::workingSet(), std::move(stop));
  });
  co_await signalling;
  for (const auto delay : FinderReveal::kRetryDelays) {
    // Takes the runtime's stop token, so the wait is tied to the runtime's life and not just to
    // the clock.
    QCoro::Task<> sleeping = environment_.clock->sleep(delay, runtime_.stopToken());
    co_await sleeping;
    QCoro::Task<bool> retry = selectIfVisible(identifier, domain.identifier, manager, link, linkAPI);
    if (co_await retry) co_return;
  }
  auto checking = runtime_.run([link, linkAPI](std::stop_token stop) {
    // Asks the service once more before giving up: if access is gone, that error is thrown here
    // and the user is not told to keep waiting.
    FinderReveal::checkAccess(link.workspaceID(), link.itemID(), linkAPI, std::move(stop));
  });
  co_await checking;
  throw Failure(Failure::Case::waitingForFinder);
}

// Returns true once the item is selected and false while the system does not show it yet, which
// makes the caller try again. Other errors are thrown and end the attempts.
QCoro::Task<bool> Companion::selectIfVisible(fp::ItemIdentifier identifier, std::string domainID,
                                             std::shared_ptr<fp::Manager> manager, FinderRevealLink link,
                                             SyncAPI linkAPI) {
  // A missing item at any step before the selection means "not visible yet".
  const auto notYet = [](const std::exception_ptr& error) { return isMissingItemError(error); };
  std::filesystem::path location;
  try {
    auto locating = runtime_.run([manager, identifier](std::stop_token stop) {
      return manager->userVisibleURL(identifier, std::move(stop));
    });
    location = co_await locating;
  } catch (...) {
    if (notYet(std::current_exception())) co_return false;
    throw;
  }
  DesktopServices& desktop = *environment_.desktop;
  if (!desktop.startAccessing(location)) throw Failure(Failure::Case::cannotAccessFinder);
  bool matches = false;
  std::exception_ptr failure;
  try {
    auto identifying = runtime_.run([manager, location, link, linkAPI](std::stop_token stop) {
      // Access is checked immediately before the selection, because it may have been withdrawn
      // during the retries.
      FinderReveal::checkAccess(link.workspaceID(), link.itemID(), linkAPI, stop);
      return manager->identifierForUserVisibleFile(location, stop);
    });
    const fp::UserVisibleItem found = co_await identifying;
    // The path is turned back into an identifier and both parts are compared, so a path that now
    // leads to another item, or to another domain, is not selected.
    matches = found.item == identifier && found.domainIdentifier == domainID;
    if (matches) desktop.showItem(location);
  } catch (...) {
    // Kept and rethrown below, so that access to the location is given back first. A missing item
    // is not kept, and matches stays false.
    if (!notYet(std::current_exception())) failure = std::current_exception();
  }
  desktop.stopAccessing(location);
  if (failure) std::rethrow_exception(failure);
  co_return matches;
}

// Decides whether the link stays for another try. It is dropped when a sign-in is needed, the item
// is unavailable or its workspace is disabled; after other failures, such as an item not visible
// yet, a stored link remains. The status is set first because the alert takes its text from it.
QCoro::Task<> Companion::handleRevealFailure(std::exception_ptr error) {
  if (isSignInRequiredError(error)) {
    setRevealToConnect(std::nullopt);
    setStatus(kSignInFirst);
  } else {
    if (isFailure(error, Failure::Case::unavailable) || isFailure(error, Failure::Case::workspaceDisabled)) {
      setRevealToConnect(std::nullopt);
    }
    report(error);
  }
  QCoro::Task<bool> telling = presentRevealAlert(false);
  co_await telling;
}

// Shows the current status as an alert and returns true only when connecting was offered and its
// button, index 0, was chosen.
QCoro::Task<bool> Companion::presentRevealAlert(bool offerConnect) {
  Alert alert{"Show in File Manager", status_, {}};
  alert.buttons = offerConnect ? std::vector<std::string>{"Connect Vantrel", "Cancel"} : std::vector<std::string>{"OK"};
  // The last button cancels: index 1 of "Connect Vantrel" and "Cancel", index 0 of "OK" alone.
  alert.cancelButton = alert.buttons.size() - 1;  // Escape and the close button choose "Cancel" or "OK"
  // With no presenter the answer counts as a refusal, so nothing is mounted without consent.
  if (!environment_.alerts) co_return false;
  QCoro::Task<int> presenting = environment_.alerts->present(std::move(alert));
  const int chosen = co_await presenting;
  co_return offerConnect && chosen == 0;
}

}  // namespace vantrel
