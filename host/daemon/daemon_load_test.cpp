// The daemon's Manager socket under load: fifty clients at once, each
// sending requests one after the other for a while (VANTREL_LOAD_SECONDS,
// 3 by default; scripts/load runs the full minute).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/daemon/daemon_process_test_support.h"
#include "platform/base/resident_memory_test_support.h"
#include "platform/fileprovider/item_identifier.h"

namespace vantrel::host {
namespace {

using vantrel::testing::kMemoryIsMeasured;
using Json = nlohmann::json;
using testing::DaemonProcess;
using testing::environmentNumber;
// With the seven probes of the mix, client c starts at probe c % 7, so 50 clients put seven or
// eight on each probe at the start.
constexpr int kClients = 50;
const char* const kDomain = "load";

// Sent to register the domain and also compared whole with the answer to "domains", so a field
// that differs on either side fails that probe.
Json domainJson() {
  return {{"identifier", kDomain}, {"displayName", "Load"}, {"userEnabled", true}, {"isDisconnected", false},
          {"isHidden", false}};
}

// One request of the mix and whether its answer is the one expected.
struct Probe {
  const char* method;
  Json params;
  // Called from many client threads at once, so it must keep no state of its own.
  std::function<bool(const Json&)> expected;
};

std::vector<Probe> mix() {
  // The returned lambda copies only the pointer, which is fine for string literals. The object
  // check comes first because value() throws on any other JSON type.
  const auto isFile = [](const char* name) {
    return [name](const Json& item) { return item.is_object() && item.value("filename", "") == name; };
  };
  return {
      {"domains", Json::object(), [](const Json& list) { return list == Json::array({domainJson()}); }},
      {"list", {{"domain", kDomain}, {"path", ""}},
       [](const Json& list) { return list.is_array() && list.size() == 3; }},
      {"stat", {{"domain", kDomain}, {"item", "b"}}, isFile("b.txt")},
      {"stat", {{"domain", kDomain}, {"path", "Docs/a.txt"}}, isFile("a.txt")},
      {"fetch", {{"domain", kDomain}, {"item", "a"}},
       [](const Json& path) { return path.is_string() && testing::readFile(path.get<std::string>()) == "alpha"; }},
      {"materializedItems", {{"domain", kDomain}, {"page", ""}},
       [](const Json& page) { return page.is_object(); }},
      {"userVisibleURL", {{"domain", kDomain}, {"item", "docs"}},
       [](const Json& url) { return url.is_string() && url.get<std::string>().ends_with("/Load/Docs"); }},
  };
}

TEST(DaemonLoadTest, FiftyClientsAtOnceGetEveryReplyAndTheDaemonsMemoryStaysFlat) {
  DaemonProcess daemon;
  auto& service = daemon.service();
  const std::string root = fp::ItemIdentifier::rootContainer().rawValue();
  // The service must be filled before the daemon starts. Three entries lie in the root and a.txt
  // lies in "docs", hence the three items that the "list" probe expects for the empty path.
  service.put("docs", {root, "Docs", true, "", 1});
  service.put("a", {"docs", "a.txt", false, "alpha", 1});
  service.put("b", {root, "b.txt", false, "beta", 1});
  service.put("c", {root, "c.txt", false, "gamma", 1});
  daemon.start(false);
  daemon.client().call("addDomain", {{"domain", domainJson()}}, {});
  const std::vector<Probe> probes = mix();
  // One pass without load, so a wrong setup stops the test here rather than flooding the failures.
  for (const Probe& probe : probes) ASSERT_TRUE(probe.expected(daemon.client().call(probe.method, probe.params, {})));

  const auto duration = std::chrono::seconds(environmentNumber("VANTREL_LOAD_SECONDS", 3));
  std::atomic<std::int64_t> sent = 0;
  std::atomic<std::int64_t> answered = 0;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::int64_t> resident;  // KiB, sampled while the clients run
  std::atomic<bool> running = true;
  {
    // Declared inside the block so that the jthreads join at its end, before the counters and
    // failures are read without a lock.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        // The flag is looked at only between requests: one already under way finishes and is
        // counted.
        for (std::size_t n = static_cast<std::size_t>(c); running; ++n) {
          const Probe& probe = probes[n % probes.size()];
          ++sent;
          // An exception leaving a thread would end the whole test program, so it becomes a
          // recorded failure and the client moves on to the next probe.
          try {
            if (probe.expected(daemon.client().call(probe.method, probe.params, {}))) {
              ++answered;
              continue;
            }
            std::lock_guard lock(mutex);
            failures.push_back(std::string(probe.method) + ": an unexpected answer");
          } catch (const std::exception& error) {
            std::lock_guard lock(mutex);
            failures.push_back(std::string(probe.method) + ": " + error.what());
          }
        }
      });
    }
    // Only this thread writes the samples. At one per 50 ms at the soonest, 3 seconds give at most
    // 60.
    for (const auto end = std::chrono::steady_clock::now() + duration; std::chrono::steady_clock::now() < end;) {
      resident.push_back(daemon.residentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Must come before the block ends, or the joins would wait forever.
    running = false;
  }
  EXPECT_EQ(answered.load(), sent.load());
  // The message is built only when the check fails, so front() never meets an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();

  // Ten samples make a tenth at least one, so neither range below is empty.
  ASSERT_GE(resident.size(), 10u);
  const std::size_t tenth = resident.size() / 10;
  // Peaks are compared, not single samples: with 60 samples, the highest of the first six against
  // the highest of the last six.
  const std::int64_t first = *std::max_element(resident.begin(), resident.begin() + tenth);
  const std::int64_t last = *std::max_element(resident.end() - tenth, resident.end());
  std::printf("daemon load: %lld requests from %d clients in %lld s; resident memory %lld KiB in the first tenth, "
              "%lld KiB in the last\n",
              static_cast<long long>(sent.load()), kClients, static_cast<long long>(duration.count()),
              static_cast<long long>(first), static_cast<long long>(last));
  ::testing::Test::RecordProperty("requests", std::to_string(sent.load()));
  ::testing::Test::RecordProperty("rss_first_kib", std::to_string(first));
  ::testing::Test::RecordProperty("rss_last_kib", std::to_string(last));
  // Generous: allocator caches and SQLite's page cache settle, a leak per request grows without end.
  if (kMemoryIsMeasured) {
    // In KiB: a first peak of 40000 allows 40000 + 20000 + 32768 = 92768.
    EXPECT_LE(last, first + first / 2 + 32 * 1024);
  }
}

}  // namespace
}  // namespace vantrel::host
