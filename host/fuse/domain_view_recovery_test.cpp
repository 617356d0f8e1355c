// What a view finds of a daemon killed while it sent a new file (the draft's
// record, and the creation the replica had already recorded for it), or of a
// crash or power cut while a file was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "host/fuse/domain_view.h"
#include "host/test_host.h"
#include "platform/base/error.h"
#include "platform/base/sha256.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using Request = scripted::ScriptedService::Request;

TEST(DomainViewRecoveryTest, ANewFileWhoseCreationWasRecordedBeforeTheCrashIsCreatedOnce) {
  if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
    GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
  } else {
    ::close(fd);
  }
  TestHost test;
  DomainHost& domain = test.addDomain("work", "Work");
  const ItemIdentifier& root = ItemIdentifier::rootContainer();
  // The state a kill leaves after the view closed a new file: the creation is
  // recorded in the replica (its request never answered), and the draft's
  // record still names only where the file goes.
  test.service().hold(Request::create, true);
  const std::filesystem::path written = test.localFile("written");
  {
    std::stop_source stop;
    std::jthread closing([&] {
      try {
        domain.createFile(root, "new.txt", written, nullptr, stop.get_token());
      } catch (const CancellationError&) {
      }
    });
    for (int wait = 0; wait < 6000 && test.service().log().empty(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(test.service().log().empty());
    stop.request_stop();
  }
  test.service().hold(Request::create, false);
  const std::filesystem::path draft = domain.replica().temporaryDirectory() / "draft-left-by-the-crash";
  std::filesystem::copy_file(written, draft);
  std::ofstream(draft.string() + ".json")
      << nlohmann::json{{"parent", root.rawValue()}, {"name", "new.txt"}, {"size", 7}}.dump();

  const DomainView view(test.host().requireDomain("work"), test.folder() / "mnt");
  domain.sendPendingChanges({});

  std::vector<std::string> made;
  for (const auto& [identifier, entry] : test.service().entries()) {
    if (entry.name == "new.txt" && entry.contents == "written") made.push_back(identifier);
  }
  ASSERT_EQ(made.size(), 1u);
  const auto children = domain.replica().children(root);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].properties.identifier.rawValue(), made[0]);
  EXPECT_EQ(children[0].pending, PendingChange::none);
  EXPECT_EQ(children[0].syncState, SyncState::synced);
  EXPECT_FALSE(std::filesystem::exists(draft));
}


// The contents of every file below `folder`, by name.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    found[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return found;
}

// A draft of an existing file left by an earlier run: sent only when it holds
// exactly what its record says was synced; kept aside otherwise.
TEST(DomainViewRecoveryTest, ADraftIsSentAtStartOnlyWhenItHoldsWhatWasSyncedWhenItWasClosed) {
  if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
    GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
  } else {
    ::close(fd);
  }
  struct Case {
    const char* what;
    std::optional<std::int64_t> syncedSize;  // in the record; none: never closed
    std::string left;                        // what the draft holds after the crash
    bool sent;
    bool replicaLostIt = false;  // the record names a change the replica no longer has (its commit was not synced)
    std::string digested{};      // the contents whose digest the record holds, if any
  };
  const std::vector<Case> cases{
      {"closed, whole", 12, "new contents", true},
      {"closed, and a power cut took the replica's record of it", 12, "new contents", true, true},
      {"closed, and a power cut lost the unsynced end", 12, "new c", false},
      {"closed with its digest, whole", 12, "new contents", true, false, "new contents"},
      {"closed with its digest, and a power cut kept the record but not the last bytes", 12,
       std::string("new con\0\0\0\0\0", 12), false, false, "new contents"},
      {"written and never closed", std::nullopt, "half of it", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHost test;
    test.service().put("doc", {ItemIdentifier::rootContainer().rawValue(), "doc.txt", false, "good version", 1});
    DomainHost& domain = test.addDomain("work", "Work");
    test.syncAll(ItemIdentifier::rootContainer(), "work");
    const auto item = domain.replica().item(ItemIdentifier("doc"));
    ASSERT_TRUE(item);
    const std::filesystem::path draft = domain.replica().temporaryDirectory() / "draft-left";
    std::ofstream(draft, std::ios::binary) << c.left;
    nlohmann::json record{{"row", item->row}};
    if (c.syncedSize) record["size"] = *c.syncedSize;
    if (c.replicaLostIt) record["serial"] = item->changeSerial + 1;
    if (!c.digested.empty()) record["sha256"] = Sha256::hexOf(c.digested);
    std::ofstream(draft.string() + ".json") << record.dump();

    const std::filesystem::path preserved = test.folder() / "kept";
    {
      const DomainView view(test.host().requireDomain("work"), test.folder() / "mnt", preserved);
      domain.sendPendingChanges({});
    }
    EXPECT_EQ(test.service().entry("doc")->contents, c.sent ? c.left : "good version");
    const std::map<std::string, std::string> kept =
        c.sent ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"doc.txt", c.left}};
    EXPECT_EQ(filesBelow(preserved), kept);
    EXPECT_FALSE(std::filesystem::exists(draft));
  }
}
}  // namespace
}  // namespace vantrel::host
