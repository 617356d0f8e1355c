// Real programs in a real mount while the domain syncs beside them, as the
// daemon's loop does: listings and batches of changes are asked for before
// and applied after the creations and renames the programs make, and must
// lose none of them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "host/fuse/domain_view.h"
#include "host/fuse/mount_test_support.h"
#include "host/test_host.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using Request = scripted::ScriptedService::Request;
const std::string kRoot = ItemIdentifier::rootContainer().rawValue();

// Starts `script` under sh in a child process, in `folder`, with a home of its
// own; ended by timeout(1) after five minutes, so a hung mount fails the test.
pid_t startShell(const std::string& script, const std::filesystem::path& folder) {
  return testing::startProgram({"env", "-C", folder.string(), "HOME=" + folder.string(), "GIT_CONFIG_NOSYSTEM=1",
                                "timeout", "300", "sh", "-ec", script});
}

int runShell(const std::string& script, const std::filesystem::path& folder) {
  return testing::exitStatus(startShell(script, folder));
}

TestHost::Options smallReports() {
  TestHost::Options options;
  options.suggestedPageSize = 2;
  options.suggestedBatchSize = 1;
  return options;
}

class ViewListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
    test_.service().put("a", {kRoot, "A", true, "", 1});
    test_.service().put("b", {kRoot, "B", true, "", 1});
    test_.addDomain("work", "Work");
    view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  }
  void TearDown() override {
    syncing_ = {};
    view_.reset();
  }

  DomainHost& domain() { return test_.domain("work"); }

  // Until the test ends: the working set's changes applied over and over,
  // and the two folders listed afresh now and then (as after an expired anchor).
  void syncInTheBackground() {
    syncing_ = std::jthread([this](std::stop_token stop) {
      for (int pass = 0; !stop.stop_requested(); ++pass) {
        try {
          domain().sync(ItemIdentifier::workingSet(), stop);
          if (pass % 4 == 0) {
            const ItemIdentifier folder(pass % 8 == 0 ? "a" : "b");
            domain().replica().resetContainer(folder);
            domain().sync(folder, stop);
          }
        } catch (...) {
          // A pass the test's end cancelled, or a folder gone meanwhile.
        }
      }
    });
  }

  // The service's item named `name` under the item `parent`.
  std::optional<scripted::ScriptedService::Entry> entryNamed(const std::string& parent, const std::string& name) {
    for (const auto& [identifier, entry] : test_.service().entries()) {
      if (entry.parent == parent && entry.name == name) return entry;
    }
    return std::nullopt;
  }
  std::optional<std::string> identifierNamed(const std::string& parent, const std::string& name) {
    for (const auto& [identifier, entry] : test_.service().entries()) {
      if (entry.parent == parent && entry.name == name) return identifier;
    }
    return std::nullopt;
  }

  // Everything below the service's item `top`, by path: a file's contents, "/" for a folder.
  std::map<std::string, std::string> serviceTree(const std::string& top) {
    const auto entries = test_.service().entries();
    std::map<std::string, std::string> tree;
    for (const auto& [identifier, entry] : entries) {
      std::string path = entry.name;
      std::string parent = entry.parent;
      while (parent != top && entries.contains(parent)) {
        path = entries.at(parent).name + "/" + path;
        parent = entries.at(parent).parent;
      }
      if (parent == top) tree[path] = entry.isFolder ? "/" : entry.contents;
    }
    return tree;
  }
  // The same of a local folder.
  static std::map<std::string, std::string> localTree(const std::filesystem::path& top) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
      const std::string path = entry.path().lexically_relative(top).string();
      if (entry.is_directory()) {
        tree[path] = "/";
      } else {
        std::ifstream in(entry.path(), std::ios::binary);
        tree[path] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return tree;
  }

  // Small pages and batches: many reports, each asked for a moment before it
  // is applied, so that the programs' changes fall between the two.
  TestHost test_{smallReports()};
  std::filesystem::path mount_ = test_.folder() / "mnt";
  std::unique_ptr<DomainView> view_;
  std::jthread syncing_;
};

// The lock-then-rename pattern of git, editors and rsync, in new folders, by
// two programs at once.
TEST_F(ViewListingTest, LockCreateRenameLoopsInTwoFoldersLoseNothing) {
  syncInTheBackground();
  constexpr int kFolders = 100;
  const std::string loop = "for i in $(seq 1 " + std::to_string(kFolders) +
                           "); do mkdir d$i; echo one > d$i/config.lock; mv d$i/config.lock d$i/config;"
                           " echo two > d$i/config.lock; mv -f d$i/config.lock d$i/config;"
                           " test \"$(cat d$i/config)\" = two; test ! -e d$i/config.lock; done";
  const pid_t a = startShell(loop, mount_ / "A");
  const pid_t b = startShell(loop, mount_ / "B");
  EXPECT_EQ(testing::exitStatus(a), 0);
  EXPECT_EQ(testing::exitStatus(b), 0);
  syncing_ = {};

  domain().sendPendingChanges({});
  for (const std::string top : {"a", "b"}) {
    for (int i = 1; i <= kFolders; ++i) {
      const auto folder = identifierNamed(top, "d" + std::to_string(i));
      ASSERT_TRUE(folder) << top << "/d" << i;
      const auto config = entryNamed(*folder, "config");
      ASSERT_TRUE(config) << top << "/d" << i;
      EXPECT_EQ(config->contents, "two\n");
      EXPECT_FALSE(entryNamed(*folder, "config.lock")) << top << "/d" << i;
    }
  }
}

