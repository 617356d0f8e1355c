// A domain mounted for real (FUSE), driven with ordinary file calls.
#include "host/fuse/domain_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "host/test_host.h"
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
  ASSERT_TRUE(named("new.txt"));
  EXPECT_EQ(named("new.txt")->contents, "fresh");
  EXPECT_EQ(named("new.txt")->parent, kRoot);
  EXPECT_EQ(readFile(mount_ / "new.txt"), "fresh");

  writeFile(mount_ / "top.txt", "rewritten");
  EXPECT_EQ(test_.service().entry("top")->contents, "rewritten");
  EXPECT_EQ(readFile(mount_ / "top.txt"), "rewritten");
  {
    std::ofstream append(mount_ / "top.txt", std::ios::binary | std::ios::app);
    append << "+";
  }
  EXPECT_EQ(test_.service().entry("top")->contents, "rewritten+");

  ASSERT_EQ(failure(::mkdir((mount_ / "Projects").c_str(), 0755)), 0);
  ASSERT_TRUE(named("Projects"));
  EXPECT_TRUE(named("Projects")->isFolder);
  EXPECT_EQ(failure(::mkdir((mount_ / "Projects").c_str(), 0755)), EEXIST);

  // Renaming is a move with a new name, in the same folder or another.
  ASSERT_EQ(failure(::rename((mount_ / "top.txt").c_str(), (mount_ / "Docs" / "moved.txt").c_str())), 0);
  EXPECT_EQ(test_.service().entry("top")->name, "moved.txt");
  EXPECT_EQ(test_.service().entry("top")->parent, "docs");
  EXPECT_EQ(readFile(mount_ / "Docs" / "moved.txt"), "rewritten+");

  EXPECT_EQ(failure(::rmdir((mount_ / "Docs").c_str())), ENOTEMPTY);
  ASSERT_EQ(failure(::unlink((mount_ / "Docs" / "moved.txt").c_str())), 0);
  EXPECT_FALSE(test_.service().entry("top"));
  EXPECT_EQ(failure(::access((mount_ / "Docs" / "moved.txt").c_str(), F_OK)), ENOENT);
  ASSERT_EQ(failure(::rmdir((mount_ / "Projects").c_str())), 0);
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
  EXPECT_EQ(test_.service().entry("top")->parent, ItemIdentifier::trashContainer().rawValue());
  EXPECT_EQ(readFile(trash / "files" / "top.txt"), "top level");
  EXPECT_EQ(readFile(trash / "info" / "top.txt.trashinfo"), record);
  EXPECT_EQ(failure(::access((mount_ / "top.txt").c_str(), F_OK)), ENOENT);

  // Restoring moves it back out; the record goes with it.
  ASSERT_EQ(failure(::rename((trash / "files" / "top.txt").c_str(), (mount_ / "top.txt").c_str())), 0);
  EXPECT_EQ(failure(::unlink((trash / "info" / "top.txt.trashinfo").c_str())), ENOENT);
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
  // Files still open at the unmount are never released: the kernel drops
  // the mount's connection instead, as it does for files closed just before.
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
  EXPECT_EQ(named("new.txt").value_or(scripted::ScriptedService::Entry{}).contents, "draft");  // sent, not lost
  ::close(reading);
  ::close(writing);
}

}  // namespace
}  // namespace vantrel::host
