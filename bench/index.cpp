// The workspace index under load: ingest throughput against raw SQLite, and
// the latency of pages and change queries read at an old anchor.
//
// Ingest: a 100,000-child snapshot staged in pages of 1,000 and installed,
// then 10,000 changes applied in pages of 100, each page in its own write as
// the engine does it. Baseline (bench/raw_index.h): the same statements in
// the same transactions, written straight against sqlite3 with cached
// prepared statements, on a file with the same schema and settings, each
// item's JSON encoded with the same encoder, and the log checkpointed on a
// thread as the index does; so the ratio is what the layers (access layer,
// index code) cost over the work itself. The same baseline with SQLite's
// checkpoints inside the commits shows what moving them away saves.
// Reads: pages of 200 children of that folder and change queries of 200 rows,
// at the anchor of the install, 10,000 sequences behind the current one; the
// first 201 removal ids of the trash (the projection's removal step) at the
// current anchor.
#include "sync/index/index.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench/bench_support.h"
#include "bench/raw_index.h"

namespace {

using namespace vantrel;
using Components::Schemas::ChangePage;
using Components::Schemas::Item;
using Clock = bench::SteadyClock;
using bench::secondsSince;
using bench::TempDir;
namespace raw = bench::raw;

constexpr int kChildren = 100'000;
constexpr int kChanges = 10'000;
constexpr int kSnapshotPage = 1'000;
constexpr int kChangePage = 100;
constexpr int kReadSize = 200;
constexpr int kReads = 500;
constexpr int kRounds = 3;

std::string childId(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "child-%06d", n);
  return text;
}

Item item(std::string id, std::optional<std::string> parent, Item::kindPayload kind, std::int64_t version) {
  Item result{.id = id,
              .parentId = std::move(parent),
              .name = "name of " + id,
              .kind = kind,
              .metadataVersion = version};
  if (kind == Item::kindPayload::file) {
    result.contentVersionId = "content-" + id;
    result.size = 4096;
  }
  return result;
}

std::vector<Item> snapshot() {
  std::vector<Item> items{item("root", std::nullopt, Item::kindPayload::folder, 1),
                          item("big", "root", Item::kindPayload::folder, 1),
                          item("other", "root", Item::kindPayload::folder, 1)};
  for (int n = 0; n < kChildren; ++n) items.push_back(item(childId(n), "big", Item::kindPayload::file, 1));
  return items;
}

// Every change touches a different child (7919 is prime to 100,000), so each
// one is recorded: edits, moves, new items, trash and deletion.
std::vector<ChangePage::changesPayloadPayload> changes() {
  std::vector<ChangePage::changesPayloadPayload> result;
  for (int i = 0; i < kChanges; ++i) {
    const std::string id = childId(static_cast<int>((static_cast<std::int64_t>(i) * 7919) % kChildren));
    switch (i % 10) {
      case 6:
      case 7:
        result.push_back(Components::Schemas::Upsert{
            .item = item("new-" + std::to_string(i), "big", Item::kindPayload::file, 1)});
        break;
      case 8: {
        Item trashed = item(id, "big", Item::kindPayload::file, 2);
        trashed.trashRootId = id;
        result.push_back(
            Components::Schemas::Removal{.itemId = id, .oldParentId = "big", .trashedItem = trashed});
        break;
      }
      case 9:
        result.push_back(Components::Schemas::Removal{.itemId = id, .oldParentId = "big"});
        break;
      default:
        result.push_back(Components::Schemas::Upsert{
            .item = item(id, i % 3 == 0 ? "other" : "big", Item::kindPayload::file, 2),
            .oldParentId = "big"});
    }
  }
  return result;
}

struct Ingest {
  double staging;  // every snapshot page but the last
  double install;  // the last page, which installs
  double applying;
  double logMiB;  // the size of the log file when the ingest ended
  double total() const { return staging + install + applying; }
};

