// Crash safety of the journaled mutations, for real: a child program runs a
// mutation and kills itself with SIGKILL at a named point; this process then
// runs the same mutation against the same folder and the same fake service,
// whose counters must show that the request took effect exactly once.
#include <csignal>

#include "sync/foundation/json_coding.h"

#include "sync/engine/engine_test_support.h"
#include "sync/engine/workspace_sync.h"

namespace vantrel::testing {
namespace {

// One journaled mutation: how to prepare the service for it, run it, and
// which of the service's operations carries it out.
struct Operation {
  const char* operation;  // the fake's name of the request
  const char* method;     // its HTTP method
  std::function<Item(fake::FakeState&)> arrange;  // the item acted on (the parent for makeFolder)
  std::function<void(const WorkspaceSync&, const Item&)> run;
};

std::vector<Operation> operations() {
  const auto folderIn = [](const char* name) {
    return [name](fake::FakeState& state) { return state.addFolder(kWorkspaceA, kRootA, name); };
  };
  return {
      {"createFolder", "POST", [](fake::FakeState& state) { return state.item(kWorkspaceA, kRootA); },
       [](const WorkspaceSync& sync, const Item& parent) { sync.makeFolder("request-1", parent.id, "New", {}); }},
      {"editItem", "PATCH", folderIn("Old"),
       [](const WorkspaceSync& sync, const Item& item) {
         sync.edit(item.id, item.metadataVersion, "Renamed", std::nullopt, true, {});
       }},
      {"trashItem", "POST", folderIn("Doomed"),
       [](const WorkspaceSync& sync, const Item& item) {
         sync.trash(item.id, item.metadataVersion, std::nullopt, {});
       }},
      {"restoreItem", "POST",
       [](fake::FakeState& state) { return state.trash(kWorkspaceA, state.addFolder(kWorkspaceA, kRootA, "Back").id); },
       [](const WorkspaceSync& sync, const Item& item) {
         ASSERT_TRUE(sync.restoreForMove(item.id, item.metadataVersion, std::nullopt, kRootA, {}));
       }},
      {"deleteItem", "POST", folderIn("Gone"),
       [](const WorkspaceSync& sync, const Item& item) {
         sync.deleteItem(item.id, item.metadataVersion, std::nullopt, {});
       }},
  };
}

class CrashTest : public EngineTest {
 protected:
  // Runs `operation` in a child program that dies at `point`; the child must
  // end by SIGKILL there.
  void runAndDie(const Operation& operation, const Item& item, std::string_view point) {
    const pid_t child = startChildTest(
        "CrashChild.DISABLED_RunsAnOperationUntilItsPoint",
        attachment({{"operation", operation.operation}, {"item", json::encodeText(item)}, {"point", std::string(point)}}));
    ASSERT_EQ(exitCodeOf(child), -SIGKILL);
  }
};

// The child program of runAndDie.
TEST(CrashChild, DISABLED_RunsAnOperationUntilItsPoint) {
  const ChildJob job = childJob();
  const AttachedEngine attached(job);
  const std::string point = job.at("point");
  const EngineTestHooks hooks{[&point](std::string_view reached) {
    if (reached == point) ::raise(SIGKILL);
  }};
  for (const Operation& operation : operations()) {
    if (operation.operation == job.at("operation")) operation.run(attached.engine(&hooks), json::decode<Item>(job.at("item")));
  }
  ADD_FAILURE() << "the point was never reached";
}

TEST_F(CrashTest, KilledBeforeTheSendTakesEffectOnceOnRepetition) {
  for (const Operation& operation : operations()) {
    SCOPED_TRACE(operation.operation);
    const Item item = operation.arrange(*service_.state());
    runAndDie(operation, item, EngineTestHooks::kEntryStored);
    EXPECT_EQ(effects(operation.operation), fake::EffectCounts{});

    operation.run(engine(), item);
    EXPECT_EQ(effects(operation.operation), (fake::EffectCounts{.carriedOut = 1}));
  }
}

TEST_F(CrashTest, KilledAfterTheServiceActedIsReplayedOnRepetition) {
  for (const Operation& operation : operations()) {
    SCOPED_TRACE(operation.operation);
    const Item item = operation.arrange(*service_.state());
    runAndDie(operation, item, EngineTestHooks::kRequestAccepted);
    EXPECT_EQ(effects(operation.operation), (fake::EffectCounts{.carriedOut = 1}));

    operation.run(engine(), item);
    EXPECT_EQ(effects(operation.operation), (fake::EffectCounts{.carriedOut = 1, .replayed = 1}));
  }
}

TEST_F(CrashTest, LostResponsesAreReplayedOnRepetition) {
  for (const Operation& operation : operations()) {
    SCOPED_TRACE(operation.operation);
    const Item item = operation.arrange(*service_.state());
    // Every attempt of the first call is carried out or replayed, and its
    // answer lost: the call fails with the outcome unrecorded.
    fake::Fault lost = fake::Fault::of(fake::FaultKind::loseResponseAfterHandling, operation.method, "/v1/.*");
    lost.times = 3;
    service_.state()->faults.add(lost);
    const WorkspaceSync sync = engine();
    EXPECT_THROW(operation.run(sync, item), URLError);

    operation.run(sync, item);
    EXPECT_EQ(effects(operation.operation), (fake::EffectCounts{.carriedOut = 1, .replayed = 3}));
    service_.state()->faults.clear();
  }
}

}  // namespace
}  // namespace vantrel::testing
