// The host at scale: the first sync of a large workspace into the replica,
// and the view listing one large folder. The sizes are small in CI;
// scripts/load runs them at full size (VANTREL_SCALE_ITEMS=1000000,
// VANTREL_SCALE_FOLDER_ITEMS=100000) and reports the figures printed here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "host/fuse/domain_view.h"
#include "host/test_host.h"
#include "platform/base/resident_memory_test_support.h"

namespace vantrel::host {
namespace {

using vantrel::testing::kMemoryIsMeasured;
using fp::ItemIdentifier;
constexpr int kFilesPerFolder = 1000;

// The environment value counts only when it parses to a positive number: atol gives 0 for text
// without leading digits, so unset, "abc", "0" and "-5" all yield `fallback`.
long scale(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atol(value) > 0 ? std::atol(value) : fallback;
}

// The process's peak resident memory in KiB (VmHWM), which resetPeak() brings down to the current one.
long peakKiB() {
  // The line reads like "VmHWM:    12345 kB". Cutting off the six characters of the label leaves
  // the number, since stol skips the blanks before it and stops at the unit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ViewScaleTest, TheFirstSyncOfALargeWorkspaceCompletesWithBoundedMemory) {
  const long items = scale("VANTREL_SCALE_ITEMS", 20000);
  TestHost test;
  const std::string root = ItemIdentifier::rootContainer().rawValue();
  // Rounds up so that a partly filled last folder counts: 20000 items make 20 folders, 20001 make
  // 21.
  const long folders = (items + kFilesPerFolder - 1) / kFilesPerFolder;
  for (long f = 0; f < folders; ++f) {
    const std::string folder = "d" + std::to_string(f);
    test.service().put(folder, {root, folder, true, "", 1});
    // File numbers run on across folders, which keeps the identifiers unique. The last folder
    // stops at `items`: with 1500 items, "d1" holds f1000 to f1499.
    for (long i = f * kFilesPerFolder; i < std::min(items, (f + 1) * kFilesPerFolder); ++i) {
      test.service().put("f" + std::to_string(i), {folder, "f" + std::to_string(i) + ".txt", false, "x", 1});
    }
  }
  DomainHost& domain = test.addDomain();
  // The peak is a high-water mark, so it is reset after the service is filled and before `before`
  // is read. Otherwise an earlier peak from the setup could hide what the sync itself adds.
  resetPeak();
  const long before = peakKiB();
  const auto start = std::chrono::steady_clock::now();
  test.syncAll(ItemIdentifier::workingSet());
  const double seconds = secondsSince(start);
  const long peak = peakKiB();

  // Counts what reached the replica level by level: the root's children are the folders, then each
  // folder adds its files. The default size expects 20000 + 20 = 20020.
  long synced = static_cast<long>(domain.replica().children(ItemIdentifier::rootContainer()).size());
  for (long f = 0; f < folders; ++f) {
    synced += static_cast<long>(domain.replica().children(ItemIdentifier("d" + std::to_string(f))).size());
  }
  EXPECT_EQ(synced, items + folders);
  std::printf("first sync: %ld items in %.1f s (%.0f items/s); resident memory %ld KiB before, peak %ld KiB "
              "(+%ld KiB)\n",
              items + folders, seconds, static_cast<double>(items + folders) / seconds, before, peak, peak - before);
  ::testing::Test::RecordProperty("rss_growth_kib", std::to_string(peak - before));
  // The replica is on disk: what the sync holds in memory is pages, not the workspace.
  if (kMemoryIsMeasured) {
    // The bound is in KiB: a fixed 256 MiB plus a quarter KiB for each item. It is 262144 + 5000 =
    // 267144 KiB for 20000 items and 512144 KiB for a million.
    EXPECT_LE(peak - before, 256 * 1024 + items / 4);
  }
}

TEST(ViewScaleTest, TheViewListsALargeFolder) {
  if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
    GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
  } else {
    ::close(fd);
  }
  const long items = scale("VANTREL_SCALE_FOLDER_ITEMS", 5000);
  TestHost test;
  // The files below name their parent by the identifier "big", while the path listed through the
  // mount uses the folder's name, "Big".
  test.service().put("big", {ItemIdentifier::rootContainer().rawValue(), "Big", true, "", 1});
  for (long i = 0; i < items; ++i) {
    test.service().put("f" + std::to_string(i), {"big", "f" + std::to_string(i) + ".txt", false, "x", 1});
  }
  test.addDomain("work", "Work");
  const std::filesystem::path mount = test.folder() / "mnt";
  // Declared after `test`, so it is destroyed first, while the host it was built on still exists.
  // No sync runs before this point, which leaves the enumeration of the folder to the first
  // listing.
  const DomainView view(test.host().requireDomain("work"), mount);

  const auto start = std::chrono::steady_clock::now();
  long listed = 0;
  // Adds one for a regular file and nothing for another type, so a file listed with the wrong type
  // also fails the count below. The second loop counts names alone.
  for (const auto& entry : std::filesystem::directory_iterator(mount / "Big")) listed += entry.is_regular_file();
  const double first = secondsSince(start);
  const auto again = std::chrono::steady_clock::now();
  long relisted = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(mount / "Big")) ++relisted;
  const double second = secondsSince(again);

  EXPECT_EQ(listed, items);
  EXPECT_EQ(relisted, items);
  std::printf("view listing: %ld items, first listing (enumerated) %.2f s, again (from the replica) %.2f s\n", items,
              first, second);
}

}  // namespace
}  // namespace vantrel::host
