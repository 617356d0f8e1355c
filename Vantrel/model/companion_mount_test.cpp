/*
 * Checks mounting, unmounting, opening the folder and signing out, by comparing the model's state
 * with the calls recorded by an in-memory file provider and the requests received by a loopback
 * service. Most tests start signed in with a stored account record and then change one condition,
 * such as a missing registration, a preserved folder or a marker that cannot be written. Push
 * settings have to be assigned before the model starts, and an installation file has to exist, for
 * the removal of a push registration to be seen. The sign-out tests also cover the order of token,
 * marker and cleanup, including a sign-out resumed at the next start.
 */
#include "Vantrel/model/companion.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Vantrel/model/companion_test_support.h"
#include "platform/log/capture.h"
#include "sync/account/finder_push_client.h"
#include "sync/account/mount.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

// A started model with the account signed in and its record stored; the
// domain is registered unless a test removes it.
class CompanionMountTest : public CompanionTest {
 protected:
  // Hides the base method of the same name in order to keep the record it returns, which later
  // steps need to name the domain.
  void startSignedIn(bool mounted = true) { account = CompanionTest::startSignedIn(mounted); }

  // Gives the rendered messages, where a private argument reads "<private>", so tests can check
  // that a path or an error text stayed out.
  std::vector<std::string> companionLines(const log::LogCapture& capture) const {
    std::vector<std::string> lines;
    for (const log::Entry& entry : capture.entries()) {
      if (entry.category == "companion") lines.push_back(entry.message);
    }
    return lines;
  }

  // An installation that registered for pushes before.
  void writeInstallation() const {
    // The quotation marks are part of the content: the file holds the id as a quoted string.
    writeText(settings().directory() / "finder-push-installation", "\"" + Uuid::random().wire() + "\"");
  }
  // The removals the service really received; an attempt that fails for want of a token leaves
  // nothing here.
  std::vector<loopback::RecordedRequest> pushRemovals() const {
    return fake.requests(fake::FakeHost::api, "DELETE", "/v1/file-provider/push-registrations");
  }

  // Empty until startSignedIn() or installAccount() has filled it.
  std::optional<AccountMount> account;
};

TEST_F(CompanionMountTest, MountingNeedsTheAccountAndThenRegistersAndSignalsTheDomain) {
  // Nobody is signed in at first, so mount() finds no stored record and must stop before it
  // reaches the system.
  await(companion().start());
  await(companion().mount());
  EXPECT_EQ(companion().status(), "Load the account\u2019s workspaces before mounting.");
  EXPECT_TRUE(fileProvider->calls("add").empty());

  freshContainer();
  startSignedIn(false);
  ASSERT_FALSE(companion().mounted());
  await(companion().mount());
  const auto calls = fileProvider->calls();
  ASSERT_FALSE(calls.empty());
  // The domain has to be added before anything is signalled, so "add" is the first recorded call.
  EXPECT_EQ(calls.front().kind, "add");
  EXPECT_EQ(fileProvider->signalled().size(), 3u);
  EXPECT_TRUE(companion().mounted());
  EXPECT_EQ(companion().status(), "Workspaces mounted in your file manager.");
}

