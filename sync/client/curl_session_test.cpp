/*
 * Checks that racing first calls of apiSession() all get one session with the expected defaults,
 * and that CurlSession's constructor throws on options outside their range.
 */
#include "sync/client/curl_session.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <stdexcept>
#include <thread>

namespace vantrel::http {
namespace {

// Each test runs in a process of its own, so this is the first use.
TEST(ApiSession, IsMadeOnceAlsoUnderConcurrentFirstUse) {
  constexpr int kThreads = 16;
  // Holds each thread until all 16 have arrived, so that the first calls overlap instead of
  // running one after another.
  std::barrier start(kThreads);
  std::vector<const CurlSession*> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread writes its own slot, so no lock is needed; the jthreads join at the end of
        // the block, before `seen` is read.
        seen[t] = apiSession().get();
      });
    }
  }
  EXPECT_EQ(std::set<const CurlSession*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(apiSession().get(), seen.front());
  EXPECT_FALSE(apiSession()->options().allowPlainHTTP);
  EXPECT_EQ(apiSession()->options().requestTimeout, std::chrono::seconds(30));
  EXPECT_EQ(apiSession()->options().resourceTimeout, std::chrono::seconds(120));
}

TEST(CurlSession, RefusesOptionsThatCannotWork) {
  const auto withRoute = [](std::string host, int port) {
    CurlSession::Options options;
    options.loopbackRoutes = {{std::move(host), port}};
    return options;
  };
  CurlSession::Options zeroTimeout;
  zeroTimeout.requestTimeout = std::chrono::milliseconds(0);
  // Ports 0 and 70000 lie on either side of the valid range, 1 to 65535.
  for (const auto& options : {zeroTimeout, withRoute("", 443), withRoute("a:b", 443),
                              withRoute("api.vantrel.test", 0), withRoute("api.vantrel.test", 70000)}) {
    EXPECT_THROW(CurlSession{options}, std::invalid_argument);
  }
}

}  // namespace
}  // namespace vantrel::http
