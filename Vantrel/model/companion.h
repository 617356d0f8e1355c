// Companion: the application's single model object.
//
// One instance lives for the whole run, on the GUI thread; the status menu
// and the settings views read its fields and call its actions, and redraw on
// its change signals. It holds the configuration, the installed account
// record and its Finder selection, whether the account's File Provider
// domain is registered ("mounted"), the one-line status, and the state of
// "Show in Finder" links.
//
// Change notification: every field has a signal. Writing a field emits its
// signal only when the value changes, except `settings` and `wakeObserver`,
// which signal on every write. Equality is the value's own: the whole
// account record, the selection's stored preferences, both ids of a reveal
// link, the same poll task.
//
// Asynchronous steps are coroutines on the GUI thread (see Runtime); the
// model's fields are only ever touched there, between awaits. Blocking
// library calls run on the runtime's workers with its stop token.
//
// Actions run one at a time: the six view actions go through one frame that
// drops an action finding `busy` set (no queueing; the check and the set
// happen with no await between them), reports a failure as the status, and
// then handles a reveal link that arrived meanwhile.
//
// Destroying the model stops its poll, triggers and running work and waits
// for them (Runtime::join); the program itself never does.
#pragma once

#include <QObject>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "Vantrel/model/companion_environment.h"
#include "Vantrel/model/finder_reveal.h"
#include "Vantrel/model/refresh_trigger.h"
#include "Vantrel/model/runtime.h"
#include "Vantrel/model/workos_browser.h"
#include "Vantrel/model/workspace_disk_usage.h"
#include "platform/base/bytes.h"
#include "platform/base/url.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/domain.h"
#include "platform/log/logger.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_profile.h"
#include "sync/account/finder_reveal_link.h"
#include "sync/account/finder_workspace_selection.h"
#include "sync/account/session.h"
#include "sync/client/sync_api.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// The handle of a running coroutine the model keeps (the poll task): equal
// handles name the same task; cancel() asks it to end at its next wait.
class TaskHandle {
 public:
  TaskHandle();
  std::stop_token token() const { return stop_->get_token(); }
  void cancel() const { stop_->request_stop(); }
  friend bool operator==(const TaskHandle& a, const TaskHandle& b) noexcept { return a.id_ == b.id_; }

 private:
  std::uint64_t id_;
  std::shared_ptr<std::stop_source> stop_;  // shared by the copies of one handle
};

class Companion : public QObject {
  Q_OBJECT

 public:
  // Status texts of the model's own steps.
  static constexpr const char* kLoading = "Loading workspace\u2026";
  static constexpr const char* kSignInCanceled = "Sign-in canceled.";
  static constexpr const char* kMounted = "Workspaces mounted in your file manager.";
  static constexpr const char* kReadyToMount = "Ready to mount in your file manager.";
  static constexpr auto kPollInterval = std::chrono::seconds(30);
  // How long turning a workspace's sync off waits for its pending changes.
  static constexpr auto kSyncWaitLimit = std::chrono::minutes(2);
  // The waits between attempts to reach the File Provider system again
  // after it was unreachable: the first, doubled after each failed attempt
  // up to the longest.
  static constexpr auto kFirstReconnectDelay = std::chrono::seconds(1);
  static constexpr auto kLongestReconnectDelay = std::chrono::seconds(60);

  // An operation of perform(): run in the action frame with the settings.
  using Operation = std::function<QCoro::Task<>(Settings)>;

  // Reads nothing and starts nothing. GUI thread.
  explicit Companion(CompanionEnvironment environment, QObject* parent = nullptr);
  ~Companion() override;

