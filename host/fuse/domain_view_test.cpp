// A domain mounted for real (FUSE), driven with ordinary file calls.
#include "host/fuse/domain_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "host/test_host.h"
#include "platform/base/child_program_test_support.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using Request = scripted::ScriptedService::Request;
const std::string kRoot = ItemIdentifier::rootContainer().rawValue();

bool fuseAvailable() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& file, const std::string& contents) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

struct stat statOf(const std::filesystem::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file << ": " << std::strerror(errno);
  return status;
}

// Polls `done` until it holds; false after a minute (a guard against a hang).
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The errno of a failed call, 0 when it succeeded.
int failure(int result) { return result == 0 ? 0 : errno; }

class DomainViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
    auto& service = test_.service();
    service.put("docs", {kRoot, "Docs", true, "", 1});
    service.put("a", {"docs", "a.txt", false, "hello", 1});
    service.put("top", {kRoot, "top.txt", false, "top level", 1});
    test_.addDomain("work", "Work");
    view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  }
  void TearDown() override { view_.reset(); }

  DomainHost& domain() { return test_.domain("work"); }
  // What the view recorded goes to the service (the daemon's loop does this in the background).
  void send() { domain().sendPendingChanges({}); }
  std::optional<scripted::ScriptedService::Entry> named(const std::string& name) {
    for (const auto& [identifier, entry] : test_.service().entries()) {
      if (entry.name == name) return entry;
    }
    return std::nullopt;
  }

  TestHost test_;
  std::filesystem::path mount_ = test_.folder() / "mnt";
  std::unique_ptr<DomainView> view_;
};

TEST_F(DomainViewTest, ListsFromTheReplicaAndFetchesOnOpen) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mount_)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{".Trash-" + std::to_string(::getuid()), "Docs", "top.txt"}));

  // A folder never listed is enumerated when first looked into.
  const struct stat before = statOf(mount_ / "Docs" / "a.txt");
  EXPECT_TRUE(S_ISREG(before.st_mode));
  EXPECT_EQ(before.st_size, 5);
  EXPECT_EQ(before.st_blocks, 0);  // nothing downloaded: du counts nothing
  EXPECT_TRUE(S_ISDIR(statOf(mount_ / "Docs").st_mode));
  EXPECT_EQ(failure(::access((mount_ / "missing.txt").c_str(), F_OK)), ENOENT);

  EXPECT_EQ(readFile(mount_ / "Docs" / "a.txt"), "hello");
  EXPECT_EQ(domain().replica().item(ItemIdentifier("a"))->content, ContentState::materialized);
  EXPECT_GT(statOf(mount_ / "Docs" / "a.txt").st_blocks, 0);
  EXPECT_EQ(readFile(mount_ / "Docs" / "a.txt"), "hello");
  EXPECT_EQ(std::ranges::count(test_.service().log(), std::string("fetch a")), 1);

  // Evicted, it is dataless again and fetched at the next open.
  domain().evict(ItemIdentifier("a"));
  EXPECT_EQ(statOf(mount_ / "Docs" / "a.txt").st_blocks, 0);
  EXPECT_EQ(readFile(mount_ / "Docs" / "a.txt"), "hello");
  EXPECT_EQ(std::ranges::count(test_.service().log(), std::string("fetch a")), 2);
}

TEST_F(DomainViewTest, AFileEditedOnTheServiceWhileOpenReadsTheNewContentsWhenOpenedAgain) {
  EXPECT_EQ(readFile(mount_ / "top.txt"), "top level");
  const int fd = ::open((mount_ / "top.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  test_.service().put("top", {kRoot, "top.txt", false, "edited on the service", 1});
  test_.syncAll(ItemIdentifier::workingSet(), "work");
  domain().fetchWanted({});
  char buffer[64] = {};
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::pread(fd, buffer, sizeof buffer, 0))), "top level");
  ::close(fd);
  EXPECT_EQ(readFile(mount_ / "top.txt"), "edited on the service");
  EXPECT_EQ(statOf(mount_ / "top.txt").st_size, 21);
}

TEST_F(DomainViewTest, AnOfflineOpenOfADatalessFileFailsAsNotConnected) {
  test_.service().failNext(Request::fetch, std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)));
  const int fd = ::open((mount_ / "top.txt").c_str(), O_RDONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(readFile(mount_ / "top.txt"), "top level");  // once back
}

TEST_F(DomainViewTest, WritesFoldersRenamesAndRemovalsReachTheService) {
  writeFile(mount_ / "new.txt", "fresh");
  EXPECT_FALSE(named("new.txt"));  // recorded at close, sent after
  EXPECT_EQ(readFile(mount_ / "new.txt"), "fresh");
  send();
  ASSERT_TRUE(named("new.txt"));
  EXPECT_EQ(named("new.txt")->contents, "fresh");
  EXPECT_EQ(named("new.txt")->parent, kRoot);
  EXPECT_EQ(readFile(mount_ / "new.txt"), "fresh");

  writeFile(mount_ / "top.txt", "rewritten");
  send();
  EXPECT_EQ(test_.service().entry("top")->contents, "rewritten");
  EXPECT_EQ(readFile(mount_ / "top.txt"), "rewritten");
  {
    std::ofstream append(mount_ / "top.txt", std::ios::binary | std::ios::app);
    append << "+";
  }
  send();
  EXPECT_EQ(test_.service().entry("top")->contents, "rewritten+");

  ASSERT_EQ(failure(::mkdir((mount_ / "Projects").c_str(), 0755)), 0);
  EXPECT_EQ(failure(::mkdir((mount_ / "Projects").c_str(), 0755)), EEXIST);  // before it was sent too
  send();
  ASSERT_TRUE(named("Projects"));
  EXPECT_TRUE(named("Projects")->isFolder);
  EXPECT_EQ(failure(::mkdir((mount_ / "Projects").c_str(), 0755)), EEXIST);

  // Renaming is a move with a new name, in the same folder or another.
  ASSERT_EQ(failure(::rename((mount_ / "top.txt").c_str(), (mount_ / "Docs" / "moved.txt").c_str())), 0);
  send();
  EXPECT_EQ(test_.service().entry("top")->name, "moved.txt");
  EXPECT_EQ(test_.service().entry("top")->parent, "docs");
  EXPECT_EQ(readFile(mount_ / "Docs" / "moved.txt"), "rewritten+");

  EXPECT_EQ(failure(::rmdir((mount_ / "Docs").c_str())), ENOTEMPTY);
  ASSERT_EQ(failure(::unlink((mount_ / "Docs" / "moved.txt").c_str())), 0);
  EXPECT_EQ(failure(::access((mount_ / "Docs" / "moved.txt").c_str(), F_OK)), ENOENT);
  ASSERT_EQ(failure(::rmdir((mount_ / "Projects").c_str())), 0);
  send();
  EXPECT_FALSE(test_.service().entry("top"));
  EXPECT_FALSE(named("Projects"));
}

