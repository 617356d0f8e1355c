// What a view finds of a daemon killed while it sent a new file: the draft's
// record, and the creation the replica had already recorded for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "host/fuse/domain_view.h"
#include "host/test_host.h"
#include "platform/base/error.h"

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
  std::ofstream(draft.string() + ".json") << nlohmann::json{{"parent", root.rawValue()}, {"name", "new.txt"}}.dump();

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

}  // namespace
}  // namespace vantrel::host