  // ---- Fields --------------------------------------------------------------
  const std::string& status() const noexcept { return status_; }
  const std::optional<Settings::Mode>& mode() const noexcept { return mode_; }
  bool mounted() const noexcept { return mounted_; }
  bool busy() const noexcept { return busy_; }
  const std::optional<Settings>& settings() const noexcept { return settings_; }
  const std::optional<AccountMount>& accountMount() const noexcept { return accountMount_; }
  const std::optional<FinderWorkspaceSelection>& workspaceSelection() const noexcept { return workspaceSelection_; }
  const std::optional<Uuid>& pendingWorkspaceSignals() const noexcept { return pendingWorkspaceSignals_; }
  bool canSignOut() const noexcept { return canSignOut_; }
  bool readyForReveal() const noexcept { return readyForReveal_; }
  const std::optional<Url>& pendingReveal() const noexcept { return pendingReveal_; }
  const std::optional<FinderRevealLink>& revealToConnect() const noexcept { return revealToConnect_; }
  const std::optional<TaskHandle>& poll() const noexcept { return poll_; }
  // Where the last unmount or sign-out that kept unsynced files put them;
  // stays until the user dismisses it, whatever the status shows meanwhile.
  const std::optional<std::filesystem::path>& preservedFiles() const noexcept { return preservedFiles_; }
  // The wake observer start() installed; null before.
  const RefreshTrigger* wakeObserver() const noexcept { return wakeObserver_.get(); }
  // The network monitor start() installed; null before.
  const RefreshTrigger* monitor() const noexcept { return monitor_.get(); }
  WorkOSBrowser& browser() noexcept { return browser_; }

  // An account record is installed.
  bool canMount() const noexcept { return accountMount_.has_value(); }
  // A reveal link waits for the user to mount.
  bool canConnectForReveal() const noexcept { return revealToConnect_.has_value() && !mounted_; }

  // The application delegate stores each link it is asked to open here.
  void setPendingReveal(std::optional<Url> link);
  // The user has seen where the unsynced files are.
  void dismissPreservedFiles() { assign(preservedFiles_, std::nullopt, &Companion::preservedFilesChanged); }

  // ---- Start-up and refresh ------------------------------------------------
  // Configuration, a sign-out left pending, the first connection, then the
  // triggers (poll when Settings::pollsFinder, wake, network) and the pending
  // reveal link. Never throws; every failure ends in the status. Once.
  QCoro::Task<> start();
  // Asks the File Provider system to enumerate the account's location again:
  // the working set, or root, trash and working set while a workspace-set
  // token is pending (cleared afterwards only if unchanged meanwhile).
  // Nothing without settings or while not mounted. Never throws.
  QCoro::Task<> refresh();
  // The domain of the stored account record, else of the stored legacy
  // record, else none; both read from disk on every call. Throws their
  // read errors.
  std::optional<fp::Domain> finderDomain(const Settings& settings) const;
  // The registered domain with `domain`'s identifier (the first in the
  // system's order), else none. Throws the manager's errors.
  QCoro::Task<std::optional<fp::Domain>> installedDomain(fp::Domain domain);

  // ---- Errors and the action frame -------------------------------------------
  // A cancelled sign-in becomes "Sign-in canceled." and is not logged; any
  // other error is logged as "Workspace action failed: <domain> <code>"
  // (never its text) and its description becomes the status.
  //
  // An error saying that the File Provider system is unreachable (the host
  // daemon is not running: POSIX ECONNREFUSED) also makes the model
  // reconnect once it is back, since what it shows was read before it went
  // away: attempts follow with back-off (kFirstReconnectDelay doubling up to
  // kLongestReconnectDelay, on the environment's clock), and the next user
  // action attempts at once before it runs. An attempt asks the system for
  // its domains and, once it answers, connects again through the action
  // frame with the stored credentials (or completes a pending sign-out).
  void report(const std::exception_ptr& error);

  // The six view actions, each through the frame.
  QCoro::Task<> connectAccount(bool signIn);
  QCoro::Task<> signOut();
  QCoro::Task<> openInFinder();
  QCoro::Task<> unmount();
  QCoro::Task<> mount();
  QCoro::Task<> perform(Operation operation);

