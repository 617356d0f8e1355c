// Adding one domain from several requests at once: the application and a
// tool, or a retry racing its first attempt.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "host/test_host.h"
#include "platform/log/capture.h"

namespace vantrel::host {
namespace {

TEST(HostAddDomain, ConcurrentAddsOfOneDomainStartItOnce) {
  log::LogCapture capture;
  TestHost test;
  const fp::Domain domain{"work", "Work"};
  constexpr int kRequests = 4;
  std::barrier together(kRequests);
  std::vector<std::jthread> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&] {
      together.arrive_and_wait();
      EXPECT_NO_THROW(test.host().addDomain(domain));
    });
  }
  requests.clear();
  int starts = 0;
  for (const log::Entry& entry : capture.entries()) starts += entry.message == "Started domain work" ? 1 : 0;
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(test.host().domains(), std::vector<fp::Domain>{domain});
  EXPECT_NE(test.host().domainHost("work"), nullptr);
}

}  // namespace
}  // namespace vantrel::host
