// The mount's trash through a real mount, driven as file managers drive it:
// GIO's own trashing (gio trash) where the program is installed, its
// restoring and emptying by the same renames it makes.
#include "host/fuse/view_trash.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "host/fuse/domain_view.h"
#include "host/fuse/mount_test_support.h"
#include "host/fuse/trash_info.h"
#include "host/test_host.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using scripted::ScriptedService;
const std::string kRoot = ItemIdentifier::rootContainer().rawValue();
const std::string kTrash = ItemIdentifier::trashContainer().rawValue();

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

bool programExists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

int run(const std::vector<std::string>& arguments) {
  return testing::exitStatus(testing::startProgram(arguments));
}

int failure(int result) { return result == 0 ? 0 : errno; }

class ViewTrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
    auto& service = test_.service();
    service.put("research", {kRoot, "research", true, "", 1});
    service.put("t2", {"research", "t2", true, "", 1});
    service.put("t3", {"research", "t3", true, "", 1});
    service.put("first", {"t2", "same.txt", false, "first", 1});
    service.put("second", {"t3", "same.txt", false, "second", 1});
    test_.addDomain("work", "Work");
    view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  }
  void TearDown() override { view_.reset(); }

  DomainHost& domain() { return test_.domain("work"); }
  // Sends what the view recorded.
  void send() { domain().sendPendingChanges({}); }

  // Trashes `path` (below the mount) as GIO does: gio itself when installed,
  // else its steps: the record written first, then the rename into "files".
  void trashAsAFileManager(const std::string& path, const std::string& trashedName) {
    if (programExists("gio")) {
      ASSERT_EQ(run({"gio", "trash", (mount_ / path).string()}), 0) << path;
      return;
    }
    std::ofstream(trash_ / "info" / (trashedName + ".trashinfo"))
        << "[Trash Info]\nPath=" << path << "\nDeletionDate=2026-01-02T03:04:05\n";
    ASSERT_EQ(failure(::rename((mount_ / path).c_str(), (trash_ / "files" / trashedName).c_str())), 0);
  }

  TestHost test_;
  std::filesystem::path mount_ = test_.folder() / "mnt";
  std::filesystem::path trash_ = mount_ / trash::folderName();
  std::unique_ptr<DomainView> view_;
};

TEST_F(ViewTrashTest, SameNamedFilesKeepTheNamesAndRecordsTheFileManagerWrote) {
  trashAsAFileManager("research/t2/same.txt", "same.txt");
  trashAsAFileManager("research/t3/same.txt", "same.2.txt");

  EXPECT_EQ(namesIn(trash_ / "files"), (std::vector<std::string>{"same.2.txt", "same.txt"}));
  EXPECT_EQ(namesIn(trash_ / "info"), (std::vector<std::string>{"same.2.txt.trashinfo", "same.txt.trashinfo"}));
  EXPECT_NE(readFile(trash_ / "info" / "same.2.txt.trashinfo").find("Path=research/t3/same.txt\n"), std::string::npos);
  EXPECT_EQ(readFile(trash_ / "files" / "same.2.txt"), "second");
  // On the service both are in the trash under their own name.
  send();
  for (const std::string id : {"first", "second"}) {
    EXPECT_EQ(test_.service().entry(id)->parent, kTrash) << id;
    EXPECT_EQ(test_.service().entry(id)->name, "same.txt") << id;
  }

  // A move out of the trash (a restore) takes its record with it.
  ASSERT_EQ(failure(::rename((trash_ / "files" / "same.2.txt").c_str(), (mount_ / "research/t3/same.txt").c_str())), 0);
  EXPECT_EQ(namesIn(trash_ / "info"), (std::vector<std::string>{"same.txt.trashinfo"}));
  send();
  EXPECT_EQ(test_.service().entry("second")->parent, "t3");
  EXPECT_EQ(test_.service().entry("second")->name, "same.txt");
  EXPECT_EQ(readFile(mount_ / "research/t3/same.txt"), "second");
}