  // ---- Connecting --------------------------------------------------------------
  // Loads what is installed, finds out whether its domain is registered,
  // establishes the identity (interactively through the browser, or with the
  // stored tokens), requires the installed account, loads the catalog and
  // refreshes. Throws; what was written before a failure stays.
  QCoro::Task<> connectAccount(Settings settings, bool signIn);
  // Refreshes the stored account record, or creates, checks and installs a
  // new one (registering its domain again only when the system still lists
  // it). Never changes `mounted`. Throws.
  QCoro::Task<AccountMount> loadWorkspaces(Settings settings, SyncAPI api, Components::Schemas::Identity identity);
  // Throws SyncError::configuration "Sign out of the current Finder account
  // before signing in to another account." when an installed account or
  // legacy record belongs to another user than `userID`.
  void requireSameAccount(const std::string& userID, const Settings& settings) const;

  // ---- Mounting and signing out ----------------------------------------------
  QCoro::Task<> mount(Settings settings);
  QCoro::Task<> openInFinder(Settings settings);
  // Removes the registered domain, keeping unsynced files; returns where they
  // went. Without any record: none, and nothing changes. Where files were
  // kept, that folder also becomes preservedFiles, is logged (private) and
  // is told in a desktop notification.
  QCoro::Task<std::optional<std::filesystem::path>> unmount(Settings settings, std::optional<std::string> accessToken);
  QCoro::Task<> signOut(Settings settings);
  QCoro::Task<> completeSignOut(Settings settings, std::optional<std::string> accessToken);
  // `accessToken` when given, else a token of the session. Blocking: called
  // on a worker by the push client.
  std::string pushAccessToken(const std::optional<std::string>& accessToken, const Settings& settings,
                              std::stop_token stop) const;

  // ---- Account data for the settings views ------------------------------------
  // Work the settings views start for one account session (an
  // AccountMount::sessionID): the model is "on" session S while its
  // accountMount is set with that sessionID. Cancelling `stop` (the view's
  // task ended) drops results and errors that arrive afterwards. None of
  // these is a user action: no busy, no status but reloadAccount's report.

  // Keeps accountMount and workspaceSelection current while the Workspaces
  // tab shows: nothing when busy, unconfigured or without an account; while
  // not mounted, first refreshes the catalog at the service (its result is
  // read back from disk); then rereads the stored record and selection and
  // publishes them, record first, if the record still has the captured
  // session. After each wait it gives way (returns, drops its error) when
  // cancelled, busy, or no longer on the captured session; otherwise an
  // error is reported. Never throws.
  QCoro::Task<> reloadAccount(std::stop_token stop = {});
  // The loaders throw SyncError::signInRequired, without any request, when
  // the model is unconfigured, has no account or is not on `session`;
  // otherwise they pass the library's result or error through unchanged.
  QCoro::Task<Bytes> workspaceArtwork(Components::Schemas::CatalogEntry entry, Uuid session,
                                      std::stop_token stop = {});
  QCoro::Task<AccountProfile> profile(Uuid session, std::stop_token stop = {});
  // None when the user has no photo.
  QCoro::Task<std::optional<Bytes>> profilePicture(AccountProfile profile, Uuid session, std::stop_token stop = {});

  // ---- Sync in Finder per workspace --------------------------------------------
  // Turns Finder sync of `entry`'s workspace on or off for the account of
  // `session` (run through perform()). Nothing at all when the stored choice
  // already is `enabled`. Turning off with the domain registered shows
  // "Waiting for <name> to finish syncing…", waits (at most
  // kSyncWaitLimit on the environment's clock) for pending changes below the
  // workspace folder, evicts its trashed items, then the folder, and only
  // then stores the choice; a missing item counts as done, any other failure
  // (a wait past its limit too) throws SyncError::configuration "Couldn’t
  // remove <name> from this computer. Finish syncing or close open files,
  // then try again. <description>" with the choice unchanged. Then a
  // new workspace-set token, "Sync to this computer is on/off for <name>."
  // and a refresh.
  // Throws SyncError::signInRequired for another session, the membership
  // check's errors, and FinderReveal cannotAccessFinder without a manager.
  QCoro::Task<> setFinderSync(bool enabled, Components::Schemas::CatalogEntry entry, Uuid session,
                              Settings settings);