// Two programs creating, renaming over and removing new files at once: each
// new item's contents stay its own (row numbers are never handed out twice).
TEST_F(ViewListingTest, TwoGitClonesAtOnceAreCompleteAndConsistent) {
  const std::filesystem::path source = test_.folder() / "source";
  std::filesystem::create_directories(source);
  ASSERT_EQ(runShell("git init -q .; for i in $(seq 1 12); do mkdir -p d$((i % 3)); echo $i > d$((i % 3))/f$i;"
                     " git add .; git -c user.name=t -c user.email=t@example.com commit -qm c$i; done",
                     source),
            0);
  syncInTheBackground();
  const std::string clone = "git clone -q '" + source.string() + "' clone";
  const pid_t a = startShell(clone, mount_ / "A");
  const pid_t b = startShell(clone, mount_ / "B");
  EXPECT_EQ(testing::exitStatus(a), 0);
  EXPECT_EQ(testing::exitStatus(b), 0);
  syncing_ = {};

  for (const std::string folder : {"A", "B"}) {
    const std::filesystem::path cloned = mount_ / folder / "clone";
    EXPECT_EQ(runShell("git fsck --strict --no-progress; test -z \"$(git status --porcelain)\";"
                       " test \"$(git rev-list --count HEAD)\" = 12",
                       cloned),
              0)
        << folder;
  }
}

// A file removed whose removal the service has not answered yet leaves its
// name free: the lock or file written next under that name is found by it.
TEST_F(ViewListingTest, AFileWrittenWhereOneWasJustRemovedIsFoundByItsName) {
  test_.service().put("x", {"a", "x", false, "old", 1});
  test_.service().put("l", {"a", "config.lock", false, "sent lock", 1});
  test_.service().put("c", {"a", "config", false, "config", 1});
  domain().list(ItemIdentifier::rootContainer(), {});
  domain().list(ItemIdentifier("a"), {});
  ASSERT_EQ(runShell("rm x; echo new > x; test \"$(cat x)\" = new;"
                     " mv -f config.lock config; echo next > config.lock; test \"$(cat config.lock)\" = next;"
                     " test \"$(ls)\" = \"$(printf 'config\\nconfig.lock\\nx')\"",
                     mount_ / "A"),
            0);
  domain().sendPendingChanges({});
  EXPECT_EQ(entryNamed("a", "x")->contents, "new\n");
  EXPECT_EQ(entryNamed("a", "config")->contents, "sent lock");
  EXPECT_EQ(entryNamed("a", "config.lock")->contents, "next\n");
  EXPECT_EQ(test_.service().entries().size(), 5u);  // the two folders and the three files
  EXPECT_EQ(runShell("test \"$(ls)\" = \"$(printf 'config\\nconfig.lock\\nx')\"", mount_ / "A"), 0);
}

// A tree copied into the mount, then partly moved and removed, while the
// domain's loop sends in the background (several changes at a time), as the
// daemon runs it: the service ends with the same tree, byte for byte.
TEST_F(ViewListingTest, ATreeMadeWhileChangesAreSentArrivesWholeOnTheService) {
  const std::filesystem::path source = test_.folder() / "source";
  for (int d = 0; d < 4; ++d) {
    for (int s = 0; s < 3; ++s) {
      const std::filesystem::path folder = source / ("d" + std::to_string(d)) / ("s" + std::to_string(s));
      std::filesystem::create_directories(folder);
      for (int f = 0; f < 10; ++f) std::ofstream(folder / ("f" + std::to_string(f))) << d << s << f << "\n";
    }
  }
  const std::string script = "cp -r '" + source.string() + "' tree; mv tree/d1 tree/moved; mv tree/d0/s0 tree/d3/s9;"
                             " rm tree/d2/s0/f0; rm -r tree/d2/s1; echo changed > tree/d3/s9/f1";
  ASSERT_EQ(runShell(script, test_.folder()), 0);  // the expected tree, in a plain folder
  domain().start();
  syncInTheBackground();
  ASSERT_EQ(runShell(script, mount_ / "A"), 0);
  syncing_ = {};
  for (int pass = 0; pass < 20 && !domain().replica().pendingChanges().empty(); ++pass) domain().sendPendingChanges({});

  EXPECT_TRUE(domain().replica().pendingChanges().empty());
  const auto tree = identifierNamed("a", "tree");
  ASSERT_TRUE(tree);
  const std::map<std::string, std::string> expected = localTree(test_.folder() / "tree");
  EXPECT_EQ(serviceTree(*tree), expected);
  EXPECT_EQ(localTree(mount_ / "A" / "tree"), expected);
}

// Offline, a folder made in the view takes files at once: looking into it
// never asks the service, which is not reachable.
TEST_F(ViewListingTest, AFolderMadeOfflineTakesFilesAndIsSentLater) {
  domain().list(ItemIdentifier::rootContainer(), {});
  domain().list(ItemIdentifier("a"), {});
  test_.service().failNext(Request::create, std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)));
  test_.service().failNext(Request::enumerate, std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)));
  ASSERT_EQ(runShell("mkdir o; mkdir o/inner; echo x > o/f; echo y > o/inner/g; test \"$(cat o/f)\" = x", mount_ / "A"),
            0);
  domain().sendPendingChanges({});  // an attempt while the service is unreachable
  EXPECT_FALSE(entryNamed("a", "o"));

  domain().signal(ItemIdentifier::workingSet());
  domain().sendPendingChanges({});
  const auto folder = identifierNamed("a", "o");
  ASSERT_TRUE(folder);
  EXPECT_EQ(entryNamed(*folder, "f")->contents, "x\n");
  const auto inner = identifierNamed(*folder, "inner");
  ASSERT_TRUE(inner);
  EXPECT_EQ(entryNamed(*inner, "g")->contents, "y\n");
}

}  // namespace
}  // namespace vantrel::host