TEST_F(DomainViewTest, TheTrashContainerIsTheMountsFreedesktopTrash) {
  const std::filesystem::path trash = mount_ / (".Trash-" + std::to_string(::getuid()));
  EXPECT_TRUE(S_ISDIR(statOf(trash / "files").st_mode));
  EXPECT_EQ(statOf(trash).st_mode & 0777, 0700u);
  EXPECT_EQ(failure(::mkdir(trash.c_str(), 0700)), EEXIST);

  // A file manager writes the record, then moves the file into "files".
  const std::string record = "[Trash Info]\nPath=top.txt\nDeletionDate=2026-01-02T03:04:05\n";
  const int fd = ::open((trash / "info" / "top.txt.trashinfo").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ::close(fd);
  ASSERT_EQ(failure(::rename((mount_ / "top.txt").c_str(), (trash / "files" / "top.txt").c_str())), 0);
  send();
  EXPECT_EQ(test_.service().entry("top")->parent, ItemIdentifier::trashContainer().rawValue());
  EXPECT_EQ(readFile(trash / "files" / "top.txt"), "top level");
  EXPECT_EQ(readFile(trash / "info" / "top.txt.trashinfo"), record);
  EXPECT_EQ(failure(::access((mount_ / "top.txt").c_str(), F_OK)), ENOENT);

  // Restoring moves it back out; the record goes with it.
  ASSERT_EQ(failure(::rename((trash / "files" / "top.txt").c_str(), (mount_ / "top.txt").c_str())), 0);
  EXPECT_EQ(failure(::unlink((trash / "info" / "top.txt.trashinfo").c_str())), ENOENT);
  send();
  EXPECT_EQ(test_.service().entry("top")->parent, kRoot);
  EXPECT_EQ(readFile(mount_ / "top.txt"), "top level");

  // An item trashed on the service gets a record, so file managers list it.
  test_.service().put("gone", {ItemIdentifier::trashContainer().rawValue(), "gone.txt", false, "old", 1});
  test_.syncAll(ItemIdentifier::trashContainer(), "work");
  EXPECT_NE(readFile(trash / "info" / "gone.txt.trashinfo").find("Path=gone.txt\n"), std::string::npos);
  EXPECT_EQ(readFile(trash / "files" / "gone.txt"), "old");
}

TEST_F(DomainViewTest, AnOpenWaitingForItsContentsShowsItsFetchWithTheExpectedSize) {
  test_.service().hold(Request::fetch, true);
  auto opened = std::async(std::launch::async, [&] { return readFile(mount_ / "top.txt"); });
  struct Release {  // before the open is waited for, also when a check fails
    TestHost& test;
    ~Release() { test.service().hold(Request::fetch, false); }
  } release{test_};
  std::vector<DomainHost::Transfer> seen;
  ASSERT_TRUE(eventually([&] { return !(seen = domain().transfers()).empty(); }));
  EXPECT_EQ(seen[0].item, ItemIdentifier("top"));
  EXPECT_EQ(seen[0].completed, 0);
  EXPECT_EQ(seen[0].total, 9);  // the item's size, though the request counts a single unit
  test_.service().hold(Request::fetch, false);
  EXPECT_EQ(opened.get(), "top level");
  EXPECT_TRUE(domain().transfers().empty());
}

TEST_F(DomainViewTest, AFileCreatedOfflineIsTheCreatedItemOnceTheServiceAnswers) {
  test_.service().failNext(Request::create, std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)));
  const std::filesystem::path file = mount_ / "offline.txt";
  const int first = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(first, 0) << std::strerror(errno);
  ASSERT_EQ(::write(first, "one", 3), 3);
  const int second = ::open(file.c_str(), O_WRONLY);  // keeps the file open past the first close
  ASSERT_GE(second, 0) << std::strerror(errno);
  ASSERT_EQ(::close(first), 0);
  send();
  EXPECT_FALSE(named("offline.txt"));

  // Back online, the creation goes; its answer names the item from then on.
  domain().signal(ItemIdentifier::workingSet());
  domain().sendPendingChanges({});
  ASSERT_TRUE(named("offline.txt"));
  const auto created = domain().replica().resolve({"offline.txt"});
  ASSERT_TRUE(created);
  EXPECT_TRUE(test_.service().entry(created->rawValue()));

  ASSERT_EQ(::pwrite(second, "two", 3, 3), 3);
  ASSERT_EQ(::close(second), 0);
  send();
  EXPECT_EQ(named("offline.txt")->contents, "onetwo");
  EXPECT_EQ(std::ranges::count_if(test_.service().entries(), [](const auto& entry) { return entry.second.name == "offline.txt"; }), 1);
  EXPECT_EQ(readFile(file), "onetwo");
}