  // ---- Disk usage ----------------------------------------------------------------
  // The downloaded size of each of `workspaceIDs`. Empty, without asking the
  // system, for an empty set or when unconfigured, without an account or
  // not mounted. Otherwise one entry per requested id: every one unavailable
  // with the failure's description when the domain is not registered, not
  // enabled, disconnected or has no manager ("Vantrel couldn’t access this
  // item in your file manager.") or the walk fails. Never throws.
  QCoro::Task<DiskUsageMap> diskUsage(std::set<std::string> workspaceIDs, std::stop_token stop = {});

  // Registers `changed` for changes of the downloaded items with `manager`
  // on a worker, never on the GUI thread (registering may have to reach the
  // host daemon, which can be slow to answer or not answer at all), and
  // resumes with the observation. Throws what the manager throws, and
  // CancellationError when the model goes away first.
  QCoro::Task<std::shared_ptr<fp::Observation>> observeMaterializedItems(std::shared_ptr<fp::Manager> manager,
                                                                         std::function<void()> changed);

  // ---- Show in Finder ------------------------------------------------------------
  // Starts the waiting link when start-up has ended and no action runs:
  // clears it and revealToConnect, sets busy and runs reveal() detached.
  void processPendingReveal();
  // "Connect Vantrel": continues the link that waits for the domain
  // (revealToConnect), registering the domain without asking again. Nothing
  // when busy, unconfigured or without such a link. Never throws.
  QCoro::Task<> connectForReveal();

 signals:
  void statusChanged();
  void modeChanged();
  void mountedChanged();
  void busyChanged();
  void settingsChanged();
  void accountMountChanged();
  void workspaceSelectionChanged();
  void pendingWorkspaceSignalsChanged();
  void canSignOutChanged();
  void readyForRevealChanged();
  void pendingRevealChanged();
  void revealToConnectChanged();
  void pollChanged();
  void wakeObserverChanged();
  void preservedFilesChanged();

 private:
  // Tests of the views set the model's state directly (test support only).
  friend struct CompanionStateForTests;

  // Writes `field` and emits `changed` when the value differs.
  template <class T, class U>
  void assign(T& field, U&& value, void (Companion::*changed)()) {
    if (field == value) return;
    field = std::forward<U>(value);
    emit(this->*changed)();
  }

  void setStatus(std::string status) { assign(status_, std::move(status), &Companion::statusChanged); }
  void setMounted(bool mounted) { assign(mounted_, mounted, &Companion::mountedChanged); }
  void setBusy(bool busy) { assign(busy_, busy, &Companion::busyChanged); }
  void setSettings(std::optional<Settings> settings);
  void setAccountMount(std::optional<AccountMount> account) {
    assign(accountMount_, std::move(account), &Companion::accountMountChanged);
  }
  void setWorkspaceSelection(std::optional<FinderWorkspaceSelection> selection) {
    assign(workspaceSelection_, std::move(selection), &Companion::workspaceSelectionChanged);
  }
  void setPendingWorkspaceSignals(std::optional<Uuid> token) {
    assign(pendingWorkspaceSignals_, std::move(token), &Companion::pendingWorkspaceSignalsChanged);
  }
  void setCanSignOut(bool can) { assign(canSignOut_, can, &Companion::canSignOutChanged); }
  void setReadyForReveal(bool ready) { assign(readyForReveal_, ready, &Companion::readyForRevealChanged); }
  void setRevealToConnect(std::optional<FinderRevealLink> link) {
    assign(revealToConnect_, std::move(link), &Companion::revealToConnectChanged);
  }

  // Keeps `location` where the user sees it: preservedFiles, the log and a
  // notification (posted off the GUI thread; its failure only logged).
  void tellPreservedFiles(const std::filesystem::path& location);
  QCoro::Task<> postNotification(desktop::Notification notification);

  // Start-up steps.
  void finishStart();
  void installTriggers(const Settings& settings);
  QCoro::Task<> pollLoop(std::stop_token stop);
  void spawnRefresh();
  QCoro::Task<> signalContainers(fp::Domain domain);

  // The frame around one action. Unless `connects` (the operation connects
  // by itself), a reconnection that is due runs first.
  QCoro::Task<> runAction(Operation operation, bool connects = false);

