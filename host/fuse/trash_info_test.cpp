// The records the view writes for items trashed elsewhere.
#include "host/fuse/trash_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/test_host.h"
#include "platform/base/atomic_file.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;

TEST(TrashInfo, AnItemWhoseRecordNameWouldBeTooLongGetsAShortenedOneAndTheOthersGetTheirs) {
  TestHost test;
  DomainHost& domain = test.addDomain();
  const std::string trash = ItemIdentifier::trashContainer().rawValue();
  // With the suffix this would make 260 bytes, over the limit of 255. Shortened, it is 236 + 9 +
  // 10 = 255, exactly at it.
  const std::string longName(250, 'x');  // a name the file system takes, its plain record's name not
  test.service().put("long", {trash, longName, false, "a", 1});
  test.service().put("short", {trash, "caf\xc3\xa9 50%.txt", false, "b", 1});
  // The records are written from the domain's own listing of the trash, so the items put on the
  // service are synced first.
  test.syncAll(ItemIdentifier::trashContainer());

  ASSERT_NO_THROW(writeMissingTrashInfo(domain));
  const auto record = readFileIfExists(trashInfoFolder(domain) / "caf\xc3\xa9 50%.txt.trashinfo");
  ASSERT_TRUE(record);
  // The two bytes of the accented letter are encoded one by one, and the percent sign itself
  // becomes "%25".
  EXPECT_TRUE(record->starts_with("[Trash Info]\nPath=caf%C3%A9%2050%25.txt\nDeletionDate=")) << *record;
  const std::string shortened = trashInfoName(longName);
  EXPECT_LE(shortened.size(), 255u);
  const auto longRecord = readFileIfExists(trashInfoFolder(domain) / shortened);
  ASSERT_TRUE(longRecord);
  // Only the file name is cut; the Path line still carries all 250 characters.
  EXPECT_TRUE(longRecord->starts_with("[Trash Info]\nPath=" + longName + "\n")) << *longRecord;
  std::vector<std::string> records;
  for (const auto& entry : std::filesystem::directory_iterator(trashInfoFolder(domain))) {
    records.push_back(entry.path().filename());
  }
  std::ranges::sort(records);
  std::vector<std::string> expected{"caf\xc3\xa9 50%.txt.trashinfo", shortened};
  std::ranges::sort(expected);
  // Comparing the whole listing also catches a leftover ".new-" file, which checking the two
  // records alone would miss.
  EXPECT_EQ(records, expected) << "no temporary is left behind";
}

}  // namespace
}  // namespace vantrel::host
