/*
 * Checks the choice of the container root, the group names accepted below it, and the creation of
 * private folders. The locator tests replace the process environment with a map and compare paths
 * only, so they need no files. The PrivateDirectories tests work in a temporary folder and read
 * the modes back with stat.
 */
#include "platform/bundle/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "platform/base/error.h"

namespace vantrel::bundle {
namespace {

namespace fs = std::filesystem;

ContainerLocator::Environment environment(std::map<std::string, std::string> values) {
  // The map is captured by copy, because the returned function outlives the parameter.
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ContainerLocator, RootComesFromXdgDataHomeElseHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> root;
  };
  for (const Case& c : {
           Case{{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, fs::path("/data")},
           Case{{{"HOME", "/home/u"}}, fs::path("/home/u/.local/share")},
           // A relative or empty XDG_DATA_HOME is ignored, as the XDG rules say.
           Case{{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}}, fs::path("/home/u/.local/share")},
           Case{{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, fs::path("/home/u/.local/share")},
           Case{{{"HOME", ""}}, std::nullopt},
           Case{{{"HOME", "relative"}}, std::nullopt},
           Case{{}, std::nullopt},
       }) {
    EXPECT_EQ(ContainerLocator::fromEnvironment(environment(c.env)).root(), c.root);
  }
}

TEST(ContainerLocator, ContainerIsOneSafeComponentUnderTheRoot) {
  const ContainerLocator locator(fs::path("/data"));
  EXPECT_EQ(locator.containerURL("group.com.vantrel"), fs::path("/data/group.com.vantrel"));
  // The last name is given its length, 3, so that the view includes the NUL and the "b"; built
  // from the bare literal it would stop at "a", which is an acceptable name.
  for (std::string_view group : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                 std::string_view("a/b"), std::string_view("/etc"),
                                 std::string_view("../x"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(locator.containerURL(group), std::nullopt) << group;
  }
  EXPECT_EQ(ContainerLocator(std::nullopt).containerURL("group.com.vantrel"), std::nullopt);
}

class PrivateDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "container-XXXXXX";
    // The generated name is written into pattern itself, so root_ is taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static mode_t modeOf(const fs::path& path) {
    struct stat status {};
    // An ASSERT cannot be used in a function that returns a value. If stat fails, the zeroed
    // status makes the result 0, which matches none of the expected modes.
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask drops the file type and keeps the permission, set-ID and sticky bits, so the
    // comparisons below are exact: an additional set-group-ID bit would make 0700 fail.
    return status.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(PrivateDirectories, CreatesEveryMissingFolderPrivateAndKeepsExistingOnes) {
  fs::create_directory(root_ / "shared");
  // The mode is set explicitly because the one from create_directory depends on the umask. 0755
  // differs from the 0700 of new folders, so a change to an existing folder would show.
  fs::permissions(root_ / "shared", fs::perms(0755));
  const fs::path target = root_ / "shared" / "group" / "TolvoSyncV1" / "staging";

  createPrivateDirectories(target);
  EXPECT_EQ(modeOf(root_ / "shared"), 0755u);
  EXPECT_EQ(modeOf(root_ / "shared" / "group"), 0700u);
  EXPECT_EQ(modeOf(root_ / "shared" / "group" / "TolvoSyncV1"), 0700u);
  EXPECT_EQ(modeOf(target), 0700u);

  EXPECT_NO_THROW(createPrivateDirectories(target));  // existing folders are fine
}

TEST_F(PrivateDirectories, AFileInTheWayIsNotADirectoryError) {
  // The file sits in the middle of the requested path. The walk meets it before "TolvoSyncV1",
  // finds that it exists without being a folder, and stops with ENOTDIR before calling mkdir.
  std::ofstream(root_ / "group") << "x";
  try {
    createPrivateDirectories(root_ / "group" / "TolvoSyncV1");
    FAIL() << "created a folder inside a file";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.errnoValue(), ENOTDIR);
  }
}

}  // namespace
}  // namespace vantrel::bundle
