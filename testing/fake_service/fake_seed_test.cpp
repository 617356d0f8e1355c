// Seeds: every id a UUID, drawn when the seed leaves it out.
#include <gtest/gtest.h>

#include "platform/base/manual_clock.h"
#include "platform/base/uuid.h"
#include "testing/fake_service/fake_seed.h"
#include "testing/fake_service/fake_signin.h"

namespace vantrel::fake {
namespace {

constexpr const char* kUser = "5b0c7a52-2f4e-4c61-9d0e-6f1a3b2c4d5e";

class SeedTest : public ::testing::Test {
 protected:
  // Declared before state_, because members are initialized in declaration order and state_ is
  // built from the clock.
  ManualClock clock_;
  FakeState state_{clock_, WallClock::now()};
};

// The seed gives one file path and no ids, so the workspace, its root, the folder on the way and
// the file all need drawn ones.
TEST_F(SeedTest, WorkspacesWithoutIdsGetUUIDsForThemselvesTheirRootsAndTheirItems) {
  applySeed(state_, json::decode<Seed>(std::string(R"({"users": [{"userId": ")") + kUser + R"("}],
    "browserUser": ")" + kUser + R"(",
    "workspaces": [{"name": "Team", "members": [{"userId": ")" + kUser + R"(", "role": "editor"}],
                    "files": [{"path": "Notes/today.txt", "contents": "hello"}]}]})"));
  // ASSERT rather than EXPECT, because the next line reads element 0.
  ASSERT_EQ(state_.workspaceOrder.size(), 1u);
  const FakeWorkspace& space = state_.workspace(state_.workspaceOrder[0]);
  EXPECT_TRUE(Uuid::parse(space.id)) << space.id;
  EXPECT_TRUE(Uuid::parse(space.rootId)) << space.rootId;
  // The root, "Notes" and "today.txt"; the folder exists only because the file's path runs through
  // it.
  EXPECT_EQ(space.items.size(), 3u);
  for (const auto& [id, item] : space.items) EXPECT_TRUE(Uuid::parse(id)) << item.name << ": " << id;
  EXPECT_EQ(signIn(state_).browserUser, kUser);
}

TEST_F(SeedTest, RefusesAnIdThatIsNoUUIDAndSaysWhichOne) {
  const std::string user = std::string(R"({"userId": ")") + kUser + R"("})";
  const std::string member = std::string(R"([{"userId": ")") + kUser + R"(", "role": "editor"}])";
  // Each case spoils a single id and keeps the others valid, so the refusal can be traced to that
  // id.
  const struct {
    const char* what;
    std::string seed;
  } cases[] = {
      {"user id", R"({"users": [{"userId": "u1"}], "workspaces": []})"},
      {"workspace id", R"({"users": [)" + user + R"(], "workspaces": [{"id": "w1", "name": "T", "members": [] }]})"},
      {"root id", R"({"users": [)" + user + R"(], "workspaces": [{"name": "T", "rootId": "root-w1", "members": []}]})"},
      {"folder id", R"({"users": [)" + user + R"(], "workspaces": [{"name": "T", "members": )" + member +
                        R"(, "folders": [{"path": "A", "id": "a"}]}]})"},
      {"file id", R"({"users": [)" + user + R"(], "workspaces": [{"name": "T", "members": )" + member +
                      R"(, "files": [{"path": "a.txt", "contents": "", "id": "file-a"}]}]})"},
  };
  for (const auto& [what, seed] : cases) {
    SCOPED_TRACE(what);
    // A fresh state for each case, since a refused seed leaves its user behind.
    ManualClock clock;
    FakeState state(clock, WallClock::now());
    try {
      applySeed(state, json::decode<Seed>(seed));
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const FakeError& error) {
      // The words are matched together with "seed's ", as checkedId writes them, so the message
      // must name the right kind of id and not merely mention it.
      EXPECT_NE(std::string(error.what()).find(std::string("seed's ") + what), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("not a UUID"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace vantrel::fake
