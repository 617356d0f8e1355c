// Editors' saves through a real mount: each save's exact calls, and what the
// service holds afterwards (whether the file is still the same item, with its
// shares, links and history, and that no stray item is left).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/fuse/domain_view.h"
#include "host/fuse/mount_test_support.h"
#include "host/test_host.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using testing::fileContents;
using testing::fuseAvailable;
const std::string kRoot = ItemIdentifier::rootContainer().rawValue();
const std::string kOriginal = "plan";  // the service's identifier of plan.txt
const std::string kBefore = "one\ntwo\n";
const std::string kSaved = "one\ntwo\nthree\n";

// Fails the test, saying which call and why, when a call failed.
void check(int result, const std::string& call) { EXPECT_EQ(result, 0) << call << ": " << std::strerror(errno); }

// A file created (it must not exist), written, synced and closed, as an editor writes its new file.
void writeNew(const std::filesystem::path& file, const std::string& contents, bool exclusive = true) {
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | (exclusive ? O_EXCL : 0), 0644);
  ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
  EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  check(::fsync(fd), "fsync " + file.string());
  check(::close(fd), "close " + file.string());
}

void move(const std::filesystem::path& from, const std::filesystem::path& to) {
  check(::rename(from.c_str(), to.c_str()), "rename " + from.string());
}
void unlinkFile(const std::filesystem::path& file) { check(::unlink(file.c_str()), "unlink " + file.string()); }

class ViewSavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
    test_.service().put(kOriginal, {kRoot, "plan.txt", false, kBefore, 1});
    test_.addDomain("work", "Work");
    view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  }
  void TearDown() override { view_.reset(); }

  DomainHost& domain() { return test_.domain("work"); }
  // What the view recorded goes to the service (the daemon's loop does this in the background).
  void send() { domain().sendPendingChanges({}); }

  // The files at the service's root: name -> (identifier, contents).
  std::map<std::string, std::pair<std::string, std::string>> serviceFiles() {
    std::map<std::string, std::pair<std::string, std::string>> files;
    for (const auto& [identifier, entry] : test_.service().entries()) {
      if (entry.parent == kRoot && !entry.isFolder) files[entry.name] = {identifier, entry.contents};
    }
    return files;
  }
  bool anythingPreserved() {
    const std::filesystem::path preserved = domain().replica().folder() / "preserved";
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(preserved, error)) {
      if (entry.is_regular_file()) return true;
    }
    return false;
  }

  TestHost test_;
  std::filesystem::path mount_ = test_.folder() / "mnt";
  std::unique_ptr<DomainView> view_;
};

// One save: its calls on the mount (with `send` where the daemon may have
// sent what came before), and the files the service holds afterwards.
struct Save {
  const char* name;
  std::function<void(const std::filesystem::path& mount, const std::function<void()>& send)> calls;
  struct File {
    std::string name;
    std::string contents;
    bool original;  // the original item (else any other)
  };
  std::vector<File> expected;
};

void PrintTo(const Save& save, std::ostream* out) { *out << save.name; }

class ViewSaveTest : public ViewSavesTest, public ::testing::WithParamInterface<Save> {};

TEST_P(ViewSaveTest, LeavesTheServiceWithTheExpectedItems) {
  const Save& save = GetParam();
  save.calls(mount_, [this] { send(); });
  send();
  send();  // a removal that waited for its creation's answer
  const auto files = serviceFiles();
  std::vector<std::string> names;
  for (const auto& [name, file] : files) names.push_back(name);
  std::vector<std::string> expectedNames;
  for (const Save::File& file : save.expected) expectedNames.push_back(file.name);
  std::ranges::sort(expectedNames);
  EXPECT_EQ(names, expectedNames);  // nothing stray, nothing missing
  for (const Save::File& file : save.expected) {
    if (!files.contains(file.name)) continue;
    const auto& [identifier, contents] = files.at(file.name);
    EXPECT_EQ(contents, file.contents) << file.name;
    EXPECT_EQ(identifier == kOriginal, file.original) << file.name << " is " << identifier;
    EXPECT_EQ(fileContents(mount_ / file.name), file.contents) << file.name;
  }
  EXPECT_FALSE(anythingPreserved());
}

const auto plan = [](const std::filesystem::path& mount) { return mount / "plan.txt"; };