// Inside a workspace (a top folder that cannot be moved), trashing and
// restoring are moves into and out of the trash container, not between workspaces.
TEST_F(ViewTrashTest, AnItemOfAWorkspaceIsTrashedAndRestored) {
  test_.service().setCapabilities("research", (fp::Capabilities::allowsReading | fp::Capabilities::allowsWriting |
                                               fp::Capabilities::allowsRenaming | fp::Capabilities::allowsTrashing)
                                                  .rawValue());
  test_.syncAll(ItemIdentifier::rootContainer(), "work");
  trashAsAFileManager("research/t2/same.txt", "same.txt");
  EXPECT_EQ(namesIn(trash_ / "files"), (std::vector<std::string>{"same.txt"}));
  EXPECT_FALSE(std::filesystem::exists(mount_ / "research/t2/same.txt"));
  send();
  EXPECT_EQ(test_.service().entry("first")->parent, kTrash);

  ASSERT_EQ(failure(::rename((trash_ / "files" / "same.txt").c_str(), (mount_ / "research/t2/same.txt").c_str())), 0);
  EXPECT_TRUE(namesIn(trash_ / "files").empty());
  EXPECT_TRUE(namesIn(trash_ / "info").empty());
  EXPECT_EQ(readFile(mount_ / "research/t2/same.txt"), "first");
  send();
  EXPECT_EQ(test_.service().entry("first")->parent, "t2");
  EXPECT_EQ(test_.service().entry("first")->name, "same.txt");
}

// A restore over a file that took the item's place: that file keeps its
// identity with the restored contents, and the record goes with the item.
TEST_F(ViewTrashTest, ARestoreOverAFileTakesTheRecordAlong) {
  trashAsAFileManager("research/t3/same.txt", "same.txt");
  send();
  std::ofstream(mount_ / "research/t3/same.txt") << "newer";
  send();
  const std::optional<ItemIdentifier> newer = domain().replica().resolve({"research", "t3", "same.txt"});
  ASSERT_TRUE(newer);
  ASSERT_EQ(test_.service().entry(newer->rawValue())->contents, "newer");

  ASSERT_EQ(failure(::rename((trash_ / "files" / "same.txt").c_str(), (mount_ / "research/t3/same.txt").c_str())), 0);
  EXPECT_TRUE(namesIn(trash_ / "info").empty());
  EXPECT_TRUE(namesIn(trash_ / "files").empty());
  EXPECT_EQ(readFile(mount_ / "research/t3/same.txt"), "second");
  send();
  EXPECT_FALSE(test_.service().entry("second"));
  ASSERT_TRUE(test_.service().entry(newer->rawValue()));
  EXPECT_EQ(test_.service().entry(newer->rawValue())->contents, "second");
}

// Deleting a folder lists the folders below it never listed, to know every
// item it deletes. While the service holds that listing, the deletion waits
// on a task of the view, not on a thread of the mount, and a signal (Ctrl+C on
// the file manager's helper) gives it up with nothing deleted.
TEST_F(ViewTrashTest, EmptyingAFolderNeverListedWhileTheServiceIsSlowIsGivenUpBySignal) {
  test_.service().put("held", {kRoot, "held", true, "", 1});
  test_.service().put("held-in", {"held", "in.txt", false, "in", 1});
  const int made = failure(::mkdir((trash_ / "expunged").c_str(), 0700));
  ASSERT_TRUE(made == 0 || made == EEXIST) << std::strerror(made);
  ASSERT_EQ(failure(::rename((mount_ / "held").c_str(), (trash_ / "files" / "held").c_str())), 0);
  const std::filesystem::path trashed = trash_ / "files" / "held";
  const std::filesystem::path expunged = trash_ / "expunged" / "held";
  const auto listings = [&] { return std::ranges::count(test_.service().log(), std::string("enumerate held")); };

  test_.service().hold(ScriptedService::Request::enumerate, true);
  const struct Release {  // also when a check fails
    ScriptedService& service;
    ~Release() { service.hold(ScriptedService::Request::enumerate, false); }
  } release{test_.service()};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction handled {};
    handled.sa_handler = [](int) {};
    sigemptyset(&handled.sa_mask);
    ::sigaction(SIGUSR2, &handled, nullptr);  // no SA_RESTART: the rename fails instead of starting again
    ::_exit(failure(::rename(trashed.c_str(), expunged.c_str())));
  }
  const bool waiting = testing::waitFor([&] { return listings() == 1; });
  ::kill(child, waiting ? SIGUSR2 : SIGKILL);
  ASSERT_TRUE(waiting);
  int status = 0;
  const bool ended = testing::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    test_.service().hold(ScriptedService::Request::enumerate, false);  // lets it end, to be reaped
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the deletion outlived the signal while the service held its listing";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EINTR);
  EXPECT_EQ(namesIn(trash_ / "files"), std::vector<std::string>{"held"});
  send();
  EXPECT_TRUE(test_.service().entry("held-in"));

  // Asked again once the service answers, it deletes the folder and what it holds.
  test_.service().hold(ScriptedService::Request::enumerate, false);
  ASSERT_EQ(failure(::rename(trashed.c_str(), expunged.c_str())), 0);
  send();
  EXPECT_FALSE(test_.service().entry("held"));
  EXPECT_FALSE(test_.service().entry("held-in"));
}