// close() sends the file and returns; the release of its last handle comes
// after, while the next open of the same file may already run. Two writers
// append to one file, each opening and closing it for every line.
TEST_F(DomainViewTest, AFileReopenedAsItsLastHandleIsReleasedLosesNothingAndIsSentOncePerClose) {
  constexpr int kLines = 150;
  const std::filesystem::path file = mount_ / "top.txt";
  ASSERT_EQ(readFile(file), "top level");
  const auto appendLines = [&](char writer) {
    for (int n = 0; n < kLines; ++n) {
      const std::string line = std::string(1, writer) + std::to_string(n) + "\n";
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) return "open of " + line + ": " + std::strerror(errno);
      const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      if (::close(fd) != 0 || !written) return "write of " + line + ": " + std::strerror(errno);
    }
    return std::string();
  };
  auto first = std::async(std::launch::async, appendLines, 'a');
  auto second = std::async(std::launch::async, appendLines, 'b');
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  send();

  const std::string sent = test_.service().entry("top")->contents;
  EXPECT_EQ(readFile(file), sent);
  std::size_t expectedSize = std::string("top level").size();
  for (const char writer : {'a', 'b'}) {
    for (int n = 0; n < kLines; ++n) {
      const std::string line = std::string(1, writer) + std::to_string(n) + "\n";
      expectedSize += line.size();
      EXPECT_NE(sent.find(line), std::string::npos) << "lost " << line;
    }
  }
  EXPECT_EQ(sent.size(), expectedSize);  // every line once
  EXPECT_LE(std::ranges::count(test_.service().log(), std::string("modify top")), 2 * kLines);
}

// The files this process holds open whose path starts with `prefix`.
std::vector<std::string> openFilesUnder(const std::string& prefix) {
  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(prefix)) open.push_back(target);
  }
  return open;
}

TEST_F(DomainViewTest, AnUnmountClosesTheFilesWhoseReleaseNeverCame) {
  // Files and folders still open at the unmount are never released: the
  // kernel drops the mount's connection instead, as it does for those closed
  // just before. The unmount neither waits for them nor loses a draft.
  DIR* const listing = ::opendir(mount_.c_str());
  ASSERT_NE(listing, nullptr);
  ASSERT_NE(::readdir(listing), nullptr);
  const int reading = ::open((mount_ / "top.txt").c_str(), O_RDONLY);
  ASSERT_GE(reading, 0);
  const int writing = ::open((mount_ / "new.txt").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(writing, 0);
  ASSERT_EQ(::write(writing, "draft", 5), 5);
  const std::string contents = domain().fetch(ItemIdentifier("top"), nullptr, {}).string();
  const std::string drafts = domain().replica().temporaryDirectory().string();
  EXPECT_EQ(openFilesUnder(contents).size(), 1u);
  EXPECT_EQ(openFilesUnder(drafts).size(), 1u);

  view_->unmount();
  EXPECT_EQ(openFilesUnder(contents), std::vector<std::string>{});
  EXPECT_EQ(openFilesUnder(drafts), std::vector<std::string>{});
  send();
  EXPECT_EQ(named("new.txt").value_or(scripted::ScriptedService::Entry{}).contents, "draft");  // sent, not lost
  ::close(reading);
  ::close(writing);
  ::closedir(listing);
}


// The files below `folder` with their contents, by path relative to it.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file()) found[entry.path().lexically_relative(folder).string()] = readFile(entry.path());
  }
  return found;
}

