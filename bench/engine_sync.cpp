// The workspace engine against the in-process fake service over loopback
// HTTPS.
//
// First anchor: finderAnchor() of a fresh engine on a 100,000-item workspace,
// which pages the snapshot in pages of 1,000 (provider view), installs it and
// reads the change feed once. Baseline: the same item records stored
// straight into a plain SQLite table, one prepared INSERT per row in one
// transaction (the baseline of bench_index).
// Up-to-date anchor: building a WorkspaceSync for the request, as the
// extension does for every request, and finderAnchor() on the installed index
// (one change-feed round trip). Baseline: the bare getChanges round trip of
// the service client.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "platform/database/database.h"
#include "sync/client/curl_session.h"
#include "sync/client/curl_transport.h"
#include "sync/engine/workspace_indexes.h"
#include "sync/engine/workspace_sync.h"
#include "sync/foundation/settings_test_support.h"
#include "testing/fake_service/fake_service.h"

namespace {

using namespace vantrel;
using Components::Schemas::Item;
using bench::SteadyClock;
using bench::secondsSince;

constexpr int kItems = 100'000;
constexpr std::size_t kSnapshotPage = 1'000;
constexpr int kRequests = 200;

constexpr const char* kUser = "5b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b";
constexpr const char* kWorkspace = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kRoot = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A service client that reaches the fake under its API host name.
SyncAPI apiFor(const fake::FakeService& service, const Settings& settings, const std::string& token) {
  http::CurlSession::Options options;
  options.extraCertificateAuthorities = service.certificateAuthorityFile();
  options.loopbackRoutes.push_back({std::string(fake::hostName(fake::FakeHost::api)), service.port()});
  return SyncAPI(
      settings.server(), [token](const std::optional<std::string>&, std::stop_token) { return token; },
      std::make_shared<http::CurlTransport>(std::make_shared<const http::CurlSession>(options)));
}

// The fake's user, workspace and items; returns the user's token.
std::string seed(fake::FakeService& service) {
  auto state = service.state();
  state->addUser(kUser);
  state->addWorkspace(kWorkspace, "Bench", "bench", kRoot);
  state->setMembership(kUser, kWorkspace, fake::Role::editor);
  const Item big = state->addFolder(kWorkspace, kRoot, "big");
  for (int n = 2; n < kItems; ++n) state->addFile(kWorkspace, big.id, "file " + std::to_string(n), "contents");
  state->paging.snapshotPageSize = kSnapshotPage;
  return state->issueAccessToken(kUser);
}

// Seconds to store the JSON records of `items` in a plain table of a file
// with the index's journal settings, one prepared INSERT per row, one write.
double storeStraight(const std::filesystem::path& folder, const std::vector<Item>& items) {
  std::vector<std::string> records;
  records.reserve(items.size());
  for (const Item& each : items) records.push_back(json::encodeText(each));
  database::Database file(folder / "plain.sqlite");
  file.write([](database::WriteTransaction& tx) {
    tx.executeScript("CREATE TABLE item (id TEXT NOT NULL, parent TEXT, item BLOB NOT NULL, metadata INTEGER)");
  });
  const auto start = SteadyClock::now();
  file.write([&](database::WriteTransaction& tx) {
    database::Statement insert = tx.prepare("INSERT INTO item VALUES (?, ?, ?, ?)");
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string& record = records[i];
      insert.bind(items[i].id, items[i].parentId,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()),
                  items[i].metadataVersion);
      insert.run();
    }
  });
  return secondsSince(start);
}

// The median and 99th percentile, in milliseconds, of kRequests runs of `request`.
template <class Request>
std::pair<double, double> percentiles(Request&& request) {
  std::vector<double> samples(kRequests);
  for (double& sample : samples) {
    const auto start = SteadyClock::now();
    request();
    sample = secondsSince(start) * 1000.0;
  }
  std::sort(samples.begin(), samples.end());
  return {samples[kRequests / 2], samples[kRequests * 99 / 100]};
}

}  // namespace

int main() {
  try {
    const bench::TempDir scratch;
    const Settings settings = testing::stagingSettings(scratch.path());
    fake::FakeService service;
    const std::string token = seed(service);
    std::vector<Item> items;
    {
      auto state = service.state();
      for (const auto& [id, item] : state->workspace(kWorkspace).items) items.push_back(item);
    }
    const Mount mount(kUser, {kWorkspace, "Bench", kRoot, Components::Schemas::Workspace::rolePayload::editor},
                      settings.server());
    const SyncAPI api = apiFor(service, settings, token);

    // The workspace's index stays open across requests, as the extension keeps it.
    WorkspaceIndexes indexes;
    const auto engine = [&] { return WorkspaceSync(settings, mount, api, "g1", indexes.open(settings, mount)); };

    const auto start = SteadyClock::now();
    const Anchor first = engine().finderAnchor({});
    const double ours = secondsSince(start);
    const double raw = storeStraight(scratch.path(), items);
    const double count = static_cast<double>(items.size());
    std::printf("engine: first finderAnchor of %zu items (snapshot pages of %zu, then the feed) in %.2f s: %.0f items/s\n",
                items.size(), kSnapshotPage, ours, count / ours);
    std::printf("plain SQLite table: inserted the same %zu records in one transaction in %.2f s: %.0f rows/s\n",
                items.size(), raw, count / raw);
    if (first.sequence != 0) throw std::runtime_error("unexpected changes after the snapshot");

    const auto [anchorP50, anchorP99] = percentiles([&] {
      if (engine().finderAnchor({}) != first) {
        throw std::runtime_error("the anchor moved");
      }
    });
    const std::string cursor = service.state()->headCursor(kWorkspace);
    const auto [tripP50, tripP99] =
        percentiles([&] { api.changes(kWorkspace, SyncAPI::ChangePosition::cursor(cursor), {}); });
    std::printf("up-to-date finderAnchor with a new engine: p50 %.3f ms, p99 %.3f ms (%d requests)\n", anchorP50,
                anchorP99, kRequests);
    std::printf("bare getChanges round trip: p50 %.3f ms, p99 %.3f ms (%d requests)\n", tripP50, tripP99,
                kRequests);

    std::printf("ratio engine_first_anchor %.3f\n", raw / ours);
    std::printf("latency engine_anchor p50=%.3f p99=%.3f\n", anchorP50, anchorP99);
    std::printf("latency engine_changes_round_trip p50=%.3f p99=%.3f\n", tripP50, tripP99);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_engine_sync: %s\n", error.what());
    return 1;
  }
}
