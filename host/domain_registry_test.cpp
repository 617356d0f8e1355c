/*
 * Exercises the registry against real files in a temporary folder, reopening it to see what
 * reached the disk rather than what one object remembers. A second part checks the host's state
 * folder: its mode, the names of replica folders and the refusal of a symbolic link.
 */
#include "host/domain_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host/state_folder.h"
#include "platform/base/error.h"
#include "platform/database/test_support.h"

namespace vantrel::host {
namespace {

TEST(DomainRegistryTest, KeepsDomainsInOrderAcrossReopening) {
  database::testing::TempDir dir;
  const auto file = dir.path() / "domains.json";
  {
    DomainRegistry registry(file);
    EXPECT_TRUE(registry.add({"a", "A"}));
    EXPECT_TRUE(registry.add({"b", "B"}));
    // Replaces a where it stands, so it still comes before c after the reopening; an append would
    // give c first.
    EXPECT_FALSE(registry.add({"a", "A renamed", false}));
    EXPECT_TRUE(registry.remove("b"));
    EXPECT_FALSE(registry.remove("b"));
    EXPECT_TRUE(registry.add({"c", "C"}));
  }
  DomainRegistry reopened(file);
  const std::vector<fp::Domain> expected{{"a", "A renamed", false}, {"c", "C"}};
  EXPECT_EQ(reopened.domains(), expected);
  EXPECT_EQ(reopened.find("c")->displayName, "C");
  EXPECT_FALSE(reopened.find("b"));
}

// The damaged file is kept aside, byte for byte, and a new registry never
// writes over it.
TEST(DomainRegistryTest, ADamagedFileIsKeptAsideAndTheRegistryStartsEmpty) {
  database::testing::TempDir dir;
  const auto file = dir.path() / "domains.json";
  // Valid JSON with a proper "domains" array, whose identifier is a number: the damage shows only
  // once the entry itself is read.
  const std::string damaged = "{\"domains\": [{\"identifier\": 3}]}";
  std::ofstream(file) << damaged;
  DomainRegistry registry(file);
  EXPECT_TRUE(registry.domains().empty());
  // This add writes to the original path, the write that would destroy the damaged text had it not
  // been moved away.
  registry.add({"a", "A"});
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("domains.json.damaged-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  EXPECT_EQ(DomainRegistry(file).domains(), (std::vector<fp::Domain>{{"a", "A"}}));
}

TEST(StateFolderTest, FoldersArePrivateAndReplicaNamesHideTheIdentifier) {
  database::testing::TempDir dir;
  const auto folder = dir.path() / "state" / "vantrel";
  preparePrivateFolder(folder);
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Joined to a path as it is, this identifier would climb out of the folder; the name made from
  // it has 64 characters against its own 9.
  const auto replica = replicaFolder(folder, "../../etc");
  EXPECT_EQ(replica.parent_path(), folder / "domains");
  EXPECT_EQ(replica.filename().string().size(), 64u);

  // The link leads to a folder that exists, so it has to be refused for being a link.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  EXPECT_THROW(preparePrivateFolder(dir.path() / "link"), POSIXError);
}

}  // namespace
}  // namespace vantrel::host