double walMiB(const std::filesystem::path& folder) {
  const auto bytes = std::filesystem::file_size(folder / (std::string(Index::kFileName) + "-wal"));
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

Ingest ingestIndex(Index& index, const std::vector<Item>& items,
                   const std::vector<ChangePage::changesPayloadPayload>& all) {
  Ingest times{};
  auto start = Clock::now();
  index.database().write([&](database::WriteTransaction& tx) { index.clearBootstrap(tx); });
  for (std::size_t offset = 0; offset < items.size(); offset += kSnapshotPage) {
    const auto end = std::min(items.size(), offset + kSnapshotPage);
    const std::vector<Item> page(items.begin() + static_cast<std::ptrdiff_t>(offset),
                                 items.begin() + static_cast<std::ptrdiff_t>(end));
    const std::optional<std::string> installing =
        end == items.size() ? std::optional<std::string>("watermark") : std::nullopt;
    if (installing) {
      times.staging = secondsSince(start);
      start = Clock::now();
    }
    index.database().write(
        [&](database::WriteTransaction& tx) { index.insertBootstrap(page, installing, tx); });
  }
  times.install = secondsSince(start);
  start = Clock::now();
  for (std::size_t offset = 0; offset < all.size(); offset += kChangePage) {
    const auto end = std::min(all.size(), offset + kChangePage);
    ChangePage page{.changes = {all.begin() + static_cast<std::ptrdiff_t>(offset),
                                all.begin() + static_cast<std::ptrdiff_t>(end)},
                    .cursor = "cursor-" + std::to_string(end)};
    index.database().write(
        [&](database::WriteTransaction& tx) { index.apply(page, index.state(tx)->anchor, tx); });
  }
  times.applying = secondsSince(start);
  times.logMiB = walMiB(index.database().path().parent_path());
  return times;
}

// The same ingest as ingestIndex, one transaction per page, on a file whose
// schema the index made (so both start from the same tables and indexes).
Ingest ingestRaw(const std::filesystem::path& folder, raw::Checkpoints checkpoints, const std::vector<Item>& items,
                 const std::vector<ChangePage::changesPayloadPayload>& all) {
  { Index schemaOnly(folder); }
  raw::RawIndex db(folder / Index::kFileName, checkpoints);
  Ingest times{};
  auto start = Clock::now();
  db.exec("BEGIN IMMEDIATE; DELETE FROM bootstrap; COMMIT");
  for (std::size_t offset = 0; offset < items.size(); offset += kSnapshotPage) {
    const auto end = std::min(items.size(), offset + kSnapshotPage);
    const bool installing = end == items.size();
    if (installing) {
      times.staging = secondsSince(start);
      start = Clock::now();
    }
    db.exec("BEGIN IMMEDIATE");
    for (std::size_t i = offset; i < end; ++i) raw::stage(db, items[i]);
    if (installing) raw::install(db, "watermark");
    db.exec("COMMIT");
  }
  times.install = secondsSince(start);
  start = Clock::now();
  for (std::size_t offset = 0; offset < all.size(); offset += kChangePage) {
    const auto end = std::min(all.size(), offset + kChangePage);
    const ChangePage page{.changes = {all.begin() + static_cast<std::ptrdiff_t>(offset),
                                      all.begin() + static_cast<std::ptrdiff_t>(end)},
                          .cursor = "cursor-" + std::to_string(end)};
    db.exec("BEGIN IMMEDIATE");
    raw::apply(db, page);
    db.exec("COMMIT");
  }
  times.applying = secondsSince(start);
  times.logMiB = walMiB(folder);
  return times;
}

void printIngest(const char* what, const Ingest& times, double processed) {
  std::printf("%s: %.2f s: %.0f items/s\n", what, times.total(), processed / times.total());
  std::printf("  staging %.2f s, install %.2f s, applying %.2f s; log file afterwards %.1f MiB\n", times.staging,
              times.install, times.applying, times.logMiB);
}

struct Latency {
  double p50;
  double p99;
};

template <class Read>
Latency measure(Read&& read) {
  std::vector<double> millis;
  for (int i = 0; i < kReads; ++i) {
    const auto start = Clock::now();
    read(i);
    millis.push_back(secondsSince(start) * 1000.0);
  }
  std::sort(millis.begin(), millis.end());
  return {millis[millis.size() / 2], millis[millis.size() * 99 / 100]};
}

}  // namespace