// Covers the ways through unmount() without push settings. What a row expects depends on two
// facts: whether an account record gives a domain, and whether the system has that domain
// registered.
TEST_F(CompanionMountTest, UnmountTable) {
  struct Row {
    const char* what;
    bool record;
    bool registered;
    std::optional<std::filesystem::path> preserved;
    std::string status;  // "" : unchanged
    bool removed;
  };
  const Row rows[] = {
      {"registered, nothing preserved", true, true, std::nullopt, "Workspace unmounted.", true},
      {"registered, files preserved", true, true, "/home/u/Vantrel (Preserved)",
       "Unmounted. Unsynced files are at /home/u/Vantrel (Preserved).", true},
      {"not registered", true, false, std::nullopt, "", false},
      {"no record", false, false, std::nullopt, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshContainer();
    if (row.record) {
      startSignedIn(row.registered);
    } else {
      await(companion().start());
      fileProvider->clearCalls();
    }
    fileProvider->setPreservedLocation(row.preserved);
    // Taken just before the call, for the rows that expect the status to stay as it is.
    const std::string before = companion().status();
    const bool mountedBefore = companion().mounted();
    // Calls the variant that takes settings directly, because its return value, the preserved
    // folder, is part of the expectation.
    const auto location = finish(companion().unmount(settings(), std::nullopt));
    EXPECT_EQ(location, row.preserved);
    EXPECT_EQ(companion().status(), row.status.empty() ? before : row.status);
    EXPECT_EQ(fileProvider->calls("remove").size(), row.removed ? 1u : 0u);
    // With a record the flag ends false even if nothing was registered; without one unmount()
    // returns before it reaches the flag.
    EXPECT_EQ(companion().mounted(), row.record ? false : mountedBefore);
    if (!row.record) {
      // Without a domain to look for, not even the lookup of registered domains is made.
      EXPECT_TRUE(fileProvider->calls().empty()) << "nothing at all";
    }
  }
}

TEST_F(CompanionMountTest, UnmountWithAPushEnvironmentUnregistersEvenWhenNotRegistered) {
  // Assigned before the start, so that the model loads settings with a push environment.
  loadedSettings = pushSettings("enabled", "production");
  startSignedIn(false);
  writeInstallation();
  const std::string before = companion().status();
  // No token is passed, so the unregistration has to get one from the session, which is still
  // signed in here.
  const auto location = finish(companion().unmount(*loadedSettings, std::nullopt));
  EXPECT_FALSE(location);
  EXPECT_EQ(companion().status(), before);
  EXPECT_FALSE(companion().mounted());
  EXPECT_EQ(pushRemovals().size(), 1u);
}

TEST_F(CompanionMountTest, SignOutFetchesTheTokenBeforeTheMarkerAndClearsTheAccount) {
  loadedSettings = pushSettings("enabled", "production");
  startSignedIn();
  writeInstallation();
  // Read in advance because the session gives out no token after the sign-out; it is compared with
  // the header of the removal request.
  const std::string token = session().token(std::nullopt, {}, {});
  await(companion().signOut());
  EXPECT_EQ(companion().status(), "Signed out.");
  const auto removals = pushRemovals();
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].header("Authorization"), "Bearer " + token) << "only a token taken before the marker works";
  EXPECT_EQ(fileProvider->calls("remove").size(), 1u);
  // From here on the test checks that nothing of the account is left: first in the model, then in
  // the session and in the stored record.
  EXPECT_FALSE(companion().accountMount());
  EXPECT_FALSE(companion().workspaceSelection());
  EXPECT_FALSE(companion().pendingWorkspaceSignals());
  EXPECT_FALSE(companion().pendingReveal());
  EXPECT_FALSE(companion().canSignOut());
  EXPECT_FALSE(companion().mounted());
  EXPECT_TRUE(companion().settings()) << "settings stay loaded";
  EXPECT_FALSE(session().signOutPending());
  EXPECT_FALSE(AccountMount::load(settings()));
  EXPECT_THROW(session().token(std::nullopt, {}, {}), SyncError);
}

TEST_F(CompanionMountTest, AnInterruptedSignOutIsFinishedAtTheNextStartWithoutAToken) {
  loadedSettings = pushSettings("enabled", "production");
  signIn();
  account = installAccount();
  fileProvider->registerDomain(accountDomain(*account));
  fileProvider->setPreservedLocation("/home/u/Preserved");
  writeInstallation();
  // Sets the marker and does nothing else, which is the state left by a program that ended right
  // after beginSignOut().
  session().beginSignOut({});
  std::vector<std::string> statuses;
  // Every status is recorded, because the text naming the folder is replaced by the connection's
  // own before start() returns.
  QObject::connect(&companion(), &Companion::statusChanged, [&] { statuses.push_back(companion().status()); });
  const log::LogCapture capture;
  await(companion().start());
  EXPECT_NE(std::ranges::find(statuses, "Signed out. Unsynced files are at /home/u/Preserved."),
            statuses.end());
  EXPECT_EQ(companion().status(), "Sign in to Vantrel.") << "then connected, without tokens";
  const auto lines = companionLines(capture);
  // With the marker set, the session refuses a token, so the unregistration fails before any
  // request is sent. That is logged without its text, and the sign-out goes on to its end.
  EXPECT_NE(std::ranges::find(lines, "Finder push unregistration failed: <private>"), lines.end());
  EXPECT_TRUE(pushRemovals().empty());
  EXPECT_FALSE(session().signOutPending());
  EXPECT_FALSE(AccountMount::load(settings()));
  EXPECT_TRUE(fileProvider->registered().empty());
}