// GIO empties the trash by renaming each item into "expunged" (made first,
// its failure ignored) and removing the record; deleting in "files" deletes too.
TEST_F(ViewTrashTest, EmptyingTheTrashDeletesTheItemsOnTheService) {
  test_.service().put("folder", {kRoot, "folder", true, "", 1});
  test_.service().put("inner", {"folder", "inner.txt", false, "in", 1});
  trashAsAFileManager("research/t2/same.txt", "same.txt");
  trashAsAFileManager("research/t3/same.txt", "same.2.txt");
  trashAsAFileManager("folder", "folder");

  const int made = failure(::mkdir((trash_ / "expunged").c_str(), 0700));
  EXPECT_TRUE(made == 0 || made == EEXIST) << std::strerror(made);
  for (const std::string name : {"same.txt", "folder"}) {
    const std::filesystem::path expunged = trash_ / "expunged" / ("0-" + name);
    ASSERT_EQ(failure(::rename((trash_ / "files" / name).c_str(), expunged.c_str())), 0) << name;
    const int removed = failure(::unlink((trash_ / "info" / (name + ".trashinfo")).c_str()));
    EXPECT_TRUE(removed == 0 || removed == ENOENT) << std::strerror(removed);
  }
  send();
  EXPECT_FALSE(test_.service().entry("first"));
  EXPECT_FALSE(test_.service().entry("folder"));
  EXPECT_FALSE(test_.service().entry("inner"));
  EXPECT_TRUE(namesIn(trash_ / "expunged").empty());

  // Deleted in "files" (rm in a terminal, a file manager's Delete): gone too, record and all.
  ASSERT_EQ(failure(::unlink((trash_ / "files" / "same.2.txt").c_str())), 0);
  send();
  EXPECT_FALSE(test_.service().entry("second"));
  EXPECT_TRUE(namesIn(trash_ / "files").empty());
  EXPECT_TRUE(namesIn(trash_ / "info").empty());
  // Nothing else can be made there.
  EXPECT_EQ(failure(::mkdir((trash_ / "expunged" / "x").c_str(), 0700)), EPERM);
  EXPECT_EQ(failure(::rename((mount_ / "research").c_str(), (trash_ / "expunged" / "r").c_str())), EXDEV);
}

TEST_F(ViewTrashTest, LongNamesAndTheTrashFoldersOwnNameStayReachable) {
  const std::string longName = std::string(240, 'l') + ".txt";
  test_.service().put("long", {kTrash, longName, false, "long", 1});
  test_.service().put("clash", {kRoot, trash::folderName(), true, "", 1});
  test_.service().put("under", {"clash", "under.txt", false, "under", 1});
  test_.syncAll(ItemIdentifier::trashContainer(), "work");

  // The record of a long name is shortened, and every record stays readable.
  const std::vector<std::string> records = namesIn(trash_ / "info");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_LE(records[0].size(), 255u);
  EXPECT_EQ(records[0], trashInfoName(longName));
  EXPECT_TRUE(records[0].ends_with(".trashinfo"));
  EXPECT_NE(readFile(trash_ / "info" / records[0]).find("Path=" + std::string(240, 'l')), std::string::npos);
  EXPECT_NE(trashInfoName(std::string(240, 'l') + ".txu"), records[0]);
  EXPECT_EQ(readFile(trash_ / "files" / longName), "long");

  // An item named like the trash folder is listed once, under another name.
  const std::vector<std::string> top = namesIn(mount_);
  EXPECT_EQ(std::ranges::count(top, trash::folderName()), 1);
  EXPECT_EQ(std::ranges::count(top, trash::folderName() + " (2)"), 1);
  EXPECT_EQ(readFile(mount_ / (trash::folderName() + " (2)") / "under.txt"), "under");
  EXPECT_EQ(namesIn(trash_), (std::vector<std::string>{"expunged", "files", "info"}));
}

}  // namespace
}  // namespace vantrel::host