int main() {
  try {
    const std::vector<Item> items = snapshot();
    const auto all = changes();

    const double processed = static_cast<double>(items.size() + all.size());
    // The machines are shared and noisy: each side runs kRounds times,
    // alternating, and keeps its fastest run. The baseline runs first in each
    // round, and each index waits for its checkpoint thread (by closing)
    // before the next run, so no run pays for another's checkpoints.
    TempDir inlineFolder;
    const Ingest atCommit = ingestRaw(inlineFolder.path(), raw::Checkpoints::atCommit, items, all);
    std::optional<Ingest> rawIngest;
    std::optional<Ingest> ingest;
    std::optional<TempDir> directory;
    std::optional<Index> kept;
    for (int round = 0; round < kRounds; ++round) {
      kept.reset();
      directory.reset();
      const TempDir rawFolder;
      const Ingest rawRun = ingestRaw(rawFolder.path(), raw::Checkpoints::background, items, all);
      if (!rawIngest || rawRun.total() < rawIngest->total()) rawIngest = rawRun;
      directory.emplace();
      kept.emplace(directory->path());
      const Ingest run = ingestIndex(*kept, items, all);
      if (!ingest || run.total() < ingest->total()) ingest = run;
    }
    Index& index = *kept;
    const IndexState state =
        index.database().read([&](database::ReadTransaction& tx) { return *index.state(tx); });
    std::printf("index: installed %zu items and applied %zu changes (sequence %lld); fastest of %d runs\n",
                items.size(), all.size(), static_cast<long long>(state.anchor.sequence), kRounds);
    printIngest("index", *ingest, processed);
    printIngest("the same statements straight on sqlite3", *rawIngest, processed);
    printIngest("  and with SQLite checkpointing inside the commits", atCommit, processed);

    const Anchor old{state.anchor.generation, state.anchor.sequence - kChanges};
    std::mt19937 random(7);
    std::uniform_int_distribution<int> child(0, kChildren - 1);
    const Latency page = measure([&](int i) {
      std::optional<PagePosition> after;
      if (i > 0) after = PagePosition{old, Scope::children("big"), childId(child(random))};
      const LocalPage result = index.page(Scope::children("big"), old, after, kReadSize);
      if (result.items.empty()) throw std::runtime_error("empty page");
    });
    std::uniform_int_distribution<std::int64_t> since(old.sequence, state.anchor.sequence - kReadSize);
    const Latency change = measure([&](int) {
      const LocalChanges result = index.changes(Scope::children("big"), Anchor{old.generation, since(random)},
                                                std::nullopt, kReadSize);
      if (!result.more) throw std::runtime_error("short change query");
    });
    const Latency trash = measure([&](int) {
      const auto ids = index.database().read([&](database::ReadTransaction& tx) {
        return index.readRemovalIDs(state.anchor, std::nullopt, true, kReadSize + 1, tx);
      });
      if (ids.empty()) throw std::runtime_error("empty trash");
    });
    std::printf("page of %d children at an anchor %d sequences old: p50 %.3f ms, p99 %.3f ms (%d reads)\n",
                kReadSize, kChanges, page.p50, page.p99, kReads);
    std::printf("change query of %d rows: p50 %.3f ms, p99 %.3f ms (%d reads)\n", kReadSize, change.p50,
                change.p99, kReads);

    std::printf("first %d removal ids of the trash among %d versions: p50 %.3f ms, p99 %.3f ms (%d reads)\n",
                kReadSize + 1, kChildren + kChanges, trash.p50, trash.p99, kReads);

    std::printf("ratio index_ingest %.3f\n", rawIngest->total() / ingest->total());
    std::printf("latency index_page p50=%.3f p99=%.3f\n", page.p50, page.p99);
    std::printf("latency index_changes p50=%.3f p99=%.3f\n", change.p50, change.p99);
    std::printf("latency index_trash_removals p50=%.3f p99=%.3f\n", trash.p50, trash.p99);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_index: %s\n", error.what());
    return 1;
  }
}
