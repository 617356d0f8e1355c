// The sync library driven as the application and the extension drive it, in
// two processes sharing one container and one fake service: the catalog
// refresh beside the workspace engine, a workspace that leaves and comes
// back, another user's changes, this program's own changes seen by the other
// program's index, and an outage with the recovery after it.
#include "testing/end_to_end/end_to_end_test_support.h"

namespace vantrel::testing {
namespace {

using Strings = std::vector<std::string>;

// The other program's side: once the gate opens, it refreshes the catalog,
// which by then lists workspaces A and C.
TEST(EndToEndOtherProgram, DISABLED_RefreshesTheCatalog) {
  runOtherProgram([](const Program& program, const ChildJob& job) {
    Gate::waitIn(job);
    const AccountMount refreshed = program.storedAccount().refresh(program.settings, program.api(), {});
    requireNames(workspaceIDs(refreshed), {kWorkspaceA, kWorkspaceC}, "refreshed catalog");
  });
}

TEST_F(EndToEndTest, CatalogRefreshedByTheOtherProgramWhileThisOneSynchronises) {
  addFolder(kRootA, "Plans");
  addFile(addFolder(kRootA, "Reports").id, "q1.txt", "first quarter");
  {
    // The user joins workspace C and leaves B; the record knows nothing yet.
    auto state = fake.state();
    state->addWorkspace(kWorkspaceC, "Ops", "ops", kRootC);
    state->setMembership(kUserID, kWorkspaceC, fake::Role::editor);
    state->addFolder(kWorkspaceC, kRootC, "Runbooks");
    state->removeMembership(kUserID, kWorkspaceB);
  }
  const AccountMount signedIn = storedAccount();
  EXPECT_EQ(workspaceIDs(signedIn), (Strings{kWorkspaceA, kWorkspaceB}));

  Gate start;
  const pid_t application = otherProgram("RefreshesTheCatalog", start.job());
  const WorkspaceSync design = engineFor(kWorkspaceA);
  start.open();
  const std::vector<Item> top = finderListing(design, Scope::children(kRootA));
  EXPECT_EQ(namesOf(top), (Strings{"Plans", "Reports"}));
  EXPECT_EQ(finderNames(design, Scope::children(itemNamed(top, "Reports").id)), Strings{"q1.txt"});
  ASSERT_EQ(exitCodeOf(application), 0);

  // This program sees the other one's refresh in the record it loads next:
  // the same sign-in, the new catalog.
  const AccountMount refreshed = storedAccount();
  EXPECT_EQ(refreshed.sessionID(), signedIn.sessionID());
  EXPECT_EQ(workspaceIDs(refreshed), (Strings{kWorkspaceA, kWorkspaceC}));
  EXPECT_EQ(finderNames(engineFor(kWorkspaceC), Scope::children(kRootC)), Strings{"Runbooks"});
  expectNoSuchItem([&] { refreshed.requireMembership(entryOf(signedIn, kWorkspaceB)); });
}

TEST_F(EndToEndTest, WorkspaceLeftAndJoinedAgainAnswersByItsMembership) {
  {
    auto state = fake.state();
    for (const char* name : {"contract.pdf", "invoice.pdf"}) state->addFile(kWorkspaceB, kRootB, name, name);
  }
  const AccountMount member = storedAccount();
  const CatalogEntry legal = entryOf(member, kWorkspaceB);
  const WorkspaceSync held = engineFor(member, legal);
  const LocalPage first = held.finderPage(Scope::children(kRootB), std::nullopt, std::nullopt, 1, {});
  ASSERT_TRUE(first.next);
  const Item listed = first.items.at(0);

  fake.state()->removeMembership(kUserID, kWorkspaceB);
  const AccountMount left = member.refresh(settings(), api(), {});
  EXPECT_EQ(workspaceIDs(left), Strings{kWorkspaceA});
  expectNoSuchItem([&] { left.requireMembership(legal); });
  // The service refuses the engine held under the old membership, and a
  // refusal is never answered from the index.
  expectServiceError([&] { held.finderAnchor({}); }, ErrorCode::forbidden);
  expectServiceError([&] { held.finderItem(listed.id, {}); }, ErrorCode::forbidden);
  expectServiceError([&] { held.makeFolder("folder-1", kRootB, "Drafts", {}); }, ErrorCode::forbidden);
  // The folder was last synchronised under that membership: a listing in
  // progress still ends from the index, without a request.
  const std::size_t sent = fake.requests().size();
  EXPECT_EQ(held.finderPage(Scope::children(kRootB), std::nullopt, first.next, 1, {}).items.size(), 1u);
  EXPECT_EQ(fake.requests().size(), sent);

  // Joining again is a new membership, under a new generation.
  fake.state()->setMembership(kUserID, kWorkspaceB, fake::Role::reader);
  const AccountMount rejoined = left.refresh(settings(), api(), {});
  const CatalogEntry again = entryOf(rejoined, kWorkspaceB);
  EXPECT_NE(again.generation, legal.generation);
  expectSyncError([&] { rejoined.requireMembership(legal); }, SyncError::expiredAnchor());
  const WorkspaceSync current = engineFor(rejoined, again);
  EXPECT_FALSE(current.membershipIsCurrent());
  expectSyncError([&] { current.finderPage(Scope::children(kRootB), std::nullopt, first.next, 1, {}); },
                  SyncError::invalidPage());
  goOffline(fake::FaultKind::errorStatus);
  expectServiceError([&] { current.finderAnchor({}); }, ErrorCode::temporary_failure);
  goOnline();

  // The first pass under the new membership makes it current; the old
  // engine's generation no longer is.
  EXPECT_EQ(finderNames(current, Scope::children(kRootB)), (Strings{"contract.pdf", "invoice.pdf"}));
  EXPECT_TRUE(current.membershipIsCurrent());
  EXPECT_FALSE(held.membershipIsCurrent());
}

TEST_F(EndToEndTest, AnotherUsersChangesAppearAfterTheNextPass) {
  const Item plans = addFolder(kRootA, "Plans");
  const Item reports = addFolder(kRootA, "Reports");
  const Item draft = addFile(kRootA, "draft.txt", "draft");
  addFile(reports.id, "q1.txt", "first quarter");
  const WorkspaceSync design = engineFor(kWorkspaceA);
  const Anchor before = design.finderAnchor({});
  EXPECT_EQ(finderNames(design, Scope::children(kRootA)), (Strings{"Plans", "Reports", "draft.txt"}));
  EXPECT_TRUE(finderListing(design, Scope::trash()).empty());

  const Item inbox = addFolder(kRootA, "Inbox");
  {
    auto state = fake.state();
    state->rename(kWorkspaceA, plans.id, "Plans 2025");
    state->move(kWorkspaceA, reports.id, inbox.id);
    state->trash(kWorkspaceA, draft.id);
  }
  // A listing begun at the earlier anchor reads as it was then, except for
  // the trashed file: its removal barrier hides it from old pages too.
  EXPECT_EQ(namesOf(design.finderPage(Scope::children(kRootA), before, std::nullopt, 10, {}).items),
            (Strings{"Plans", "Reports"}));
  // A fresh one shows every change.
  EXPECT_EQ(finderNames(design, Scope::children(kRootA)), (Strings{"Inbox", "Plans 2025"}));
  EXPECT_EQ(finderNames(design, Scope::children(inbox.id)), Strings{"Reports"});
  EXPECT_EQ(finderNames(design, Scope::children(reports.id)), Strings{"q1.txt"});
  EXPECT_EQ(finderNames(design, Scope::trash()), Strings{"draft.txt"});
  EXPECT_EQ(design.finderItem(reports.id, {}).parentId, inbox.id);

  // Deleted for good, the trashed file leaves the trash too.
  fake.state()->deletePermanently(kWorkspaceA, draft.id);
  EXPECT_TRUE(finderListing(design, Scope::trash()).empty());
  // All of it came through the change feed: the snapshot is the first one.
  EXPECT_EQ(design.finderAnchor({}).generation, before.generation);
}

// The other program's side: once the gate opens, a pass of its own finds
// Projects made with plan-v2.txt moved into it, Old trashed and Scratch
// deleted.
TEST(EndToEndOtherProgram, DISABLED_FindsTheChangesOfTheFirst) {
  runOtherProgram([](const Program& program, const ChildJob& job) {
    Gate::waitIn(job);
    const WorkspaceSync sync = program.engineFor(kWorkspaceA);
    const std::vector<Item> top = finderListing(sync, Scope::children(kRootA));
    requireNames(namesOf(top), {"Projects"}, "workspace root");
    const Item projects = itemNamed(top, "Projects");
    requireNames(finderNames(sync, Scope::children(projects.id)), {"plan-v2.txt"}, "Projects");
    requireNames(finderNames(sync, Scope::trash()), {"Old"}, "trash");
    requireNames(finderNames(sync, Scope::workingSet()), {"Old", "Projects", "plan-v2.txt"}, "working set");
    // The system repeats the folder's creation in this process: the
    // journal of the shared index answers it.
    require(sync.makeFolder("create-projects", kRootA, "Projects", {}).id == projects.id, "repeated creation");
  });
}

TEST_F(EndToEndTest, ThisProgramsChangesReachTheOtherProgramsIndex) {
  const Item old = addFolder(kRootA, "Old");
  const Item scratch = addFolder(kRootA, "Scratch");
  const Item plan = addFile(kRootA, "plan.txt", "plan");
  // The other program checks, after a pass of its own over the shared index
  // file, what this one changed at the service.
  Gate changed;
  const pid_t extension = otherProgram("FindsTheChangesOfTheFirst", changed.job());

  const WorkspaceSync design = engineFor(kWorkspaceA);
  const Item projects = design.makeFolder("create-projects", kRootA, "Projects", {});
  const Item moved = design.edit(plan.id, plan.metadataVersion, "plan-v2.txt", projects.id, true, {});
  EXPECT_EQ(moved.parentId, projects.id);
  EXPECT_EQ(design.trash(old.id, old.metadataVersion, std::nullopt, {}).trashRootId, old.id);
  design.deleteItem(scratch.id, scratch.metadataVersion, std::nullopt, {});
  changed.open();
  ASSERT_EQ(exitCodeOf(extension), 0);

  EXPECT_EQ(fake.state()->effects("createFolder"), (fake::EffectCounts{.carriedOut = 1}));
  EXPECT_EQ(finderNames(design, Scope::children(projects.id)), Strings{"plan-v2.txt"});
  EXPECT_EQ(fake.state()->findItem(kWorkspaceA, scratch.id), nullptr);
}

// How an outage looks to the client: the service answers that it is
// unavailable, or the connection drops before any answer.
struct Outage {
  const char* name;
  fake::FaultKind kind;
};
void PrintTo(const Outage& outage, std::ostream* out) { *out << outage.name; }

// The other program's side: its catalog refresh fails as offline.
TEST(EndToEndOtherProgram, DISABLED_RefreshesOffline) {
  runOtherProgram([](const Program& program, const ChildJob&) {
    const std::string failure =
        unlessOffline([&] { program.storedAccount().refresh(program.settings, program.api(), {}); });
    require(failure.empty(), "the refresh did not fail as offline: " + failure);
  });
}

class EndToEndOfflineTest : public EndToEndTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(EndToEndOfflineTest, ReadsComeFromTheIndexAndWritesFailUntilTheServiceIsBack) {
  const Item plans = addFolder(kRootA, "Plans");
  addFile(kRootA, "notes.txt", "notes");
  const WorkspaceSync design = engineFor(kWorkspaceA);
  const Anchor online = design.finderAnchor({});
  const std::string record = readText(recordFile());

