// Companion: mounting, opening, unmounting and signing out.
#include <utility>

#include "Vantrel/model/companion.h"
#include "Vantrel/model/enumerator_signal.h"
#include "sync/account/finder_push_client.h"
#include "sync/account/mount.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

// Joins the outcome and the folder: "Unmounted." with /home/u/Kept gives "Unmounted. Unsynced
// files are at /home/u/Kept."
std::string preservedText(const char* prefix, const std::filesystem::path& location) {
  return std::string(prefix) + " Unsynced files are at " + location.string() + ".";
}

}  // namespace

// Registers the domain of the stored account record, then refreshes. An exception from addDomain
// leaves the mounted flag and the status untouched, because both are set after the await.
QCoro::Task<> Companion::mount(Settings settings) {
  const std::optional<AccountMount> account = AccountMount::load(settings);
  if (!account) throw SyncError::configuration("Load the account\u2019s workspaces before mounting.");
  const fp::Domain domain = account->domain(settings.mode());
  // The work captures its own copies of the manager pointer and the domain, so it does not reach
  // into the model from the runtime.
  auto adding = runtime_.run([manager = environment_.manager, domain](std::stop_token stop) {
    manager->addDomain(domain, std::move(stop));
  });
  co_await adding;
  setMounted(true);
  setStatus(kMounted);
  // A new id marks the workspace signals as pending before refresh() runs; completing a sign-out
  // clears it.
  setPendingWorkspaceSignals(Uuid::random());
  QCoro::Task<> refreshing = refresh();
  co_await refreshing;
}

QCoro::Task<> Companion::openInFinder(Settings settings) {
  const std::optional<fp::Domain> domain = finderDomain(settings);
  // Built once because two cases share it: no domain for these settings, and no manager for the
  // domain. The second is thrown inside the runtime work and surfaces at the co_await.
  const SyncError unavailable = SyncError::configuration("The mounted folder is unavailable.");
  if (!domain) throw unavailable;
  auto locating = runtime_.run([system = environment_.manager, domain = *domain, unavailable](std::stop_token stop) {
    const auto manager = system->managerFor(domain, stop);
    if (!manager) throw unavailable;
    return manager->userVisibleURL(fp::ItemIdentifier::rootContainer(), stop);
  });
  const std::filesystem::path root = co_await locating;
  DesktopServices& desktop = *environment_.desktop;
  if (!desktop.startAccessing(root)) {
    throw SyncError::configuration("Vantrel could not access the mounted folder.");
  }
  // The result is kept until access has been given back, so a failed open still pairs
  // startAccessing with stopAccessing before it throws.
  const bool opened = desktop.openFolder(root);
  desktop.stopAccessing(root);
  if (!opened) throw SyncError::configuration("The file manager could not open the mounted folder.");
  // Shows the last path component alone: /run/user/1000/vantrel/Vantrel Staging becomes "Vantrel
  // Staging".
  setStatus("Opened " + root.filename().string() + " in your file manager.");
}

// Returns the folder where unsynced files were kept, or nullopt when there was no domain, nothing
// was registered or nothing had to be kept.
QCoro::Task<std::optional<std::filesystem::path>> Companion::unmount(Settings settings,
                                                                    std::optional<std::string> accessToken) {
  const std::optional<fp::Domain> domain = finderDomain(settings);
  // Without a domain this ends before the mounted flag is touched and before any push registration
  // is considered.
  if (!domain) co_return std::nullopt;
  std::optional<std::filesystem::path> location;
  QCoro::Task<std::optional<fp::Domain>> lookup = installedDomain(*domain);
  const std::optional<fp::Domain> registered = co_await lookup;
  // The system's own list decides, not the mounted flag. When the domain is not there, the status
  // stays as it was and the steps below still run.
  if (registered) {
    auto removing = runtime_.run([manager = environment_.manager, domain = *domain](std::stop_token stop) {
      return manager->removeDomain(domain, fp::DomainRemovalMode::preserveDirtyUserData, std::move(stop));
    });
    location = co_await removing;
    setStatus(location ? preservedText("Unmounted.", *location) : std::string("Workspace unmounted."));
    if (location) tellPreservedFiles(*location);
  }
  setMounted(false);

  // Runs for an unregistered domain too, since the service may still hold a push registration for
  // it. A failure is logged and goes no further: the domain is already gone, and a sign-out has to
  // be able to continue.
  if (settings.finderPushEnvironment()) {
    // Both records are read here, while they still exist; completeSignOut() removes them after
    // unmount() returns.
    const FinderPushClient client(settings, domain->identifier, AccountMount::load(settings), Mount::load(settings),
                                  environment_.manager, environment_.services);
    try {
      auto unregistering = runtime_.run([this, client, settings, accessToken](std::stop_token stop) {
        client.unregister(
            std::nullopt, [&](std::stop_token inner) { return pushAccessToken(accessToken, settings, inner); }, stop);
      });
      co_await unregistering;
    } catch (...) {
      logger_.error("Finder push unregistration failed: %{private}s",
                    {describeError(std::current_exception()).description});
    }
  }
  co_return location;
}

