// The state folder: what a client holds on to survives a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/manual_clock.h"
#include "testing/fake_service/fake_signin.h"
#include "testing/fake_service/fake_state_file.h"

namespace vantrel::fake {
namespace {

class StateFileTest : public ::testing::Test {
 protected:
  StateFileTest() {
    char pattern[] = "/tmp/vantrel-fake-state-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern must be a writable array. The "state"
    // folder below it does not exist yet, which leaves its creation to saveState.
    folder_ = std::filesystem::path(mkdtemp(pattern)) / "state";
  }
  // Removes the directory mkdtemp made, not just the "state" folder inside it.
  ~StateFileTest() override { std::filesystem::remove_all(folder_.parent_path()); }

  ManualClock clock_;
  std::filesystem::path folder_;
};

TEST_F(StateFileTest, ARestartedStateKeepsItsHistoryItemsContentsTokensAndRecords) {
  FakeState first(clock_, WallClock::now());
  first.addUser("u1");
  first.addAccessToken({"bearer", "u1", std::nullopt});
  first.addWorkspace("w1", "Team", "team", "root-w1");
  first.setMembership("u1", "w1", Role::editor);
  // The length is given because the bytes begin with a NUL, at which a plain C string would end: 3
  // escaped bytes and the 5 of " text" make 8.
  const Schemas::Item file = first.addFile("w1", "root-w1", "binary.bin", std::string("\0\xff\x01 text", 8));
  first.trash("w1", first.addFolder("w1", "root-w1", "Old").id);
  signIn(first).browserUser = "u1";
  signIn(first).refreshTokens["refresh-1"] = "u1";
  signIn(first).profiles["u1"] = SignInProfile{.email = "u1@example.test"};
  first.idempotency[{"u1", "w1", "createFolder", "k1"}] = {"POST /v1/...", 200, R"({"id":"x"})"};
  // Taken after the last change and before saving, so it points at the head of the very log that
  // is written.
  const std::string cursor = first.headCursor("w1");
  saveState(first, folder_);

  FakeState second(clock_, WallClock::now());
  ASSERT_TRUE(loadState(second, folder_));
  EXPECT_EQ(second.history, first.history);
  EXPECT_EQ(second.parseCursor("w1", cursor), first.parseCursor("w1", cursor));
  EXPECT_EQ(second.workspace("w1").items, first.workspace("w1").items);
  EXPECT_EQ(second.workspace("w1").log.size(), first.workspace("w1").log.size());
  EXPECT_EQ(second.workspace("w1").contents.at(*file.contentVersionId).bytes, std::string("\0\xff\x01 text", 8));
  EXPECT_EQ(second.membership("u1", "w1")->generation, first.membership("u1", "w1")->generation);
  EXPECT_NE(second.authenticate("Bearer bearer"), nullptr);
  EXPECT_EQ(signIn(second).browserUser, "u1");
  EXPECT_EQ(signIn(second).refreshTokens.at("refresh-1"), "u1");
  EXPECT_EQ(signIn(second).profiles.at("u1").email, "u1@example.test");
  EXPECT_EQ(second.idempotency.at({"u1", "w1", "createFolder", "k1"}).body, R"({"id":"x"})");

  // A fresh state is another history: the old cursor is foreign to it.
  FakeState fresh(clock_, WallClock::now());
  // The workspace gets the same id as before, so an unknown id cannot be the reason the cursor is
  // refused.
  fresh.addWorkspace("w1", "Team", "team", "root-w1");
  EXPECT_FALSE(fresh.parseCursor("w1", cursor));
}

TEST_F(StateFileTest, AFolderWithoutARecordLoadsNothingAndABrokenRecordIsRefused) {
  FakeState state(clock_, WallClock::now());
  // Here not even the folder exists, since nothing was saved.
  EXPECT_FALSE(loadState(state, folder_));
  EXPECT_TRUE(state.users.empty());

  std::filesystem::create_directories(folder_);
  // Well-formed JSON with nothing but a history, so it parses and fails in decoding. The temporary
  // stream closes at the end of the statement, so the bytes are on file before loadState reads
  // them.
  std::ofstream(stateFile(folder_)) << R"({"history": "h"})";
  EXPECT_THROW(loadState(state, folder_), std::runtime_error);
}

}  // namespace
}  // namespace vantrel::fake