  // Reconnecting after the File Provider system was unreachable
  // (companion_start.cpp).
  void wantReconnect();
  QCoro::Task<> reconnectLoop();
  // Whether the File Provider system answers now; never throws.
  QCoro::Task<bool> systemReachable();
  // The reconnection itself: completes a pending sign-out, else connects
  // with the stored credentials when something is installed. Throws.
  QCoro::Task<> reconnect(Settings settings);

  // "Show in Finder" (companion_reveal.cpp): the body of a started link, and
  // its steps. Each step throws; reveal and connectForReveal hand every
  // failure to handleRevealFailure.
  QCoro::Task<> reveal(Url link);
  // Resolves `link` at the service, requires the installed account and shows it.
  QCoro::Task<> revealLink(FinderRevealLink link, Settings settings, bool connectAccepted);
  // Handles `failure` (when set), ends busy and starts a waiting link.
  QCoro::Task<> endReveal(std::exception_ptr failure);
  QCoro::Task<> showInFinder(FinderRevealLink link, Components::Schemas::Identity identity, SyncAPI api,
                             Settings settings, bool connectAccepted);
  QCoro::Task<> revealItem(FinderRevealLink link, fp::ItemIdentifier identifier, fp::Domain domain, SyncAPI api);
  QCoro::Task<bool> selectIfVisible(fp::ItemIdentifier identifier, std::string domainID,
                                    std::shared_ptr<fp::Manager> manager, FinderRevealLink link, SyncAPI api);
  QCoro::Task<> handleRevealFailure(std::exception_ptr error);
  // The "Show in File Manager" alert with the status as its text: "Connect
  // Vantrel" and "Cancel" (true only for the first), or "OK" alone.
  QCoro::Task<bool> presentRevealAlert(bool offerConnect);

  // Builders of the library's values for `settings`.
  Session session(const Settings& settings) const { return Session(settings, environment_.services); }
  SyncAPI api(const Settings& settings) const;

  // Whether the model is on account session `session` (see above).
  bool onSession(const Uuid& session) const noexcept {
    return accountMount_.has_value() && accountMount_->sessionID() == session;
  }
  // Runs `load(account, settings, services, stop)` on a worker for the
  // account record of `session`; signInRequired, without running it, when
  // the model is not on that session.
  template <class Load>
  auto loadForSession(Uuid session, std::stop_token stop, Load load)
      -> QCoro::Task<std::invoke_result_t<Load&, const AccountMount&, const Settings&, const AccountServices&,
                                          std::stop_token>>;
  // Waits below the folder and evicts trashed items and the folder of
  // `entry`'s workspace on the registered `domain`.
  QCoro::Task<> emptyWorkspace(const fp::Domain& domain, const AccountMount& account,
                               const Components::Schemas::CatalogEntry& entry);

  // The domains the system lists, off the GUI thread.
  QCoro::Task<std::vector<fp::Domain>> registeredDomains();

  CompanionEnvironment environment_;
  log::Logger logger_{"com.vantrel.sync", "companion"};
  Runtime runtime_;  // declared after the environment it uses and before what its work touches

  std::string status_ = kLoading;
  std::optional<Settings::Mode> mode_;
  bool mounted_ = false;
  bool busy_ = false;
  std::optional<Settings> settings_;
  std::optional<AccountMount> accountMount_;
  std::optional<FinderWorkspaceSelection> workspaceSelection_;
  std::optional<Uuid> pendingWorkspaceSignals_;
  bool canSignOut_ = false;
  bool readyForReveal_ = false;
  std::optional<Url> pendingReveal_;
  std::optional<FinderRevealLink> revealToConnect_;
  std::optional<TaskHandle> poll_;
  std::unique_ptr<RefreshTrigger> wakeObserver_;
  std::unique_ptr<RefreshTrigger> monitor_;
  std::optional<std::filesystem::path> preservedFiles_;
  bool reconnectWanted_ = false;    // the system was unreachable since the last connection
  bool reconnectLooping_ = false;   // reconnectLoop runs
  std::stop_source reconnectNow_;   // cuts the loop's current wait short
  WorkOSBrowser browser_;
};

}  // namespace vantrel