  goOffline(GetParam().kind);
  EXPECT_EQ(design.finderAnchor({}), online);
  EXPECT_EQ(design.finderItem(plans.id, {}).name, "Plans");
  EXPECT_EQ(finderNames(design, Scope::children(kRootA)), (Strings{"Plans", "notes.txt"}));
  EXPECT_EQ(unlessOffline([&] { design.makeFolder("create-archive", kRootA, "Archive", {}); }), "");
  const pid_t application = otherProgram("RefreshesOffline");
  ASSERT_EQ(exitCodeOf(application), 0);
  EXPECT_EQ(readText(recordFile()), record);
  addFolder(kRootA, "Added meanwhile");

  goOnline();
  EXPECT_EQ(design.finderAnchor({}).sequence, online.sequence + 1);
  // The system repeats the failed creation: it goes out with the key
  // journaled by the first attempts and takes effect once.
  EXPECT_EQ(design.makeFolder("create-archive", kRootA, "Archive", {}).name, "Archive");
  EXPECT_EQ(finderNames(design, Scope::children(kRootA)),
            (Strings{"Added meanwhile", "Archive", "Plans", "notes.txt"}));
  EXPECT_EQ(fake.state()->effects("createFolder"), (fake::EffectCounts{.carriedOut = 1}));
  const auto creations = fake.requests(fake::FakeHost::api, "POST", "/v1/workspaces/[^/]+/folders");
  ASSERT_GE(creations.size(), 2u);
  for (const auto& creation : creations) {
    EXPECT_EQ(creation.header("Idempotency-Key"), creations.front().header("Idempotency-Key"));
  }
}

INSTANTIATE_TEST_SUITE_P(Outages, EndToEndOfflineTest,
                         ::testing::Values(Outage{"Unavailable", fake::FaultKind::errorStatus},
                                           Outage{"ConnectionDropped", fake::FaultKind::dropBeforeHandling}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::testing