// vim's save without a vimrc: the file renamed to its backup, a new one written, the backup removed.
void vimSave(const std::filesystem::path& mount, const std::function<void()>& sendNow) {
  move(plan(mount), mount / "plan.txt~");
  sendNow();
  writeNew(plan(mount), kSaved, false);  // O_CREAT without O_EXCL, as vim opens it
  sendNow();
  unlinkFile(mount / "plan.txt~");
}
const auto nothing = [] {};

INSTANTIATE_TEST_SUITE_P(
    EditorsAndUsers, ViewSaveTest,
    ::testing::Values(
        Save{"VimRenamesWritesAndRemovesTheBackup",
             [](const auto& mount, const auto&) { vimSave(mount, nothing); },
             {{"plan.txt", kSaved, true}}},
        Save{"VimWithItsSwapFileAndItsProbeOfTheFolder",
             [](const auto& mount, const auto& send) {
               writeNew(mount / ".plan.txt.swp", "b0VIM swap");
               writeNew(mount / "4913", "");  // whether new files can be made here
               unlinkFile(mount / "4913");
               vimSave(mount, nothing);
               send();
               unlinkFile(mount / ".plan.txt.swp");
             },
             {{"plan.txt", kSaved, true}}},
        Save{"VimSavesTwice",
             [](const auto& mount, const auto& send) {
               vimSave(mount, nothing);
               send();
               vimSave(mount, send);
             },
             {{"plan.txt", kSaved, true}}},
        Save{"GeditWritesATemporaryAndRenamesItOverTheFile",
             [](const auto& mount, const auto&) {
               writeNew(mount / ".goutputstream-K2J7QX", kSaved);
               move(mount / ".goutputstream-K2J7QX", plan(mount));
             },
             {{"plan.txt", kSaved, true}}},
        Save{"AnOfficeSuiteLocksTheFileBesideIt",
             [](const auto& mount, const auto& send) {
               writeNew(mount / ".~lock.plan.txt#", ",user,host,17.12.2026 10:00,file:///;");
               send();
               std::ofstream(plan(mount), std::ios::binary | std::ios::trunc) << kSaved;
               unlinkFile(mount / ".~lock.plan.txt#");
             },
             {{"plan.txt", kSaved, true}}},
        Save{"AUserMovesTheFileAsideWritesANewOneAndRemovesTheOld",
             [](const auto& mount, const auto&) {
               move(plan(mount), mount / "plan.txt.old");
               std::ofstream(plan(mount), std::ios::binary) << kSaved;
               unlinkFile(mount / "plan.txt.old");
             },
             {{"plan.txt", kSaved, true}}},
        Save{"AUserRenamesTheFileAndWritesANewOneKeepingBoth",
             [](const auto& mount, const auto&) {
               move(plan(mount), mount / "b.txt");
               std::ofstream(plan(mount), std::ios::binary) << kSaved;
             },
             {{"b.txt", kBefore, true}, {"plan.txt", kSaved, false}}},
        Save{"AFileMovedIntoThePlaceIsNoSave",
             [](const auto& mount, const auto& send) {
               writeNew(mount / "other.txt", kSaved);
               send();
               move(plan(mount), mount / "plan.txt~");
               move(mount / "other.txt", plan(mount));
               unlinkFile(mount / "plan.txt~");
             },
             {{"plan.txt", kSaved, false}}},
        Save{"ANewFileThatLeftThePlaceIsNoSave",
             [](const auto& mount, const auto&) {
               move(plan(mount), mount / "plan.txt~");
               writeNew(plan(mount), "first");
               move(plan(mount), mount / "first.txt");
               writeNew(mount / "other.txt", kSaved);
               move(mount / "other.txt", plan(mount));
               unlinkFile(mount / "plan.txt~");
             },
             {{"first.txt", "first", false}, {"plan.txt", kSaved, false}}},
        Save{"ABackupChangedSinceItsRenameIsNoSave",
             [](const auto& mount, const auto&) {
               move(plan(mount), mount / "plan.txt~");
               std::ofstream(mount / "plan.txt~", std::ios::binary | std::ios::app) << "more";
               writeNew(plan(mount), kSaved);
               unlinkFile(mount / "plan.txt~");
             },
             {{"plan.txt", kSaved, false}}},
        Save{"ABackupInAnotherFolderIsNoSave",
             [](const auto& mount, const auto&) {
               check(::mkdir((mount / "Backups").c_str(), 0755), "mkdir");
               move(plan(mount), mount / "Backups" / "plan.txt");
               writeNew(plan(mount), kSaved);
               unlinkFile(mount / "Backups" / "plan.txt");
             },
             {{"plan.txt", kSaved, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewSavesTest, ANewFileOnTheServiceAlreadyIsRemovedThereBeforeTheOriginalTakesItsNameBack) {
  std::string written;
  vimSave(mount_, [&] {
    send();
    if (const auto files = serviceFiles(); files.contains("plan.txt")) written = files.at("plan.txt").first;
  });
  ASSERT_NE(written, kOriginal);  // the new file was sent as an item of its own
  send();
  send();
  const std::vector<std::string> log = test_.service().log();
  const auto removal = std::ranges::find(log, "delete " + written);
  const auto renamedBack = std::ranges::find(log.rbegin(), log.rend(), "modify " + kOriginal);
  ASSERT_NE(removal, log.end());
  ASSERT_NE(renamedBack, log.rend());
  // The name was free on the service when the original took it back.
  EXPECT_LT(std::distance(log.begin(), removal), std::distance(renamedBack, log.rend()) - 1);
  EXPECT_FALSE(test_.service().entry(written));
  EXPECT_EQ(serviceFiles(), (std::map<std::string, std::pair<std::string, std::string>>{
                                {"plan.txt", {kOriginal, kSaved}}}));
}

TEST_F(ViewSavesTest, TheKeptItemShowsTheNewFilesTimeAndModeAndWhatIsWrittenLaterThroughItsOpenHandle) {
  move(plan(mount_), mount_ / "plan.txt~");
  // Still open when the backup goes (vim closes first, but the kernel's
  // release of the file may come later): its draft must follow the item.
  const int fd = ::open(plan(mount_).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "one\n", 4), 4);
  check(::fsync(fd), "fsync");
  check(::fchmod(fd, 0755), "fchmod");
  unlinkFile(mount_ / "plan.txt~");
  ASSERT_EQ(::write(fd, "two\nthree\n", 10), 10);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 250}};
  check(::close(fd), "close");
  check(::utimensat(AT_FDCWD, plan(mount_).c_str(), times, 0), "utimensat");
  send();
  send();

  const auto files = serviceFiles();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(files.contains("plan.txt"));
  EXPECT_EQ(files.at("plan.txt").first, kOriginal);
  EXPECT_EQ(files.at("plan.txt").second, kSaved);
  struct stat status {};
  ASSERT_EQ(::stat(plan(mount_).c_str(), &status), 0) << std::strerror(errno);
  EXPECT_EQ(status.st_size, static_cast<off_t>(kSaved.size()));
  EXPECT_NE(status.st_mode & 0111, 0u);
  EXPECT_EQ(status.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 250);
  EXPECT_FALSE(anythingPreserved());
}

TEST_F(ViewSavesTest, VimItselfKeepsTheItem) {
  if (::system("command -v vim >/dev/null 2>&1") != 0) GTEST_SKIP() << "vim is not installed";
  // vim skips its backup for files below the temporary folder, where the
  // test's mount is: without that exception it saves as anywhere else.
  const pid_t vim = testing::startProgram({"vim", "-u", "NONE", "-i", "NONE", "-N", "-E", "-s", "-c", "set backupskip=",
                                           "-c", "normal Gothree", "-c", "wq", plan(mount_).string()});
  ASSERT_EQ(testing::exitStatus(vim), 0);
  EXPECT_EQ(fileContents(plan(mount_)), kSaved);
  send();
  send();
  const auto files = serviceFiles();
  ASSERT_EQ(files.size(), 1u) << "vim left another file on the service";
  ASSERT_TRUE(files.contains("plan.txt"));
  EXPECT_EQ(files.at("plan.txt").first, kOriginal);
  EXPECT_EQ(files.at("plan.txt").second, kSaved);
  // Its swap file, its probe of the folder and the new file were gone before anything was sent: none ever was.
  for (const std::string& line : test_.service().log()) EXPECT_FALSE(line.starts_with("create ")) << line;
  EXPECT_FALSE(anythingPreserved());
}

}  // namespace
}  // namespace vantrel::host
