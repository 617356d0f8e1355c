// The workspace index under load: ingest throughput against raw SQLite, and
// the latency of pages and change queries read at an old anchor.
//
// Ingest: a 100,000-child snapshot staged in pages of 1,000 and installed,
// then 10,000 changes applied in pages of 100, each page in its own write as
// the engine does it. Baseline: the same rows (same JSON blobs) inserted into
// a plain table with one prepared INSERT per row in one transaction, on a
// file with the same journal settings.
// Reads: pages of 200 children of that folder and change queries of 200 rows,
// at the anchor of the install, 10,000 sequences behind the current one.
#include "sync/index/index.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace vantrel;
using Components::Schemas::ChangePage;
using Components::Schemas::Item;
using Clock = bench::SteadyClock;
using bench::secondsSince;
using bench::TempDir;

constexpr int kChildren = 100'000;
constexpr int kChanges = 10'000;
constexpr int kSnapshotPage = 1'000;
constexpr int kChangePage = 100;
constexpr int kReadSize = 200;
constexpr int kReads = 500;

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

// The item each change stores (none for a deletion), for the baseline.
std::vector<Item> changedItems(const std::vector<ChangePage::changesPayloadPayload>& all) {
  std::vector<Item> items;
  for (const auto& change : all) {
    if (const auto* upsert = std::get_if<Components::Schemas::Upsert>(&change)) items.push_back(upsert->item);
    const auto* removal = std::get_if<Components::Schemas::Removal>(&change);
    if (removal && removal->trashedItem) items.push_back(*removal->trashedItem);
  }
  return items;
}

struct Ingest {
  double staging;  // every snapshot page but the last
  double install;  // the last page, which installs
  double applying;
  double total() const { return staging + install + applying; }
};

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
  return times;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

double ingestRaw(const std::filesystem::path& file, const std::vector<Item>& items) {
  std::vector<std::string> blobs;
  blobs.reserve(items.size());
  for (const Item& each : items) blobs.push_back(json::encodeText(each));

  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(
      sqlite3_exec(db,
                   "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                   "CREATE TABLE item (id TEXT NOT NULL, parent TEXT, item BLOB NOT NULL, metadata INTEGER);",
                   nullptr, nullptr, nullptr),
      db);
  const auto start = Clock::now();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO item VALUES (?, ?, ?, ?)", -1, &insert, nullptr), db);
  for (std::size_t i = 0; i < items.size(); ++i) {
    sqlite3_bind_text(insert, 1, items[i].id.data(), static_cast<int>(items[i].id.size()), SQLITE_STATIC);
    if (items[i].parentId) {
      sqlite3_bind_text(insert, 2, items[i].parentId->data(), static_cast<int>(items[i].parentId->size()),
                        SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert, 2);
    }
    sqlite3_bind_blob(insert, 3, blobs[i].data(), static_cast<int>(blobs[i].size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, items[i].metadataVersion);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  const double seconds = secondsSince(start);
  sqlite3_close(db);
  return seconds;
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
    std::vector<Item> rows = items;
    const std::vector<Item> changed = changedItems(all);
    rows.insert(rows.end(), changed.begin(), changed.end());

    TempDir directory;
    Index index(directory.path());
    const Ingest ingest = ingestIndex(index, items, all);
    const double ours = ingest.total();
    const double raw = ingestRaw(directory.path() / "raw.sqlite", rows);
    const double processed = static_cast<double>(items.size() + all.size());
    const IndexState state =
        index.database().read([&](database::ReadTransaction& tx) { return *index.state(tx); });
    std::printf(
        "index: installed %zu items and applied %zu changes (sequence %lld) in %.2f s: %.0f items/s\n",
        items.size(), all.size(), static_cast<long long>(state.anchor.sequence), ours, processed / ours);
    std::printf("  staging %.2f s, install %.2f s, applying %.2f s\n", ingest.staging, ingest.install,
                ingest.applying);
    std::printf("raw SQLite: inserted %zu rows in one transaction in %.2f s: %.0f rows/s\n", rows.size(), raw,
                static_cast<double>(rows.size()) / raw);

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
    std::printf("page of %d children at an anchor %d sequences old: p50 %.3f ms, p99 %.3f ms (%d reads)\n",
                kReadSize, kChanges, page.p50, page.p99, kReads);
    std::printf("change query of %d rows: p50 %.3f ms, p99 %.3f ms (%d reads)\n", kReadSize, change.p50,
                change.p99, kReads);

    std::printf("ratio index_ingest %.3f\n", raw / ours * processed / static_cast<double>(rows.size()));
    std::printf("latency index_page p50=%.3f p99=%.3f\n", page.p50, page.p99);
    std::printf("latency index_changes p50=%.3f p99=%.3f\n", change.p50, change.p99);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_index: %s\n", error.what());
    return 1;
  }
}
