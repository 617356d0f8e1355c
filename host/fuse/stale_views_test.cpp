/*
 * Feeds a made-up mount table to the parser, so no real mount is needed.
 */
#include "host/fuse/stale_views.h"

#include <gtest/gtest.h>

namespace vantrel::host {
namespace {

TEST(StaleViews, TheMountTableIsReadWithItsEscapesAndOptionalFields) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "46 22 0:41 / /home/u/Vantrel/My\\040Work rw,nosuid,nodev shared:7 master:2 - fuse.vantrel vantrel rw,user_id=1000\n"
      "47 22 0:42 / /home/u/Vantrel/Tab\\011Name rw - fuse.vantrel vantrel rw\n"
      "a line that is no entry\n"
      "48 22 0:43 / /mnt/no-separator rw fuse.other\n";
  // Five lines give three entries: the last two have enough leading fields but no "-" separator,
  // so both are skipped. "\011" is octal for 9, a tab.
  const std::vector<MountEntry> entries = parseMountInfo(table);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].type, "ext4");
  EXPECT_EQ(entries[1].mountPoint, "/home/u/Vantrel/My Work");
  EXPECT_EQ(entries[1].type, "fuse.vantrel");
  EXPECT_EQ(entries[1].minor, 41u);
  EXPECT_EQ(entries[2].mountPoint, "/home/u/Vantrel/Tab\tName");
}

}  // namespace
}  // namespace vantrel::host
