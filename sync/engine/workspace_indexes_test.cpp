// Sharing open workspace indexes: one object per workspace folder for the
// owner's life, opened once even when many threads ask at once, a failed
// opening not remembered, and engines that take only their own folder's.
#include "sync/engine/workspace_indexes.h"

#include <thread>
#include <vector>

#include "platform/database/database_error.h"
#include "sync/engine/engine_test_support.h"

namespace vantrel::testing {
namespace {

class WorkspaceIndexesTest : public EngineTest {
 protected:
  Mount legalMount() const { return Mount(kUserID, workspace(kWorkspaceB, kRootB, "Legal"), settings().server()); }
};

TEST_F(WorkspaceIndexesTest, EachWorkspaceFolderHasOneIndexForTheOwnersLife) {
  WorkspaceIndexes indexes;
  const std::shared_ptr<Index> design = indexes.open(settings(), mount());
  EXPECT_EQ(indexes.open(settings(), mount()), design);
  const std::shared_ptr<Index> legal = indexes.open(settings(), legalMount());
  EXPECT_NE(legal, design);
  EXPECT_EQ(design->database().path(), mount().readDirectory(settings()) / "workspace.sqlite");
  EXPECT_EQ(legal->database().path(), legalMount().readDirectory(settings()) / "workspace.sqlite");

  // Another owner (another program) opens its own on the same file.
  EXPECT_NE(WorkspaceIndexes().open(settings(), mount()), design);
}

TEST_F(WorkspaceIndexesTest, ConcurrentFirstCallsShareOneOpening) {
  WorkspaceIndexes indexes;
  std::vector<std::shared_ptr<Index>> opened(8);
  {
    std::vector<std::jthread> callers;
    for (auto& index : opened) callers.emplace_back([&] { index = indexes.open(settings(), mount()); });
  }
  for (const auto& index : opened) EXPECT_EQ(index, opened.front());
}

TEST_F(WorkspaceIndexesTest, AFailedOpeningIsTriedAgainByTheNextCall) {
  WorkspaceIndexes indexes;
  const fs::path file = mount().readDirectory(settings()) / "workspace.sqlite";
  fs::create_directory(file);  // a folder where the file belongs: SQLite cannot open it
  EXPECT_THROW(indexes.open(settings(), mount()), database::DatabaseError);

  fs::remove(file);
  const std::shared_ptr<Index> index = indexes.open(settings(), mount());
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->database().read([&](database::ReadTransaction& tx) { return index->state(tx); }));
}

TEST_F(WorkspaceIndexesTest, AnEngineTakesOnlyTheIndexOfItsOwnFolder) {
  WorkspaceIndexes indexes;
  const std::shared_ptr<Index> legal = indexes.open(settings(), legalMount());
  EXPECT_THROW(WorkspaceSync(settings(), mount(), api(), "g1", legal), std::invalid_argument);
  EXPECT_THROW(WorkspaceSync(settings(), mount(), api(), "g1", nullptr), std::invalid_argument);
  EXPECT_NO_THROW(WorkspaceSync(settings(), mount(), api(), "g1", indexes.open(settings(), mount())));
}

}  // namespace
}  // namespace vantrel::testing