// Tells of the folder in three ways: the log, the preservedFiles property and a desktop
// notification. The status alone would not do, because the next action replaces it.
void Companion::tellPreservedFiles(const std::filesystem::path& location) {
  logger_.notice("Unsynced files were kept at %{private}s", {location.string()});
  assign(preservedFiles_, location, &Companion::preservedFilesChanged);
  if (!environment_.notifier) return;
  desktop::Notification notification{"Unsynced files were kept", "They are at " + location.string() + "."};
  // Spawned and not awaited, so a slow notification service does not hold up the unmount.
  runtime_.spawn([this, notification = std::move(notification)] { return postNotification(notification); });
}

QCoro::Task<> Companion::postNotification(desktop::Notification notification) {
  auto posting = runtime_.run([notifier = environment_.notifier, notification](std::stop_token stop) {
    notifier->post(notification, std::move(stop));
  });
  // A notification that fails is logged and dropped; the folder can still be read from
  // preservedFiles.
  try {
    co_await posting;
  } catch (...) {
    logger_.error("Notification failed: %{public}s", {describeError(std::current_exception()).description});
  }
}

// Prefers the token fetched before the sign-out marker. Without one it asks the session, which can
// throw; unmount() catches and logs that.
std::string Companion::pushAccessToken(const std::optional<std::string>& accessToken, const Settings& settings,
                                       std::stop_token stop) const {
  if (accessToken) return *accessToken;
  return session(settings).token(std::nullopt, {}, std::move(stop));
}

// The order matters: the push token is fetched first, because the session gives out none once the
// marker is set. The marker comes before any removal, so an interrupted sign-out can be recognised
// at the next start.
QCoro::Task<> Companion::signOut(Settings settings) {
  const Session current = session(settings);
  std::optional<std::string> accessToken;
  if (settings.finderPushEnvironment()) {
    try {
      auto fetching =
          runtime_.run([current](std::stop_token stop) { return current.token(std::nullopt, {}, std::move(stop)); });
      accessToken = co_await fetching;
    } catch (...) {
      // No token: the unregistration asks for one itself, and logs its failure.
    }
  }
  auto marking = runtime_.run([current](std::stop_token stop) { current.beginSignOut(std::move(stop)); });
  // A marker that cannot be written throws here, before the domain, the records or the tokens are
  // touched.
  co_await marking;
  QCoro::Task<> completing = completeSignOut(std::move(settings), std::move(accessToken));
  co_await completing;
}

// Unmounts, then deletes the stored records, and calls finishSignOut() last. If a step throws, the
// later ones do not run and the sign-out stays marked as pending.
QCoro::Task<> Companion::completeSignOut(Settings settings, std::optional<std::string> accessToken) {
  QCoro::Task<std::optional<std::filesystem::path>> unmounting = unmount(settings, std::move(accessToken));
  const std::optional<std::filesystem::path> location = co_await unmounting;
  auto forgetting = runtime_.run([settings, current = session(settings)](std::stop_token stop) {
    if (const auto account = AccountMount::load(settings)) account->retire(settings, stop);
    Mount::forget(settings, stop);
    current.finishSignOut(stop);
  });
  co_await forgetting;
  // The state in memory is cleared only after the stored state is gone, and the status comes last
  // so that it replaces the one unmount() set.
  setAccountMount(std::nullopt);
  setWorkspaceSelection(std::nullopt);
  setPendingWorkspaceSignals(std::nullopt);
  setCanSignOut(false);
  setPendingReveal(std::nullopt);
  setRevealToConnect(std::nullopt);
  setStatus(location ? preservedText("Signed out.", *location) : std::string("Signed out."));
}

}  // namespace vantrel
