// The mount's kernel caches and its waits on the service, through a real
// mount: what the kernel keeps never hides a change from a stat, and opens
// held by a slow service neither stop the rest of the mount nor outlive a signal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>

#include "host/fuse/domain_view.h"
#include "host/fuse/mount_test_support.h"
#include "host/test_host.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using Request = scripted::ScriptedService::Request;
const std::string kRoot = ItemIdentifier::rootContainer().rawValue();

using testing::fileContents;
using testing::waitFor;

// The errno of stat(), 0 when it succeeded; `size` gets the size.
int statError(const std::filesystem::path& file, off_t* size = nullptr) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return errno;
  if (size != nullptr) *size = status.st_size;
  return 0;
}

class ViewCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
    auto& service = test_.service();
    service.put("docs", {kRoot, "Docs", true, "", 1});
    service.put("a", {"docs", "a.txt", false, "hello", 1});
    service.put("top", {kRoot, "top.txt", false, "top level", 1});
    test_.addDomain("work", "Work");
    view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  }
  void TearDown() override {
    if (!view_) return;
    test_.service().hold(Request::fetch, false);  // whatever a failed check left waiting
    test_.service().hold(Request::enumerate, false);
    view_.reset();
  }

  DomainHost& domain() { return test_.domain("work"); }
  // What the service changed reaches the replica (the daemon does this on the service's signal).
  void syncFromService() { test_.syncAll(ItemIdentifier::workingSet(), "work"); }

  TestHost test_;
  std::filesystem::path mount_ = test_.folder() / "mnt";
  std::unique_ptr<DomainView> view_;
};