// The contents of every preserved copy, by its path below its preserved folder.
std::map<std::string, std::string> preservedFiles(const std::filesystem::path& root) {
  std::map<std::string, std::string> found;
  std::error_code error;
  for (const auto& folder : std::filesystem::directory_iterator(root, error)) found.merge(filesBelow(folder.path()));
  return found;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

TEST_F(DomainViewTest, FsyncAndCloseReturnOnlyOnceTheDraftAndItsChangeAreRecordedLocally) {
  const int fd = ::open((mount_ / "Docs" / "new.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "synced", 6), 6);
  ASSERT_EQ(failure(::fsync(fd)), 0);
  // Recorded in the replica before fsync returned, and not sent by it.
  const auto recorded = domain().replica().itemAt({"Docs", "new.txt"});
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->pending, PendingChange::create);
  EXPECT_EQ(readFile(domain().replica().contentPath(*recorded)), "synced");
  EXPECT_FALSE(named("new.txt"));

  ASSERT_EQ(::write(fd, "+more", 5), 5);
  ASSERT_EQ(failure(::close(fd)), 0);
  EXPECT_EQ(readFile(domain().replica().contentPath(*domain().replica().itemAtRow(recorded->row))), "synced+more");
  send();
  EXPECT_EQ(named("new.txt").value_or(scripted::ScriptedService::Entry{}).contents, "synced+more");
  EXPECT_EQ(std::ranges::count(test_.service().log(), std::string("create ") + recorded->properties.identifier.rawValue()), 1);

  // The free space is that of the disk holding the drafts, and names have the usual limit.
  struct statvfs shown {};
  struct statvfs drafts {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &shown), 0);
  ASSERT_EQ(::statvfs(domain().replica().temporaryDirectory().c_str(), &drafts), 0);
  EXPECT_EQ(shown.f_blocks * shown.f_frsize, drafts.f_blocks * drafts.f_frsize);
  EXPECT_EQ(shown.f_namemax, 255u);
}

// The other program of AProgramsDatabaseInTheFolderTakesEveryTransaction: runs
// the job's statements on the job's database file. A program of its own, as
// the database library's locks are the process's: this one serves the mount
// with the same library, and would wait for itself.
TEST(DatabaseProgram, DISABLED_RunsItsStatements) {
  const vantrel::testing::ChildJob job = vantrel::testing::childJob();
  sqlite3* database = nullptr;
  int result = sqlite3_open(job.at("file").c_str(), &database);
  char* error = nullptr;
  std::string first;  // the first value of the first row
  const auto keepFirst = [](void* into, int columns, char** values, char**) {
    auto& text = *static_cast<std::string*>(into);
    if (text.empty() && columns > 0 && values[0] != nullptr) text = values[0];
    return 0;
  };
  if (result == SQLITE_OK) result = sqlite3_exec(database, job.at("sql").c_str(), keepFirst, &first, &error);
  EXPECT_EQ(result, SQLITE_OK) << (error != nullptr ? error : sqlite3_errmsg(database));
  if (job.contains("expect")) {
    EXPECT_EQ(first, job.at("expect"));
  }
  sqlite3_free(error);
  sqlite3_close(database);
}

// A program's database in the folder (rollback journal, as most programs
// keep them): its file's number must not change while it is open, or the
// database takes itself for moved away and refuses every later write.
TEST_F(DomainViewTest, AProgramsDatabaseInTheFolderTakesEveryTransaction) {
  const std::filesystem::path file = mount_ / "Docs" / "app.db";
  // The other program's exit code: 0 when the statements ran (and their first value is `expected`).
  const auto run = [&](const std::string& sql, const std::string& expected = "") {
    vantrel::testing::ChildJob job{{"file", file.string()}, {"sql", sql}};
    if (!expected.empty()) job.emplace("expect", expected);
    return vantrel::testing::exitCodeOf(
        vantrel::testing::startChildTest("DatabaseProgram.DISABLED_RunsItsStatements", job));
  };
  // The first transaction records the new file; the next ones write it as recorded.
  EXPECT_EQ(run("CREATE TABLE notes(text); INSERT INTO notes VALUES ('one'); INSERT INTO notes VALUES ('two');"), 0);
  send();
  EXPECT_EQ(run("INSERT INTO notes VALUES ('three');"), 0);
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat opened {};
  ASSERT_EQ(failure(::fstat(fd, &opened)), 0);
  send();
  struct stat named {};
  ASSERT_EQ(failure(::stat(file.c_str(), &named)), 0);
  EXPECT_EQ(named.st_ino, opened.st_ino);
  ASSERT_EQ(failure(::close(fd)), 0);
  ASSERT_TRUE(this->named("app.db"));
  EXPECT_EQ(this->named("app.db")->contents, readFile(file));
  EXPECT_EQ(run("PRAGMA integrity_check;", "ok"), 0);
  EXPECT_EQ(run("SELECT group_concat(text, ' ') FROM notes;", "one two three"), 0);
}

TEST_F(DomainViewTest, AChangeTheServiceRefusesIsKeptInThePreservedFolderAndSentAgainOnlyAfterABackOff) {
  ASSERT_EQ(failure(::mkdir((mount_ / "Docs" / "Inner").c_str(), 0755)), 0);
  send();
  for (int refusal = 0; refusal < 2; ++refusal) {
    test_.service().failNext(Request::create, std::make_exception_ptr(fp::Error(fp::Error::cannotSynchronize)));
  }
  writeFile(mount_ / "Docs" / "Inner" / "kept.txt", "precious");
  send();
  EXPECT_FALSE(named("kept.txt"));
  // A copy where the user finds it, in the folders it was written in.
  const std::filesystem::path preserved = domain().replica().folder() / "preserved";
  // The background sender may be the one that met the refusal: its copy can
  // land just after this thread's pass returns.
  const std::map<std::string, std::string> kept{{"Docs/Inner/kept.txt", "precious"}};
  EXPECT_TRUE(eventually([&] { return preservedFiles(preserved) == kept; })) << preservedFiles(preserved).size();
  EXPECT_EQ(readFile(mount_ / "Docs" / "Inner" / "kept.txt"), "precious");

  const auto creates = [&] {
    return std::ranges::count_if(test_.service().log(), [](const std::string& line) { return line.starts_with("create"); });
  };
  const auto before = creates();
  send();
  send();
  EXPECT_EQ(creates(), before);  // not again at once
  test_.clock().advance(std::chrono::minutes(2));
  send();
  EXPECT_EQ(creates(), before + 1);  // refused a second time: a longer wait now
  test_.clock().advance(std::chrono::minutes(1));
  send();
  EXPECT_EQ(creates(), before + 1);
  test_.clock().advance(std::chrono::minutes(2));
  send();
  EXPECT_EQ(named("kept.txt").value_or(scripted::ScriptedService::Entry{}).contents, "precious");
  EXPECT_EQ(preservedFiles(preserved).size(), 1u);  // one copy, however often it was refused
}

TEST_F(DomainViewTest, AFolderHoldingANewFileStillOpenListsItAndCannotBeRemoved) {
  ASSERT_EQ(failure(::mkdir((mount_ / "Fresh").c_str(), 0755)), 0);
  send();
  const int fd = ::open((mount_ / "Fresh" / "open.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "still writing", 13), 13);
  EXPECT_EQ(namesIn(mount_ / "Fresh"), std::vector<std::string>{"open.txt"});
  EXPECT_EQ(failure(::rmdir((mount_ / "Fresh").c_str())), ENOTEMPTY);
  ASSERT_EQ(failure(::close(fd)), 0);
  EXPECT_EQ(failure(::rmdir((mount_ / "Fresh").c_str())), ENOTEMPTY);  // recorded, not sent yet
  send();
  ASSERT_TRUE(named("open.txt"));
  EXPECT_EQ(named("open.txt")->contents, "still writing");
  EXPECT_EQ(named("open.txt")->parent, domain().replica().resolve({"Fresh"})->rawValue());
}

// As on a local disk, a descriptor open for reading sees what another one
// writes (tail -f of a log another program appends to, a viewer of a file
// being saved), whether the file was a service's item or written here.
TEST_F(DomainViewTest, AReaderSeesWhatAnotherDescriptorOfTheFileWrites) {
  for (const char* name : {"a.txt", "log.txt"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path file = mount_ / "Docs" / name;
    if (std::string(name) == "log.txt") writeFile(file, "hello");
    const int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    char held[32] = {};
    ASSERT_EQ(::pread(reader, held, sizeof held, 0), 5);
    {
      std::ofstream appender(file, std::ios::app);
      appender << " world";
    }
    struct stat status {};
    ASSERT_EQ(failure(::fstat(reader, &status)), 0);
    EXPECT_EQ(status.st_size, 11);
    std::memset(held, 0, sizeof held);
    EXPECT_EQ(::pread(reader, held, sizeof held, 0), 11);
    EXPECT_EQ(std::string(held), "hello world");
    writeFile(file, "new");  // truncated and written again
    std::memset(held, 0, sizeof held);
    EXPECT_EQ(::pread(reader, held, sizeof held, 0), 3);
    EXPECT_EQ(std::string(held), "new");
    ASSERT_EQ(failure(::close(reader)), 0);
  }
  send();
  EXPECT_EQ(test_.service().entry("a")->contents, "new");
}

TEST_F(DomainViewTest, AFileUnlinkedWhileOpenStaysUsableAndNeverReachesTheService) {
  // A scratch file: created, unlinked, then written and read through its handle.
  const std::filesystem::path scratch = mount_ / "scratch.tmp";
  const int fd = ::open(scratch.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(failure(::unlink(scratch.c_str())), 0);
  EXPECT_EQ(failure(::access(scratch.c_str(), F_OK)), ENOENT);
  ASSERT_EQ(::pwrite(fd, "temporary", 9, 0), 9);
  ASSERT_EQ(failure(::ftruncate(fd, 4)), 0);
  // Asked and changed by node alone (the kernel names no handle): the file's own handle answers.
  ASSERT_EQ(failure(::fchmod(fd, 0755)), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(failure(::futimens(fd, times)), 0);
  struct stat scratchStatus {};
  EXPECT_EQ(failure(::fstat(fd, &scratchStatus)), 0);
  EXPECT_EQ(scratchStatus.st_size, 4);
  EXPECT_EQ(scratchStatus.st_mode & 0111, 0111u);
  EXPECT_EQ(scratchStatus.st_mtim.tv_sec, 1'000'000'000);
  char buffer[16] = {};
  EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer), "temp");
  ASSERT_EQ(failure(::close(fd)), 0);

  // A file opened for reading, then unlinked: its handle reads and stats what it held (cat of a
  // file another program removed meanwhile), whether its contents were still a draft or sent.
  for (const bool sent : {false, true}) {
    const std::filesystem::path file = mount_ / "Docs" / "read.txt";
    writeFile(file, "read me");
    if (sent) send();
    const int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    struct stat named {};
    ASSERT_EQ(failure(::fstat(reader, &named)), 0);
    ASSERT_EQ(failure(::unlink(file.c_str())), 0);
    char held[16] = {};
    EXPECT_EQ(::pread(reader, held, sizeof held, 0), 7) << "sent " << sent << ": " << std::strerror(errno);
    EXPECT_EQ(std::string(held), "read me");
    EXPECT_EQ(failure(::fchmod(reader, 0755)), 0) << "sent " << sent;  // nothing left to keep it for
    struct stat status {};
    EXPECT_EQ(failure(::fstat(reader, &status)), 0) << "sent " << sent;
    EXPECT_EQ(status.st_size, 7);
    EXPECT_EQ(status.st_ino, named.st_ino) << "sent " << sent;
    ASSERT_EQ(failure(::close(reader)), 0);
  }

  // An item of the service opened for writing, then unlinked: removed, and its draft never sent.
  const int item = ::open((mount_ / "top.txt").c_str(), O_RDWR);
  ASSERT_GE(item, 0) << std::strerror(errno);
  ASSERT_EQ(failure(::unlink((mount_ / "top.txt").c_str())), 0);
  ASSERT_EQ(::pwrite(item, "changed", 7, 0), 7);
  ASSERT_EQ(failure(::close(item)), 0);
  send();

  EXPECT_FALSE(test_.service().entry("top"));
  for (const auto& [identifier, entry] : test_.service().entries()) {
    EXPECT_FALSE(entry.name.starts_with(".fuse_hidden")) << entry.name;
    EXPECT_NE(entry.name, "scratch.tmp");
  }
  EXPECT_EQ(namesIn(mount_), (std::vector<std::string>{".Trash-" + std::to_string(::getuid()), "Docs"}));
  EXPECT_TRUE(preservedFiles(domain().replica().folder() / "preserved").empty());
}

TEST_F(DomainViewTest, RenamingOverAFileKeepsThatItemWithTheNewContents) {
  // The editor's save: a temporary written, closed, then renamed over the original.
  writeFile(mount_ / ".top.txt.swp", "saved by the editor");
  ASSERT_EQ(failure(::rename((mount_ / ".top.txt.swp").c_str(), (mount_ / "top.txt").c_str())), 0);
  EXPECT_EQ(readFile(mount_ / "top.txt"), "saved by the editor");
  send();
  ASSERT_TRUE(test_.service().entry("top"));  // the same item: its links and history stay
  EXPECT_EQ(test_.service().entry("top")->contents, "saved by the editor");
  EXPECT_EQ(test_.service().entry("top")->name, "top.txt");
  EXPECT_FALSE(named(".top.txt.swp"));

  // A file still open renamed over another open new file: the moved one is
  // what the name holds, the one it replaced is never sent.
  const int replaced = ::open((mount_ / "Docs" / "b.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  const int moved = ::open((mount_ / "Docs" / "b.tmp").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(replaced, 0);
  ASSERT_GE(moved, 0);
  ASSERT_EQ(::write(replaced, "old", 3), 3);
  ASSERT_EQ(::write(moved, "new ", 4), 4);
  ASSERT_EQ(failure(::rename((mount_ / "Docs" / "b.tmp").c_str(), (mount_ / "Docs" / "b.txt").c_str())), 0);
  ASSERT_EQ(::write(moved, "contents", 8), 8);
  ASSERT_EQ(failure(::close(moved)), 0);
  ASSERT_EQ(failure(::close(replaced)), 0);
  EXPECT_EQ(readFile(mount_ / "Docs" / "b.txt"), "new contents");
  send();
  EXPECT_EQ(named("b.txt").value_or(scripted::ScriptedService::Entry{}).contents, "new contents");
  EXPECT_FALSE(named("b.tmp"));
  EXPECT_EQ(std::ranges::count_if(test_.service().entries(), [](const auto& entry) { return entry.second.name == "b.txt"; }), 1);

  // A rename over a file fails without touching it when the moved item is a folder.
  ASSERT_EQ(failure(::mkdir((mount_ / "Folder").c_str(), 0755)), 0);
  EXPECT_EQ(failure(::rename((mount_ / "Folder").c_str(), (mount_ / "top.txt").c_str())), ENOTDIR);
  EXPECT_EQ(readFile(mount_ / "top.txt"), "saved by the editor");
}

// What the service would refuse (a reader's folder, the account's own
// folder, which holds only its workspaces) is refused at once, and shown as
// read-only, instead of being accepted and set aside when the service says no.
TEST_F(DomainViewTest, WhatTheItemsRightsForbidIsRefusedAtOnce) {
  auto& service = test_.service();
  service.setCapabilities(kRoot, fp::Capabilities::allowsReading.rawValue());
  service.setCapabilities("docs", fp::Capabilities::allowsReading.rawValue());
  service.setCapabilities("a", fp::Capabilities::allowsReading.rawValue());
  view_.reset();  // mounted again: the view asks for the root folder's rights as it mounts
  view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  const std::filesystem::path docs = mount_ / "Docs";
  const std::filesystem::path file = docs / "a.txt";
  // 0 when `path` opens with `flags`, else the errno.
  const auto opened = [](const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  const auto created = [&](const std::filesystem::path& path) { return opened(path, O_CREAT | O_EXCL | O_WRONLY); };
  EXPECT_TRUE(eventually([&] { return (statOf(mount_).st_mode & 0777) == 0555; }));
  EXPECT_EQ(statOf(docs).st_mode & 0777, 0555u);
  EXPECT_EQ(statOf(file).st_mode & 0777, 0444u);
  EXPECT_EQ(statOf(mount_ / "top.txt").st_mode & 0777, 0644u);  // rights given to others only
  EXPECT_EQ(readFile(file), "hello");

  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::string trashed = (mount_ / (".Trash-" + std::to_string(::getuid())) / "files" / "a.txt").string();
  for (const Case& c : {
           Case{"a file at the account's folder", [&] { return created(mount_ / "new.txt"); }},
           Case{"a folder at the account's folder", [&] { return failure(::mkdir((mount_ / "New").c_str(), 0755)); }},
           Case{"a file in a reader's folder", [&] { return created(docs / "new.txt"); }},
           Case{"a folder in a reader's folder", [&] { return failure(::mkdir((docs / "New").c_str(), 0755)); }},
           Case{"writing a reader's file", [&] { return opened(file, O_WRONLY); }},
           Case{"truncating it", [&] { return failure(::truncate(file.c_str(), 0)); }},
           Case{"renaming it", [&] { return failure(::rename(file.c_str(), (docs / "b.txt").c_str())); }},
           Case{"trashing it", [&] { return failure(::rename(file.c_str(), trashed.c_str())); }},
           Case{"removing it", [&] { return failure(::unlink(file.c_str())); }},
           Case{"removing a reader's folder", [&] { return failure(::rmdir(docs.c_str())); }},
       }) {
    EXPECT_EQ(c.call(), EACCES) << c.what;
  }
  EXPECT_EQ(readFile(file), "hello");
  send();
  for (const std::string& entry : test_.service().log()) {
    EXPECT_FALSE(entry.starts_with("create") || entry.starts_with("modify") || entry.starts_with("remove")) << entry;
  }
}

TEST_F(DomainViewTest, AMoveBetweenWorkspacesFailsAsBetweenFileSystems) {
  const std::uint64_t fixed = (fp::Capabilities::allowsReading | fp::Capabilities::allowsWriting).rawValue();
  test_.service().put("ws1", {kRoot, "Research", true, "", 1});
  test_.service().put("ws2", {kRoot, "Design", true, "", 1});
  test_.service().setCapabilities("ws1", fixed);
  test_.service().setCapabilities("ws2", fixed);
  test_.service().put("paper", {"ws1", "paper.txt", false, "draft", 1});
  test_.syncAll(ItemIdentifier::rootContainer(), "work");
  EXPECT_EQ(failure(::rename((mount_ / "Research" / "paper.txt").c_str(), (mount_ / "Design" / "paper.txt").c_str())), EXDEV);
  ASSERT_EQ(failure(::mkdir((mount_ / "Research" / "Sub").c_str(), 0755)), 0);
  ASSERT_EQ(failure(::rename((mount_ / "Research" / "paper.txt").c_str(), (mount_ / "Research" / "Sub" / "paper.txt").c_str())), 0);
  send();
  EXPECT_EQ(test_.service().entry("paper")->parent, domain().replica().resolve({"Research", "Sub"})->rawValue());
}

TEST_F(DomainViewTest, NamesTheServiceCannotTakeAreRefusedAtOnce) {
  const std::string nfc = "caf\xC3\xA9.txt";    // é composed
  const std::string nfd = "cafe\xCC\x81.txt";   // e and a combining acute
  writeFile(mount_ / nfc, "coffee");
  // Put after the domain started: found only by listing the folder, which nothing has looked into yet.
  test_.service().put("latte", {"docs", nfc, false, "latte", 1});
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  const std::vector<Case> cases{
      {"a name that is not UTF-8", [&] { return ::open((mount_ / "bad\xFF.txt").c_str(), O_CREAT | O_WRONLY, 0644); }, EILSEQ},
      {"a folder name that is not UTF-8", [&] { return ::mkdir((mount_ / "bad\xC3").c_str(), 0755); }, EILSEQ},
      {"a rename to a name that is not UTF-8",
       [&] { return ::rename((mount_ / nfc).c_str(), (mount_ / "bad\xFF").c_str()); }, EILSEQ},
      {"a name of 256 bytes", [&] { return ::open((mount_ / std::string(256, 'n')).c_str(), O_CREAT | O_WRONLY, 0644); },
       ENAMETOOLONG},
      {"the decomposed twin of a name", [&] { return ::mkdir((mount_ / nfd).c_str(), 0755); }, EEXIST},
      {"the decomposed twin of a name in a folder never listed",
       [&] { return ::open((mount_ / "Docs" / nfd).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644); }, EEXIST},
      {"a symbolic link", [&] { return ::symlink("top.txt", (mount_ / "link").c_str()); }, EPERM},
      {"a hard link", [&] { return ::link((mount_ / "top.txt").c_str(), (mount_ / "hard").c_str()); }, EPERM},
      {"a FIFO", [&] { return ::mkfifo((mount_ / "fifo").c_str(), 0600); }, EPERM},
      {"a chown to another user", [&] { return ::chown((mount_ / "top.txt").c_str(), ::getuid() + 1, -1); }, EPERM},
  };
  for (const Case& c : cases) {
    const int result = c.call();
    if (result >= 0) ::close(result);
    EXPECT_EQ(result >= 0 ? 0 : errno, c.expected) << c.what;
  }
  EXPECT_EQ(failure(::chown((mount_ / "top.txt").c_str(), ::getuid(), ::getgid())), 0);
  // A name is found in either normal form.
  EXPECT_EQ(readFile(mount_ / nfd), "coffee");
  send();
  for (const auto& [identifier, entry] : test_.service().entries()) {
    EXPECT_TRUE(entry.name == nfc || entry.name.find("bad") == std::string::npos) << entry.name;
  }
}

TEST(DomainViewMountFolderTest, WhatWasWrittenIntoTheMountFolderWhileUnmountedIsMovedAsideWithItsFolders) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
  // A display name is the service's, of any length: the preserved folder's
  // name still fits one component.
  for (const std::string& displayName : {std::string("Work"), std::string(250, 'W')}) {
    SCOPED_TRACE(displayName.size());
    TestHost test;
    test.service().put("top", {kRoot, "top.txt", false, "from the service", 1});
    test.addDomain("work", displayName);
    const std::filesystem::path mount = test.folder() / "mnt";
    std::filesystem::create_directories(mount / "notes" / "deep");
    writeFile(mount / "notes" / "deep" / "a.txt", "written while unmounted");
    writeFile(mount / "top.txt", "a local top");
    const std::filesystem::path preserved = test.folder() / "kept";
    {
      const DomainView view(test.host().requireDomain("work"), mount, preserved);
      EXPECT_EQ(readFile(mount / "top.txt"), "from the service");
      EXPECT_EQ(failure(::access((mount / "notes").c_str(), F_OK)), ENOENT);
      ASSERT_TRUE(view.preservedFolder());
      EXPECT_EQ(view.preservedFolder()->parent_path(), preserved);
    }
    EXPECT_EQ(preservedFiles(preserved), (std::map<std::string, std::string>{
                                             {"notes/deep/a.txt", "written while unmounted"}, {"top.txt", "a local top"}}));
  }
}

// A small disk for the drafts: a tmpfs over the host's state folder (root only).
TEST(DomainViewFullDiskTest, AWriteOrCloseThatCannotBeKeptFailsWithNoSpaceAndNothingIsSentShort) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
  TestHost test;
  const std::filesystem::path state = test.folder() / "state";
  std::filesystem::create_directories(state);
  if (::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "a small disk cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmountState{state};
  test.addDomain("work", "Work");
  const std::filesystem::path mount = test.folder() / "mnt";
  auto view = std::make_unique<DomainView>(test.host().requireDomain("work"), mount);

  struct statvfs shown {};
  ASSERT_EQ(::statvfs(mount.c_str(), &shown), 0);
  EXPECT_LE(shown.f_blocks * shown.f_frsize, 4u << 20);

  // The draft fills the disk; the write that cannot be kept fails.
  const int fd = ::open((mount / "big.bin").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(64 << 10, 'x');
  int error = 0;
  for (int n = 0; n < 200 && error == 0; ++n) {
    const ssize_t count = ::write(fd, block.data(), block.size());
    if (count < 0) error = errno;
  }
  EXPECT_EQ(error, ENOSPC);
  // The change cannot be recorded beside the draft: close says so.
  EXPECT_EQ(failure(::close(fd)), ENOSPC);
  test.domain("work").sendPendingChanges({});
  for (const auto& [identifier, entry] : test.service().entries()) EXPECT_NE(entry.name, "big.bin");
  view.reset();
}

TEST_F(DomainViewTest, AFolderTreeCopiedInWhileTheServiceIsUnreachableIsKeptAndSentOnceItIsBack) {
  const auto unreachable = [] { return std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)); };
  namesIn(mount_);  // listed while online
  for (int n = 0; n < 20; ++n) {
    test_.service().failNext(Request::enumerate, unreachable());
    test_.service().failNext(Request::changes, unreachable());
  }
  test_.service().failNext(Request::create, unreachable());
  // What cp -r does: a folder, its files and a folder inside, each looked up first.
  const std::filesystem::path copy = mount_ / "Copied";
  ASSERT_EQ(failure(::mkdir(copy.c_str(), 0755)), 0);
  EXPECT_EQ(failure(::access((copy / "one.txt").c_str(), F_OK)), ENOENT);
  writeFile(copy / "one.txt", "first");
  ASSERT_EQ(failure(::mkdir((copy / "Inner").c_str(), 0755)), 0);
  writeFile(copy / "Inner" / "two.txt", "second");
  EXPECT_EQ(namesIn(copy), (std::vector<std::string>{"Inner", "one.txt"}));
  EXPECT_EQ(readFile(copy / "Inner" / "two.txt"), "second");
  send();
  EXPECT_FALSE(named("Copied"));

  domain().signal(ItemIdentifier::workingSet());  // back online
  send();
  ASSERT_TRUE(named("Copied"));
  const auto folder = domain().replica().resolve({"Copied"});
  const auto inner = domain().replica().resolve({"Copied", "Inner"});
  ASSERT_TRUE(folder && inner);
  EXPECT_EQ(named("one.txt").value_or(scripted::ScriptedService::Entry{}).parent, folder->rawValue());
  EXPECT_EQ(named("two.txt").value_or(scripted::ScriptedService::Entry{}).contents, "second");
  EXPECT_EQ(named("two.txt").value_or(scripted::ScriptedService::Entry{}).parent, inner->rawValue());
}

// ssh, gpg and password stores refuse or warn about a private file others
// may read: the permissions a file or folder is made or changed with are the
// ones shown, from the first stat to after a restart.
TEST_F(DomainViewTest, PermissionsGivenAtCreationOrByChmodAreTheOnesShown) {
  const auto modeOf = [&](const std::string& name) { return statOf(mount_ / name).st_mode & 07777; };
  const mode_t umaskBefore = ::umask(0);
  int fd = ::open((mount_ / "id_key").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "secret", 6), 6);
  struct stat open {};
  EXPECT_EQ(failure(::fstat(fd, &open)), 0);
  EXPECT_EQ(open.st_mode & 07777, 0600u);  // while it is written
  ASSERT_EQ(failure(::close(fd)), 0);
  ::umask(077);  // a private session: whatever a program asks, only the user may read
  writeFile(mount_ / "notes.txt", "mine");
  ASSERT_EQ(failure(::mkdir((mount_ / "private").c_str(), 0777)), 0);
  ::umask(umaskBefore);
  ASSERT_EQ(failure(::chmod((mount_ / "top.txt").c_str(), 0640)), 0);
  ASSERT_EQ(failure(::chmod((mount_ / "Docs").c_str(), 0750)), 0);
  fd = ::open((mount_ / "Docs" / "a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(failure(::fchmod(fd, 0604)), 0);
  ASSERT_EQ(::write(fd, "!", 1), 1);
  ASSERT_EQ(failure(::close(fd)), 0);
  const std::vector<std::pair<std::string, mode_t>> expected{
      {"id_key", 0600}, {"notes.txt", 0600}, {"private", 0700}, {"top.txt", 0640}, {"Docs", 0750}, {"Docs/a.txt", 0604}};
  for (const auto& [name, mode] : expected) EXPECT_EQ(modeOf(name), mode) << name;

  send();
  view_.reset();
  view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  for (const auto& [name, mode] : expected) EXPECT_EQ(modeOf(name), mode) << name << " after a restart";
  EXPECT_EQ(readFile(mount_ / "id_key"), "secret");
  EXPECT_EQ(modeOf("id_key"), 0600u);  // and once downloaded
}

TEST_F(DomainViewTest, AFilesTimeAndExecutableBitStayTheSameAcrossSendsDownloadsAndRestartsUntilItsContentsChange) {
  const struct timespec kept = {1'600'000'000, 123'000'000};
  const auto mtimeOf = [&](const std::string& name) { return statOf(mount_ / name).st_mtim; };
  const auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // As rsync -a copies: a temporary written and closed, its time set, then renamed into place.
  writeFile(mount_ / ".copy.txt.XXXX", "copied");
  const struct timespec times[2] = {{0, UTIME_OMIT}, kept};
  ASSERT_EQ(failure(::utimensat(AT_FDCWD, (mount_ / ".copy.txt.XXXX").c_str(), times, 0)), 0);
  ASSERT_EQ(failure(::rename((mount_ / ".copy.txt.XXXX").c_str(), (mount_ / "copy.txt").c_str())), 0);
  // As cp -p copies: the time set through the open file before it is closed.
  const int fd = ::open((mount_ / "script.sh").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
  ASSERT_EQ(failure(::futimens(fd, times)), 0);
  ASSERT_EQ(failure(::fchmod(fd, 0755)), 0);
  ASSERT_EQ(failure(::close(fd)), 0);
  // As rsync -a and tar end a folder: its time set once its files are in.
  ASSERT_EQ(failure(::mkdir((mount_ / "copied").c_str(), 0755)), 0);
  writeFile(mount_ / "copied" / "inside.txt", "inside");
  ASSERT_EQ(failure(::utimensat(AT_FDCWD, (mount_ / "copied").c_str(), times, 0)), 0);
  EXPECT_TRUE(same(mtimeOf("copy.txt"), kept));
  EXPECT_TRUE(same(mtimeOf("script.sh"), kept));
  EXPECT_TRUE(same(mtimeOf("copied"), kept));
  EXPECT_EQ(statOf(mount_ / "script.sh").st_mode & 0777, 0755u);

  send();
  view_.reset();
  view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  EXPECT_TRUE(same(mtimeOf("copy.txt"), kept));  // a second rsync -a finds nothing to copy
  EXPECT_TRUE(same(mtimeOf("script.sh"), kept));
  EXPECT_TRUE(same(mtimeOf("copied"), kept));
  EXPECT_EQ(statOf(mount_ / "script.sh").st_mode & 0777, 0755u);
  EXPECT_EQ(failure(::chmod((mount_ / "script.sh").c_str(), 0644)), 0);
  EXPECT_EQ(statOf(mount_ / "script.sh").st_mode & 0777, 0644u);

  // A file of the service keeps its time across download, eviction and restarts.
  const struct timespec listed = mtimeOf("top.txt");
  EXPECT_EQ(readFile(mount_ / "top.txt"), "top level");
  EXPECT_TRUE(same(mtimeOf("top.txt"), listed));
  domain().evict(ItemIdentifier("top"));
  EXPECT_TRUE(same(mtimeOf("top.txt"), listed));
  view_.reset();
  view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  EXPECT_TRUE(same(mtimeOf("top.txt"), listed));

  // New contents from the service bring their own time.
  const std::string identifier = domain().replica().resolve({"copy.txt"})->rawValue();
  test_.service().put(identifier, {kRoot, "copy.txt", false, "edited elsewhere", 1});
  test_.syncAll(ItemIdentifier::workingSet(), "work");
  EXPECT_FALSE(same(mtimeOf("copy.txt"), kept));
  // And so do new contents written here.
  EXPECT_TRUE(same(mtimeOf("script.sh"), kept));
  writeFile(mount_ / "script.sh", "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(same(mtimeOf("script.sh"), kept));
}
}  // namespace
}  // namespace vantrel::host
