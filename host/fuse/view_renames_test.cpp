// Renames through a real mount while the service answers the creations they
// depend on: the answer gives a folder made in the view its final identifier
// in the middle of the rename, after the rename recorded its first change. The
// rename still happens once and says so (git's lock files in a new clone's
// .git, renamed into place while the folder's creation is on its way).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/fuse/domain_view.h"
#include "host/fuse/mount_test_support.h"
#include "host/replica/replica_files.h"
#include "host/test_host.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using Request = scripted::ScriptedService::Request;
using testing::waitFor;
const std::string kRoot = ItemIdentifier::rootContainer().rawValue();

// A file created (it must not exist), written and closed, as git writes a lock.
void writeNew(const std::filesystem::path& file, const std::string& contents) {
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
  EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  EXPECT_EQ(::close(fd), 0) << file << ": " << std::strerror(errno);
}

struct LockRename {
  const char* name;
  bool overExistingFile;  // "config" is there already: the rename replaces it
};

void PrintTo(const LockRename& rename, std::ostream* out) { *out << rename.name; }

class ViewRenamesTest : public ::testing::TestWithParam<LockRename> {
 protected:
  void SetUp() override {
    if (!testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
    test_.service().put("a", {kRoot, "A", true, "", 1});
    test_.addDomain("work", "Work");
    view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  }
  void TearDown() override {
    if (sending_.joinable()) {
      test_.service().hold(Request::create, false);
      sending_.join();
    }
    view_.reset();
  }

  DomainHost& domain() { return test_.domain("work"); }

  // The service's item named `name` in the item `parent`.
  std::optional<std::pair<std::string, scripted::ScriptedService::Entry>> entryNamed(const std::string& parent,
                                                                                      const std::string& name) {
    for (const auto& [identifier, entry] : test_.service().entries()) {
      if (entry.parent == parent && entry.name == name) return std::pair(identifier, entry);
    }
    return std::nullopt;
  }

  TestHost test_;
  std::filesystem::path mount_ = test_.folder() / "mnt";
  std::unique_ptr<DomainView> view_;
  std::jthread sending_;
};

TEST_P(ViewRenamesTest, ALockRenamedWhileItsFoldersCreationIsAnsweredIsRenamedOnce) {
  const std::filesystem::path folder = mount_ / "A" / "d";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
  if (GetParam().overExistingFile) writeNew(folder / "config", "old\n");
  writeNew(folder / "config.lock", "new\n");
  Replica& replica = domain().replica();
  const std::optional<ReplicaItem> made = replica.itemAt({"A", "d"});
  const std::optional<ReplicaItem> lock = replica.itemAt({"A", "d", "config.lock"});
  ASSERT_TRUE(made && lock);
  ASSERT_TRUE(isTemporaryIdentifier(made->properties.identifier));

  // The folder's creation goes out and waits at the service; what was made in
  // it waits for its answer.
  test_.service().hold(Request::create, true);
  sending_ = std::jthread([this](std::stop_token stop) { domain().sendPendingChanges(stop); });
  const std::string sent = "create " + made->properties.identifier.rawValue();
  ASSERT_TRUE(waitFor([&] {
    const std::vector<std::string> log = test_.service().log();
    return std::ranges::find(log, sent) != log.end();
  }));

  // Once the rename recorded the lock's part (renamed, or removed after the
  // file took its contents), the answer arrives and is taken in before the
  // rename goes on.
  std::atomic<bool> armed = true;
  std::atomic<bool> answered = false;
  const auto renameRecorded = [&] {
    const std::optional<ReplicaItem> lockNow = replica.itemAtRow(lock->row);
    return !lockNow || lockNow->pending == PendingChange::remove || lockNow->properties.filename != "config.lock";
  };
  struct StopObserving {
    DomainHost& domain;
    ~StopObserving() { domain.setReplicaObserver(nullptr); }
  } stopObserving{domain()};
  domain().setReplicaObserver([&](const TouchedFolders&) {
    if (!renameRecorded() || !armed.exchange(false)) return;
    test_.service().hold(Request::create, false);
    answered = waitFor([&] {
      const std::optional<ReplicaItem> now = replica.itemAtRow(made->row);
      return now && !isTemporaryIdentifier(now->properties.identifier);
    });
  });

  EXPECT_EQ(::rename((folder / "config.lock").c_str(), (folder / "config").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(answered);  // the race was taken as meant
  sending_.join();
  for (int pass = 0; pass < 10 && !replica.pendingChanges().empty(); ++pass) domain().sendPendingChanges({});

  EXPECT_TRUE(replica.itemAt({"A", "d", "config"}));
  EXPECT_FALSE(replica.itemAt({"A", "d", "config.lock"}));
  EXPECT_NE(::access((folder / "config.lock").c_str(), F_OK), 0);
  const auto onService = entryNamed("a", "d");
  ASSERT_TRUE(onService);
  const auto configOnService = entryNamed(onService->first, "config");
  ASSERT_TRUE(configOnService);
  EXPECT_EQ(configOnService->second.contents, "new\n");
  EXPECT_FALSE(entryNamed(onService->first, "config.lock"));
}

INSTANTIATE_TEST_SUITE_P(GitsConfigLock, ViewRenamesTest,
                         ::testing::Values(LockRename{"ToANewName", false}, LockRename{"OverTheFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::host
