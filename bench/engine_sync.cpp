// The workspace engine against the in-process fake service over loopback
// HTTPS.
//
// First anchor: finderAnchor() of a fresh engine on a 100,000-item workspace,
// which pages the snapshot in pages of 1,000 (provider view), installs it and
// reads the change feed once. Baseline: the same requests to the same fake
// with plain libcurl (one handle, its connection kept alive), each reply
// parsed with simdjson's on-demand parser into the same records
// (bench/simdjson_records.h), and the index's statements run straight on
// sqlite3 (bench/raw_index.h): what the work needs without the library's
// layers. Each side runs kRounds times, alternating, and keeps its fastest.
// Up-to-date anchor: building a WorkspaceSync for the request on the
// workspace's open index, as the extension does for every request, and
// finderAnchor() (one change-feed round trip). Round trip: the bare
// getChanges call of the service client.
#include <curl/curl.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/raw_index.h"
#include "bench/simdjson_records.h"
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
namespace raw = bench::raw;

constexpr int kItems = 100'000;
constexpr std::size_t kSnapshotPage = 1'000;
constexpr int kRequests = 200;
constexpr int kRounds = 3;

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

// The baseline's HTTP client: one libcurl handle, so one connection kept
// alive, trusting the fake's authority and routing its host to the fake.
class PlainClient {
 public:
  PlainClient(const fake::FakeService& service, const std::string& token) : easy_(curl_easy_init()) {
    if (easy_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    const std::string host(fake::hostName(fake::FakeHost::api));
    route_ = curl_slist_append(nullptr, (host + "::127.0.0.1:" + std::to_string(service.port())).c_str());
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, route_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_CAINFO, service.certificateAuthorityFile().c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &PlainClient::received);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~PlainClient() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(route_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  // The body of a 200 reply to GET `url`, with room for simdjson's padding.
  const std::string& get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (const CURLcode code = curl_easy_perform(easy_); code != CURLE_OK) {
      throw std::runtime_error(curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error("status " + std::to_string(status));
    body_.reserve(body_.size() + simdjson::SIMDJSON_PADDING);
    return body_;
  }

  std::string escaped(const std::string& text) {
    char* escaped = curl_easy_escape(easy_, text.data(), static_cast<int>(text.size()));
    std::string result(escaped);
    curl_free(escaped);
    return result;
  }

 private:
  static std::size_t received(char* data, std::size_t, std::size_t size, void* body) {
    static_cast<std::string*>(body)->append(data, size);
    return size;
  }

  CURL* easy_;
  curl_slist* route_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// The baseline of the first anchor, in seconds: every snapshot page staged in
// a transaction of its own, the last one installing, then the feed read once
// from the snapshot's watermark and applied.
double firstAnchorPlain(const fake::FakeService& service, const Settings& settings, const std::string& token,
                        const std::filesystem::path& folder) {
  { Index schemaOnly(folder); }
  raw::RawIndex db(folder / Index::kFileName, raw::Checkpoints::background);
  PlainClient client(service, token);
  simdjson::ondemand::parser parser;
  const std::string workspace = settings.server().text() + "/workspaces/" + kWorkspace;

  const auto start = SteadyClock::now();
  db.exec("BEGIN IMMEDIATE; DELETE FROM bootstrap; COMMIT");
  std::optional<std::string> pageToken;
  std::string watermark;
  do {
    std::string url = workspace + "/bootstrap?view=provider";
    if (pageToken) url += "&pageToken=" + client.escaped(*pageToken);
    const Components::Schemas::ItemPage page = bench::simd::decodeItemPage(parser, client.get(url));
    db.exec("BEGIN IMMEDIATE");
    for (const Item& item : page.items) raw::stage(db, item);
    if (!page.nextPageToken) raw::install(db, page.watermark);
    db.exec("COMMIT");
    pageToken = page.nextPageToken;
    watermark = page.watermark;
  } while (pageToken);
  const Components::Schemas::ChangePage changes =
      bench::simd::decodeChangePage(parser, client.get(workspace + "/changes?cursor=" + client.escaped(watermark)));
  if (changes.nextPageToken) throw std::runtime_error("unexpected feed pages after the snapshot");
  db.exec("BEGIN IMMEDIATE");
  raw::apply(db, changes);
  db.exec("COMMIT");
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
    fake::FakeService service;
    const std::string token = seed(service);
    const auto mountIn = [](const Settings& settings) {
      return Mount(kUser, {kWorkspace, "Bench", kRoot, Components::Schemas::Workspace::rolePayload::editor},
                   settings.server());
    };

    // Each round starts from an empty container, so each first anchor installs.
    double ours = 0;
    double plain = 0;
    for (int round = 0; round < kRounds; ++round) {
      const bench::TempDir plainFolder;
      const double plainRun = firstAnchorPlain(service, testing::stagingSettings(plainFolder.path()), token,
                                               plainFolder.path());
      const bench::TempDir scratch;
      const Settings settings = testing::stagingSettings(scratch.path());
      WorkspaceIndexes indexes;
      const auto start = SteadyClock::now();
      const Anchor first =
          WorkspaceSync(settings, mountIn(settings), apiFor(service, settings, token), "g1",
                        indexes.open(settings, mountIn(settings)))
              .finderAnchor({});
      const double run = secondsSince(start);
      if (first.sequence != 0) throw std::runtime_error("unexpected changes after the snapshot");
      ours = round == 0 ? run : std::min(ours, run);
      plain = round == 0 ? plainRun : std::min(plain, plainRun);
    }
    const double count = kItems;
    std::printf("engine: first finderAnchor of %d items (snapshot pages of %zu, then the feed) in %.2f s: %.0f items/s\n",
                kItems, kSnapshotPage, ours, count / ours);
    std::printf("plain libcurl, simdjson and sqlite3, the same pages and statements: %.2f s: %.0f items/s\n", plain,
                count / plain);
    std::printf("  (fastest of %d runs each)\n", kRounds);

    const bench::TempDir scratch;
    const Settings settings = testing::stagingSettings(scratch.path());
    const Mount mount = mountIn(settings);
    const SyncAPI api = apiFor(service, settings, token);
    // The workspace's index stays open across requests, as the extension keeps it.
    WorkspaceIndexes indexes;
    const auto engine = [&] { return WorkspaceSync(settings, mount, api, "g1", indexes.open(settings, mount)); };
    const Anchor first = engine().finderAnchor({});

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

    std::printf("ratio engine_first_anchor %.3f\n", plain / ours);
    std::printf("latency engine_anchor p50=%.3f p99=%.3f\n", anchorP50, anchorP99);
    std::printf("latency engine_changes_round_trip p50=%.3f p99=%.3f\n", tripP50, tripP99);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_engine_sync: %s\n", error.what());
    return 1;
  }
}