// The status naming the folder is replaced at once by the connection's
// "Sign in to Vantrel.": the folder stays in preservedFiles until dismissed,
// is told in a notification and is logged, privately.
TEST_F(CompanionMountTest, AfterAnInterruptedSignOutTheFolderOfUnsyncedFilesStaysUntilDismissed) {
  signIn();
  account = installAccount();
  fileProvider->registerDomain(accountDomain(*account));
  fileProvider->setPreservedLocation("/home/u/Preserved");
  session().beginSignOut({});
  const log::LogCapture capture;
  await(companion().start());
  EXPECT_EQ(companion().status(), "Sign in to Vantrel.");
  EXPECT_EQ(companion().preservedFiles(), std::filesystem::path("/home/u/Preserved"));

  // The notification is posted by a task that unmount() does not wait for, so it may arrive after
  // start() has ended.
  ASSERT_TRUE(runUntil([&] { return notifier->posted().size() == 1; }));
  EXPECT_EQ(notifier->posted()[0].title, "Unsynced files were kept");
  EXPECT_EQ(notifier->posted()[0].body, "They are at /home/u/Preserved.");
  const std::vector<log::Entry> entries = capture.entries();
  const auto logged = std::ranges::find_if(
      entries, [](const log::Entry& entry) { return entry.format == "Unsynced files were kept at %{private}s"; });
  ASSERT_NE(logged, entries.end());
  // The log entry keeps the real path as an argument marked private; only the rendered message
  // hides it.
  EXPECT_EQ(logged->arguments.at(0), (log::Argument{"/home/u/Preserved", true}));
  EXPECT_EQ(logged->message, "Unsynced files were kept at <private>");

  await(companion().connectAccount(false));
  EXPECT_TRUE(companion().preservedFiles()) << "other statuses come and go";
  companion().dismissPreservedFiles();
  EXPECT_FALSE(companion().preservedFiles());
}

TEST_F(CompanionMountTest, AMarkerThatCannotBeWrittenStopsTheSignOut) {
  startSignedIn();
  // A directory under the marker's name makes writing the marker file fail.
  std::filesystem::create_directory(settings().directory() / "sign-out-pending");
  await(companion().signOut());
  EXPECT_NE(companion().status(), "Signed out.");
  EXPECT_TRUE(companion().mounted());
  EXPECT_TRUE(companion().accountMount());
  // Stopping at the marker means that the domain, the record and the mounted flag all survive, so
  // the user can try again.
  EXPECT_TRUE(fileProvider->calls("remove").empty());
  EXPECT_TRUE(AccountMount::load(settings()));
}

// The obstacles are added one after another and not taken away. Each new one is met earlier in
// openInFinder() than the last: opening, then access, then the domain itself. The changing texts
// therefore also fix the order of the checks.
TEST_F(CompanionMountTest, OpenInFinderShowsTheRootFolderOrSaysWhyNot) {
  startSignedIn();
  fileProvider->setRootFolder("/run/user/1000/vantrel/Vantrel Staging");
  await(companion().openInFinder());
  EXPECT_EQ(companion().status(), "Opened Vantrel Staging in your file manager.");
  EXPECT_EQ(desktop->folders, std::vector<std::filesystem::path>{"/run/user/1000/vantrel/Vantrel Staging"});

  desktop->opens = false;
  await(companion().openInFinder());
  EXPECT_EQ(companion().status(), "The file manager could not open the mounted folder.");

  desktop->grantsAccess = false;
  await(companion().openInFinder());
  EXPECT_EQ(companion().status(), "Vantrel could not access the mounted folder.");

  fileProvider->removeDomain(accountDomain(*account), fp::DomainRemovalMode::removeAll, {});
  await(companion().openInFinder());
  EXPECT_EQ(companion().status(), "The mounted folder is unavailable.");
}

}  // namespace
}  // namespace vantrel::testing