TEST_F(ViewCacheTest, ChangesTheKernelDidNotMakeShowThroughItsCachesAtOnce) {
  const std::filesystem::path docs = mount_ / "Docs";
  // The kernel learns every name below, found or not, and downloads top.txt.
  off_t size = 0;
  ASSERT_EQ(statError(docs / "a.txt", &size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(fileContents(mount_ / "top.txt"), "top level");
  EXPECT_EQ(statError(docs / "b.txt"), ENOENT);
  EXPECT_EQ(statError(docs / "renamed.txt"), ENOENT);
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(docs)) listed.push_back(entry.path().filename());
  EXPECT_EQ(listed, std::vector<std::string>{"a.txt"});

  // The service renames one, edits another and adds a third.
  test_.service().put("a", {"docs", "renamed.txt", false, "hello", 2});
  test_.service().put("top", {kRoot, "top.txt", false, "edited on the service", 2});
  test_.service().put("b", {"docs", "b.txt", false, "new", 1});
  syncFromService();
  domain().fetchWanted({});

  EXPECT_EQ(statError(docs / "a.txt"), ENOENT);
  ASSERT_EQ(statError(docs / "renamed.txt", &size), 0);
  EXPECT_EQ(size, 5);
  ASSERT_EQ(statError(docs / "b.txt", &size), 0);
  EXPECT_EQ(size, 3);
  ASSERT_EQ(statError(mount_ / "top.txt", &size), 0);
  EXPECT_EQ(size, 21);
  EXPECT_EQ(fileContents(mount_ / "top.txt"), "edited on the service");
  // The old name is free: a new file takes it (the kernel's kept entry must not send the open astray).
  {
    std::ofstream again(docs / "a.txt", std::ios::binary);
    again << "again";
  }
  EXPECT_EQ(fileContents(docs / "a.txt"), "again");
  EXPECT_EQ(fileContents(docs / "renamed.txt"), "hello");

  // The service deletes one; a change recorded outside the mount (as the
  // Manager's calls make) moves another.
  test_.service().erase("b");
  syncFromService();
  domain().recordMove(ItemIdentifier("top"), ItemIdentifier("docs"), std::string("moved.txt"));
  EXPECT_EQ(statError(docs / "b.txt"), ENOENT);
  EXPECT_EQ(statError(mount_ / "top.txt"), ENOENT);
  ASSERT_EQ(statError(docs / "moved.txt", &size), 0);
  EXPECT_EQ(size, 21);
}

// The names of `folder` as a program lists it, sorted, by name with the
// inode number each entry gives.
std::map<std::string, ino_t> listing(const std::filesystem::path& folder) {
  std::map<std::string, ino_t> names;
  DIR* stream = ::opendir(folder.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.emplace(name, entry->d_ino);
  }
  ::closedir(stream);
  return names;
}

// The names a folder stream open since before reads from its start again.
std::vector<std::string> namesAgain(DIR* stream) {
  ::rewinddir(stream);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::string name = entry->d_name; name != "." && name != "..") names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> namesOf(const std::map<std::string, ino_t>& listed) {
  std::vector<std::string> names;
  for (const auto& [name, inode] : listed) names.push_back(name);
  return names;
}

TEST_F(ViewCacheTest, AListingTheServiceChangedShowsTheChangeAtOnce) {
  test_.service().put("c", {"docs", "c.txt", false, "c", 1});
  test_.service().put("same", {"docs", "same.txt", false, "one", 1});
  syncFromService();
  const std::filesystem::path docs = mount_ / "Docs";
  // Listed twice: the second open keeps what the kernel kept of the first.
  const std::vector<std::string> before{"a.txt", "c.txt", "same.txt"};
  ASSERT_EQ(namesOf(listing(docs)), before);
  ASSERT_EQ(namesOf(listing(docs)), before);
  // A program that keeps the folder open reads it from its start again:
  // the kernel's listing must have gone with the change, not only at the next open.
  DIR* open = ::opendir(docs.c_str());
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(namesAgain(open), before);

  // Added, removed, renamed, and a second item of a name the folder holds.
  test_.service().put("b", {"docs", "b.txt", false, "b", 1});
  test_.service().erase("a");
  test_.service().put("c", {"docs", "renamed.txt", false, "c", 2});
  test_.service().put("twin", {"docs", "same.txt", false, "two", 1});
  syncFromService();
  const std::vector<std::string> after{"b.txt", "renamed.txt", "same (2).txt", "same.txt"};
  EXPECT_EQ(namesAgain(open), after);
  ::closedir(open);
  EXPECT_EQ(namesOf(listing(docs)), after);
  EXPECT_EQ(namesOf(listing(docs)), after);
  // Each entry leads to the item it names.
  EXPECT_EQ(fileContents(docs / "same (2).txt"), "two");
  EXPECT_EQ(fileContents(docs / "renamed.txt"), "c");

  // An item of the folder changes what it is (a file becomes a folder of the
  // same name) while the kernel holds the file's name and a descriptor of it.
  struct stat status {};
  ASSERT_EQ(::stat((docs / "b.txt").c_str(), &status), 0);
  ASSERT_TRUE(S_ISREG(status.st_mode));
  const int file = ::open((docs / "b.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  test_.service().erase("b");
  test_.service().put("bdir", {"docs", "b.txt", true, "", 1});
  syncFromService();
  // The name shows the folder at once, and the file open before still reads:
  // the folder's attributes never reached the file's node (another kind
  // makes the kernel fail a node for good, EIO at every use).
  ASSERT_EQ(::stat((docs / "b.txt").c_str(), &status), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  char byte = 0;
  EXPECT_EQ(::pread(file, &byte, 1, 0), 1) << std::strerror(errno);
  EXPECT_EQ(byte, 'b');
  ::close(file);
  DIR* stream = ::opendir(docs.c_str());
  ASSERT_NE(stream, nullptr);
  std::optional<unsigned char> type;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::string(entry->d_name) == "b.txt") type = entry->d_type;
  }
  ::closedir(stream);
  EXPECT_EQ(type, DT_DIR);
}

TEST_F(ViewCacheTest, AListingTheViewChangedOnItsOwnIsRight) {
  const std::filesystem::path docs = mount_ / "Docs";
  const std::filesystem::path info = mount_ / (".Trash-" + std::to_string(::getuid())) / "info";
  ASSERT_EQ(namesOf(listing(docs)), std::vector<std::string>{"a.txt"});
  ASSERT_EQ(namesOf(listing(info)), std::vector<std::string>{});

  // A new file is listed while it is written, and once closed it is the
  // replica's item under the number it was created with: a file's number
  // never changes while the kernel holds it.
  const int fd = ::open((docs / "new.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new", 3), 3);
  struct stat created {};
  ASSERT_EQ(::fstat(fd, &created), 0);
  EXPECT_EQ(namesOf(listing(docs)), (std::vector<std::string>{"a.txt", "new.txt"}));
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(domain().replica().itemAt({"Docs", "new.txt"}));
  const std::map<std::string, ino_t> listed = listing(docs);
  ASSERT_TRUE(listed.contains("new.txt"));
  EXPECT_EQ(listed.at("new.txt"), created.st_ino);
  struct stat recorded {};
  ASSERT_EQ(::stat((docs / "new.txt").c_str(), &recorded), 0);
  EXPECT_EQ(recorded.st_ino, created.st_ino);

  // Trashing adds the trash's record, which no call of the kernel made in its folder.
  std::filesystem::rename(docs / "a.txt", info.parent_path() / "files" / "a.txt");
  EXPECT_EQ(namesOf(listing(info)), std::vector<std::string>{"a.txt.trashinfo"});
  EXPECT_EQ(namesOf(listing(docs)), std::vector<std::string>{"new.txt"});
  std::filesystem::rename(info.parent_path() / "files" / "a.txt", docs / "a.txt");
  EXPECT_EQ(namesOf(listing(info)), std::vector<std::string>{});
  EXPECT_EQ(namesOf(listing(docs)), (std::vector<std::string>{"a.txt", "new.txt"}));
}

// What the kernel shows for a descriptor: its path, with " (deleted)" once
// the kernel let go of the name it was opened by.
std::string descriptorPath(int fd) {
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

TEST_F(ViewCacheTest, NamesTheServiceRemovedOrRenamedLeaveTheKernelAtOnce) {
  test_.service().put("box", {kRoot, "Box", true, "", 1});
  test_.service().put("in", {"box", "in.txt", false, "in", 1});
  syncFromService();
  const int file = ::open((mount_ / "Docs" / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const int folder = ::open((mount_ / "Box").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(statError(mount_ / "Box" / "in.txt"), 0);
  ASSERT_EQ(statError(mount_ / "top.txt"), 0);
  EXPECT_EQ(descriptorPath(file), (mount_ / "Docs" / "a.txt").string());

  test_.service().erase("a");
  test_.service().put("box", {kRoot, "Crate", true, "", 2});
  test_.service().put("top", {kRoot, "renamed top.txt", false, "top level", 2});
  syncFromService();

  // The kernel dropped the names, as it does for a local unlink or rename,
  // instead of keeping them until they expire (where it tells how many
  // requests wait, which dropping them safely needs; elsewhere the names
  // stay until their timeout, but nothing can be reached through them).
  if (view_->kernelCache().dropsNames()) {
    EXPECT_EQ(descriptorPath(file), (mount_ / "Docs" / "a.txt").string() + " (deleted)");
    EXPECT_EQ(descriptorPath(folder), (mount_ / "Box").string() + " (deleted)");
  }
  for (const char* gone : {"Docs/a.txt", "Box/in.txt", "top.txt"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(statError(mount_ / gone), ENOENT);
    EXPECT_EQ(::open((mount_ / gone).c_str(), O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(mount_)) listed.push_back(entry.path().filename());
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{".Trash-" + std::to_string(::getuid()), "Crate", "Docs",
                                              "renamed top.txt"}));
  EXPECT_EQ(fileContents(mount_ / "Crate" / "in.txt"), "in");
  EXPECT_EQ(fileContents(mount_ / "renamed top.txt"), "top level");
  // A descriptor opened before stays usable.
  char byte = 0;
  EXPECT_EQ(::pread(file, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'h');
  ::close(file);
  ::close(folder);
}

// Changes recorded beside the kernel (as the command-line tool records them)
// reach only the folders they touch: each of those must show them, a listing
// and a name, and a folder renamed takes what the kernel walked below it along.
TEST_F(ViewCacheTest, ChangesRecordedBesideTheKernelShowInEveryFolderTheyTouch) {
  test_.service().put("box", {kRoot, "Box", true, "", 1});
  test_.service().put("in", {"box", "in.txt", false, "in", 1});
  syncFromService();
  const std::filesystem::path docs = mount_ / "Docs";
  const std::filesystem::path box = mount_ / "Box";
  ASSERT_EQ(namesOf(listing(docs)), std::vector<std::string>{"a.txt"});
  ASSERT_EQ(namesOf(listing(box)), std::vector<std::string>{"in.txt"});
  ASSERT_EQ(statError(docs / "a.txt"), 0);
  ASSERT_EQ(statError(box / "a.txt"), ENOENT);
  ASSERT_EQ(statError(box / "in.txt"), 0);

  // A move between two listed folders shows in both.
  domain().move(ItemIdentifier("a"), ItemIdentifier("box"), std::nullopt, {});
  EXPECT_EQ(namesOf(listing(docs)), std::vector<std::string>{});
  EXPECT_EQ(namesOf(listing(box)), (std::vector<std::string>{"a.txt", "in.txt"}));
  EXPECT_EQ(statError(docs / "a.txt"), ENOENT);
  off_t size = 0;
  EXPECT_EQ(statError(box / "a.txt", &size), 0);
  EXPECT_EQ(size, 5);

  // The folder renamed: nothing is reached below its old name any more, and
  // everything below its new one, though only its parent held the change.
  domain().move(ItemIdentifier("box"), std::nullopt, std::string("Crate"), {});
  for (const char* gone : {"Box/in.txt", "Box/a.txt", "Box"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(statError(mount_ / gone), ENOENT);
  }
  EXPECT_EQ(namesOf(listing(mount_ / "Crate")), (std::vector<std::string>{"a.txt", "in.txt"}));
  EXPECT_EQ(fileContents(mount_ / "Crate" / "in.txt"), "in");

  // A file made here and then replaced by its contents changed beside the
  // kernel shows its new size at once, also after its creation's answer
  // gave it the service's identifier, however the kernel last learnt its
  // attributes: from the creation's own answer (nothing written), from
  // setting its time through the descriptor (as touch does) before or after
  // it was first kept, from a stat while it was open, or from a seek to its
  // end after a write (asked through the descriptor); also where the name was
  // just unlinked.
  struct Made {
    const char* name;
    bool again;       // made, sent and unlinked first
    bool written;     // "one" written and synced while open
    bool timeBefore;  // futimens before anything was kept
    bool timeAfter;   // futimens after the sync kept it
    bool statOpen;    // a stat by path while open
    bool seekEnd;     // after the sync, "two" written and the size asked through the descriptor
  };
  const std::vector<Made> cases{{"created unwritten.txt", false, false, false, false, false, false},
                                {"touched.txt", false, false, true, false, false, false},
                                {"made again.txt", true, false, false, false, false, false},
                                {"time set after sync.txt", false, true, false, true, false, false},
                                {"stat while open.txt", false, true, false, false, true, false},
                                {"sought end.txt", false, true, false, false, false, true}};
  for (const Made& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path made = docs / c.name;
    if (c.again) {
      ASSERT_EQ(::close(::open(made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
      domain().sendPendingChanges({});
      ASSERT_EQ(::unlink(made.c_str()), 0);
    }
    const int file = ::open(made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    if (c.timeBefore) {
      ASSERT_EQ(::futimens(file, nullptr), 0);
    }
    if (c.written) {
      ASSERT_EQ(::write(file, "one", 3), 3);
      ASSERT_EQ(::fsync(file), 0);
      // The view has looked at the file's keeping before the kernel learns more of it.
      view_->kernelCache().changed({});
    }
    if (c.timeAfter) {
      ASSERT_EQ(::futimens(file, nullptr), 0);
    }
    if (c.seekEnd) {
      ASSERT_EQ(::write(file, "two", 3), 3);
      EXPECT_EQ(::lseek(file, 0, SEEK_END), 6);
    }
    if (c.statOpen) {
      EXPECT_EQ(statError(made, &size), 0);
      EXPECT_EQ(size, 3);
    }
    ASSERT_EQ(::close(file), 0);
    domain().sendPendingChanges({});
    const auto item = domain().replica().itemAt({"Docs", c.name});
    ASSERT_TRUE(item);
    ASSERT_EQ(item->pending, PendingChange::none);
    const std::filesystem::path source = test_.folder() / "longer.txt";
    { std::ofstream(source) << "one two three"; }
    domain().replaceContents(item->properties.identifier, source, nullptr, {});
    EXPECT_EQ(statError(made, &size), 0);
    EXPECT_EQ(size, 13);
    EXPECT_EQ(fileContents(made), "one two three");
  }
}

// What waits for the contents of files not downloaded yet: opens, truncates
// by name to a size other than zero (the rest of the file stays), and
// renames over another file (which takes those contents).
TEST_F(ViewCacheTest, RequestsHeldByASlowServiceLeaveListingsAndStatsAnswering) {
  constexpr int kHeld = 24;  // more than the mount has threads
  struct Kind {
    const char* name;
    std::function<std::string(const std::filesystem::path&)> run;
    std::string result;
  };
  const std::vector<Kind> kinds{
      {"open", [](const std::filesystem::path& file) { return fileContents(file); }, "late"},
      {"truncate",
       [](const std::filesystem::path& file) {
         return ::truncate(file.c_str(), 2) == 0 ? fileContents(file) : std::string(std::strerror(errno));
       },
       "la"},
      {"rename",
       [](std::filesystem::path file) {
         const std::filesystem::path from = file;
         file.replace_extension(".old");
         return ::rename(from.c_str(), file.c_str()) == 0 ? fileContents(file) : std::string(std::strerror(errno));
       },
       "late"},
  };
  ASSERT_EQ(statError(mount_ / "Docs"), 0);  // the root is listed
  for (const Kind& kind : kinds) {
    // Each in a folder of its own: the kernel lets one rename at a time into a folder.
    const auto fileOf = [&](int n) { return mount_ / (kind.name + std::to_string(n)) / "file.txt"; };
    for (int n = 0; n < kHeld; ++n) {
      const std::string folder = kind.name + std::to_string(n);
      test_.service().put(folder, {kRoot, folder, true, "", 1});
      test_.service().put(folder + "-file", {folder, "file.txt", false, "late", 1});
      test_.service().put(folder + "-old", {folder, "file.old", false, "old", 1});
    }
    test_.syncAll(ItemIdentifier::rootContainer(), "work");
    for (int n = 0; n < kHeld; ++n) test_.syncAll(ItemIdentifier(kind.name + std::to_string(n)), "work");
    test_.service().hold(Request::fetch, true);
    struct Release {  // before the held requests are awaited, also when a check fails
      TestHost& test;
      ~Release() { test.service().hold(Request::fetch, false); }
    } release{test_};
    std::vector<std::future<std::string>> held;
    for (int n = 0; n < kHeld; ++n) held.push_back(std::async(std::launch::async, kind.run, fileOf(n)));
    EXPECT_TRUE(waitFor([&] { return domain().transfers().size() == kHeld; })) << kind.name;

    // ls -l of a folder (never listed, the first time), and stats of the rest, answer meanwhile.
    auto others = std::async(std::launch::async, [&] {
      std::vector<std::pair<std::string, off_t>> seen;
      for (const auto& entry : std::filesystem::directory_iterator(mount_ / "Docs")) {
        seen.emplace_back(entry.path().filename(), static_cast<off_t>(entry.file_size()));
      }
      off_t size = -1;
      EXPECT_EQ(statError(mount_ / "top.txt", &size), 0);
      seen.emplace_back("top.txt", size);
      return seen;
    });
    const bool answered = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the mount stopped answering while " << kind.name << "s were held";
    if (answered) {
      EXPECT_EQ(others.get(), (std::vector<std::pair<std::string, off_t>>{{"a.txt", 5}, {"top.txt", 9}}));
      EXPECT_EQ(domain().transfers().size(), kHeld) << kind.name;  // still held
    }
    test_.service().hold(Request::fetch, false);
    for (auto& request : held) EXPECT_EQ(request.get(), kind.result) << kind.name;
  }
}

// rmdir must know a folder never listed is empty, which asks the service:
// given up with Ctrl+C, and no thread of the mount waits for it.
TEST_F(ViewCacheTest, RemovalsOfFoldersNeverListedHeldByASlowServiceLeaveTheMountAnswering) {
  constexpr int kHeld = 24;  // more than the mount has threads
  // Each in a folder of its own: the kernel lets one removal at a time out of a folder.
  const auto parentOf = [&](int n) { return mount_ / ("Parent " + std::to_string(n)); };
  for (int n = 0; n < kHeld; ++n) {
    const std::string parent = "p" + std::to_string(n);
    test_.service().put(parent, {kRoot, parentOf(n).filename(), true, "", 1});
    test_.service().put(parent + "-empty", {parent, "Empty", true, "", 1});
  }
  for (int n = 0; n < kHeld; ++n) ASSERT_EQ(namesOf(listing(parentOf(n))), std::vector<std::string>{"Empty"});
  ASSERT_EQ(namesOf(listing(mount_ / "Docs")), std::vector<std::string>{"a.txt"});
  test_.service().hold(Request::enumerate, true);
  const struct Release {  // before the removals are waited for, also when a check fails
    scripted::ScriptedService& service;
    ~Release() { service.hold(Request::enumerate, false); }
  } release{test_.service()};
  const auto heldPages = [&] {
    return std::ranges::count_if(test_.service().log(), [](const std::string& line) {
      return line.starts_with("enumerate p") && line.ends_with("-empty");
    });
  };
  std::vector<std::future<int>> removals;
  for (int n = 0; n < kHeld; ++n) {
    removals.push_back(std::async(std::launch::async, [folder = parentOf(n) / "Empty"] {
      return ::rmdir(folder.c_str()) == 0 ? 0 : errno;
    }));
  }
  EXPECT_TRUE(waitFor([&] { return heldPages() == kHeld; })) << heldPages() << " removals wait for the service";

  auto others = std::async(std::launch::async, [&] {
    std::vector<std::string> seen = namesOf(listing(mount_ / "Docs"));
    EXPECT_EQ(statError(mount_ / "top.txt"), 0);
    return seen;
  });
  const bool answered = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the mount stopped answering";
  if (answered) {
    EXPECT_EQ(others.get(), std::vector<std::string>{"a.txt"});
  }

  test_.service().hold(Request::enumerate, false);
  for (auto& removal : removals) EXPECT_EQ(removal.get(), 0);
  for (int n = 0; n < kHeld; ++n) EXPECT_TRUE(namesOf(listing(parentOf(n))).empty());
}

TEST_F(ViewCacheTest, FirstListingsHeldByASlowServiceLeaveListingsAndStatsAnswering) {
  constexpr int kHeld = 12;  // listings and as many lookups: more than the mount has threads
  for (int n = 0; n < 2 * kHeld; ++n) {
    const std::string folder = "f" + std::to_string(n);
    test_.service().put(folder, {kRoot, "Folder " + std::to_string(n), true, "", 1});
    test_.service().put(folder + "-in", {folder, "in.txt", false, "inside", 1});
  }
  ASSERT_EQ(namesOf(listing(mount_ / "Docs")), std::vector<std::string>{"a.txt"});  // the root and Docs are listed
  test_.service().hold(Request::enumerate, true);
  const auto heldPages = [&] {
    const std::vector<std::string> log = test_.service().log();
    return std::ranges::count_if(log, [](const std::string& line) { return line.starts_with("enumerate f"); });
  };
  // Half list a folder never listed, half look a name up in one.
  std::vector<std::future<std::vector<std::string>>> waiting;
  for (int n = 0; n < 2 * kHeld; ++n) {
    const std::filesystem::path folder = mount_ / ("Folder " + std::to_string(n));
    waiting.push_back(std::async(std::launch::async, [folder, n] {
      if (n % 2 == 0) return namesOf(listing(folder));
      return statError(folder / "in.txt") == 0 ? std::vector<std::string>{"in.txt"} : std::vector<std::string>{};
    }));
  }
  // Released before the calls are waited for, also when a check below fails.
  std::future<std::vector<std::string>> others;
  const struct Release {
    scripted::ScriptedService& service;
    ~Release() { service.hold(Request::enumerate, false); }
  } release{test_.service()};
  ASSERT_TRUE(waitFor([&] { return heldPages() == 2 * kHeld; }));

  others = std::async(std::launch::async, [&] {
    std::vector<std::string> seen = namesOf(listing(mount_ / "Docs"));
    off_t size = -1;
    EXPECT_EQ(statError(mount_ / "top.txt", &size), 0);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(statError(mount_ / "Docs" / "missing.txt"), ENOENT);
    seen.push_back(fileContents(mount_ / "Docs" / "a.txt"));
    return seen;
  });
  ASSERT_EQ(others.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the mount stopped answering";
  EXPECT_EQ(others.get(), (std::vector<std::string>{"a.txt", "hello"}));
  EXPECT_EQ(heldPages(), 2 * kHeld);  // still held

  test_.service().hold(Request::enumerate, false);
  for (auto& listed : waiting) EXPECT_EQ(listed.get(), std::vector<std::string>{"in.txt"});
}

// In a child: opens `file` and exits with 0 when that succeeded, else with
// its errno. `caught` (0: none) is a signal it handles, which interrupts the
// open; the others do what they do by default.
[[noreturn]] void openInChild(const std::filesystem::path& file, int caught) {
  if (caught != 0) {
    struct sigaction handled {};
    handled.sa_handler = [](int) {};
    sigemptyset(&handled.sa_mask);
    ::sigaction(caught, &handled, nullptr);  // no SA_RESTART: the open fails instead of starting again
  }
  const int fd = ::open(file.c_str(), O_RDONLY);
  ::_exit(fd >= 0 ? 0 : errno);
}

TEST_F(ViewCacheTest, ASignalEndsAnOpenHeldByASlowServiceAndCancelsWhatItWaitsFor) {
  struct Case {
    const char* what;
    int signal;
    bool caught;   // the program handles it and sees the open fail; else it dies of it (Ctrl+C on a cat)
    bool listing;  // held by the first listing of the folder on the way, else by the file's fetch
  };
  const std::vector<Case> cases{{"caught, fetch", SIGUSR2, true, false}, {"fatal, fetch", SIGINT, false, false},
                                {"caught, listing", SIGUSR2, true, true}, {"fatal, listing", SIGINT, false, true}};
  for (const Case& c : cases) {  // a folder for each, never listed
    test_.service().put(c.what, {kRoot, c.what, true, "", 1});
    test_.service().put(std::string(c.what) + " in", {c.what, "in.txt", false, "in", 1});
  }
  ASSERT_EQ(statError(mount_ / "top.txt"), 0);  // the root is listed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = mount_ / c.what;
    // How many first pages of the folder's listing the service was asked for.
    const auto pages = [&] { return std::ranges::count(test_.service().log(), "enumerate " + std::string(c.what)); };
    const Request held = c.listing ? Request::enumerate : Request::fetch;
    test_.service().hold(held, true);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) openInChild(c.listing ? folder / "in.txt" : mount_ / "top.txt", c.caught ? c.signal : 0);
    const bool waiting = waitFor([&] { return c.listing ? pages() == 1 : domain().transfers().size() == 1; });
    ::kill(child, waiting ? c.signal : SIGKILL);
    ASSERT_TRUE(waiting);
    int status = 0;
    const bool ended = waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      test_.service().hold(held, false);  // lets it end, to be reaped
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the open outlived the signal while the service held it";
    if (c.caught) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), EINTR);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    // What it waited for was given up, not left waiting on the service: a
    // fetch ends, and the next look into the folder asks for its listing again.
    if (c.listing) {
      auto again = std::async(std::launch::async, [&] { return fileContents(folder / "in.txt"); });
      EXPECT_TRUE(waitFor([&] { return pages() == 2; }));
      test_.service().hold(held, false);
      EXPECT_EQ(again.get(), "in");
    } else {
      EXPECT_TRUE(waitFor([&] { return domain().transfers().empty(); }));
      test_.service().hold(held, false);
    }
  }
  EXPECT_EQ(fileContents(mount_ / "top.txt"), "top level");
}

}  // namespace
}  // namespace vantrel::host
