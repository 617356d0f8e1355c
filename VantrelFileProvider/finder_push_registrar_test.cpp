// The push registrar against the fake service: the retry series on the
// manual clock, the refusals that end it, replacing and stopping a series,
// token removal and incoming pushes.
#include "VantrelFileProvider/finder_push_registrar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "VantrelFileProvider/extension_test_support.h"
#include "testing/fake_service/fake_push.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// Both the PUT that registers a token and the DELETE that removes one use this path, so the faults
// and request counts below differ by method alone.
constexpr const char* kRegistrations = "/v1/file-provider/push-registrations";
constexpr const char* kAccepted = "Finder push registration accepted";
// Compared with whole log lines, placeholder included: the capture holds the unfilled message
// text, so one constant matches whatever the error was.
constexpr const char* kFailed = "Finder push registration failed: %{private}s";

// Each test makes a registrar through make(), feeds it credentials or pushes through the scripted
// registry, then checks log lines, requests that reached the fake service and recorded clock
// sleeps. The registrar works on its own thread, so tests await a log line or a sleeper before
// asserting. Where a late request would falsify a count, they destroy the registrar first, which
// joins its series.
class RegistrarTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    account.emplace(mountAccount());
  }

  // A registrar of the account's domain (or of `domainIdentifier`) on
  // `waits`, whose registry the test drives.
  std::shared_ptr<FinderPushRegistrar> make(Clock& waits, std::string domainIdentifier = "") {
    if (domainIdentifier.empty()) domainIdentifier = domain.identifier;
    auto scripted = std::make_unique<push::ScriptedPushRegistry>();
    // Borrowed pointer, taken before ownership moves to the registrar below. It must not be used
    // once that registrar is gone, and the next make() replaces it.
    registry = scripted.get();
    FinderPushClient client(settings(), domainIdentifier, account, std::nullopt, system, services);
    // Captured by value, so the token callback does not refer to a local of this function after it
    // returns.
    const Session tokens = session();
    return FinderPushRegistrar::make(
        std::move(scripted), std::move(client), "development", domainIdentifier,
        [tokens](std::stop_token stop) { return tokens.token(std::nullopt, {}, std::move(stop)); }, waits);
  }

  // Makes the next `times` registrations fail with `code`; without `times` the fault stays in
  // force until the faults are cleared.
  void failRegistrations(fake::ErrorCode code, std::optional<std::size_t> times, std::optional<int> status = {}) {
    auto fault = fake::Fault::error("PUT", kRegistrations, code, status);
    fault.times = times;
    fake.state()->faults.add(fault);
  }

  // Counts exact matches over everything logged since the test began, so expected values are
  // running totals.
  std::size_t count(const std::string& line) const {
    const auto lines = finderLines(logs);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Waits for at least `expected` lines. An excess passes here, so tests that need an exact number
  // check it separately afterwards.
  bool awaitLines(const std::string& line, std::size_t expected) {
    return eventually([&] { return count(line) >= expected; });
  }

  // Counts refused requests too, which makes it a count of attempts rather than of successes.
  std::size_t sent(const char* method) const { return fake.requests(fake::FakeHost::api, method, kRegistrations).size(); }
  std::vector<fake::PushRegistration> registered() { return fake::pushRegistrations(*fake.state()).registrations; }

  std::optional<AccountMount> account;
  // 0x00 and 0x0f lose a digit if padding is missing, while 0xa0 and 0xff show letter case and
  // bytes above 0x7f.
  const Bytes kToken{0x00, 0x0f, 0xa0, 0xff};
  const std::string kTokenText = "000fa0ff";
};

TEST_F(RegistrarTest, TokenTextIsTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(FinderPushRegistrar::tokenText(kToken), kTokenText);
  EXPECT_EQ(FinderPushRegistrar::tokenText({}), "");
}

// The voIP credentials come first, so if they were not ignored they would show up as a second PUT
// or as token "01".
TEST_F(RegistrarTest, RegistersTheTokenOfFileProviderPushesOnly) {
  auto registrar = make(clock);
  EXPECT_EQ(registry->desiredPushTypes(), std::set<push::PushType>{push::PushType::fileProvider});
  registry->deliverCredentials(Bytes{0x01}, push::PushType::voIP);
  registry->deliverCredentials(kToken);
  ASSERT_TRUE(awaitLines(kAccepted, 1));
  ASSERT_EQ(registered().size(), 1u);
  EXPECT_EQ(registered()[0].body.token, kTokenText);
  EXPECT_EQ(sent("PUT"), 1u);
}

TEST_F(RegistrarTest, RefusedTokensAreNotRetried) {
  for (const auto& [code, status] : std::vector<std::pair<fake::ErrorCode, int>>{
           {fake::ErrorCode::invalid_token, 401}, {fake::ErrorCode::forbidden, 403}}) {
    SCOPED_TRACE(status);
    // A fresh capture for each pass, because the fixture's log would still hold the failure line
    // of the pass before.
    log::LogCapture capture;
    fake.state()->faults.clear();
    failRegistrations(code, std::nullopt, status);
    // The fake's request record carries over from pass to pass, so the attempt is measured as a
    // difference.
    const std::size_t before = sent("PUT");
    {
      auto registrar = make(clock);
      registry->deliverCredentials(kToken);
      ASSERT_TRUE(eventually([&] {
        const auto lines = finderLines(capture);
        return std::count(lines.begin(), lines.end(), kFailed) == 1;
      }));
    }  // joins the series
    // Checked after the join, when no further attempt can arrive. The empty sleep list also shows
    // that no retry was even scheduled.
    EXPECT_EQ(sent("PUT") - before, 1u);
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

// Three faults and then success: PUT, 1s, PUT, 2s, PUT, 4s, PUT. That gives three failure lines,
// three sleeps and four requests; this clock records the waits without holding the test up.
TEST_F(RegistrarTest, RetriesAfterOneTwoAndFourSeconds) {
  failRegistrations(fake::ErrorCode::temporary_failure, 3);
  auto registrar = make(clock);
  registry->deliverCredentials(kToken);
  ASSERT_TRUE(awaitLines(kAccepted, 1));
  EXPECT_EQ(count(kFailed), 3u);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(sent("PUT"), 4u);
}

// A series is four attempts with three waits between them. The network's return starts a new one
// from the first delay, hence eight requests and the sleeps 1, 2, 4 twice over.
TEST_F(RegistrarTest, GivesUpAfterFourAttemptsUntilTheNetworkReturns) {
  failRegistrations(fake::ErrorCode::temporary_failure, std::nullopt);
  auto registrar = make(clock);
  registry->deliverCredentials(kToken);
  ASSERT_TRUE(awaitLines(kFailed, 4));
  registrar->networkReturned();
  ASSERT_TRUE(awaitLines(kFailed, 8));
  registrar.reset();  // joins
  EXPECT_EQ(sent("PUT"), 8u);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s, 2s, 4s, 1s, 2s, 4s}));
}

TEST_F(RegistrarTest, ANewTokenReplacesARunningSeries) {
  // Nobody advances this clock, so the first series can never wake to retry by itself; an
  // acceptance must come from the replacing token.
  ManualClock waits(ManualClock::Sleeps::untilAdvanced);
  failRegistrations(fake::ErrorCode::temporary_failure, 1);
  auto registrar = make(waits);
  registry->deliverCredentials(Bytes{0x01});
  // Once the series sleeps, its first attempt has failed and used up the single fault, so the next
  // token's request will succeed.
  ASSERT_TRUE(waits.waitForSleepers(1));
  registry->deliverCredentials(kToken);
  ASSERT_TRUE(awaitLines(kAccepted, 1));
  registrar.reset();
  EXPECT_EQ(count(kFailed), 1u);
  ASSERT_EQ(registered().size(), 1u);
  EXPECT_EQ(registered()[0].body.token, kTokenText);
}

// The series is caught in its first wait. The one PUT counted at the end is the attempt made
// before invalidation.
TEST_F(RegistrarTest, InvalidationStopsTheSeriesAndRefusesLaterTokens) {
  ManualClock waits(ManualClock::Sleeps::untilAdvanced);
  failRegistrations(fake::ErrorCode::temporary_failure, 1);
  auto registrar = make(waits);
  registry->deliverCredentials(kToken);
  ASSERT_TRUE(waits.waitForSleepers(1));
  registrar->invalidate();
  EXPECT_FALSE(registry->hasDelegate());
  // The registry no longer has a delegate to deliver to, so the callback is made directly to show
  // that the registrar itself refuses the token.
  registrar->didUpdateCredentials(*registry, {kToken, push::PushType::fileProvider}, push::PushType::fileProvider);
  registrar->networkReturned();
  registrar.reset();
  EXPECT_EQ(sent("PUT"), 1u);
  EXPECT_EQ(count(kAccepted), 0u);
}

// The early invalidation must leave no trace: a DELETE sent for it would push the count past one
// and the exact comparison below would fail.
TEST_F(RegistrarTest, AnInvalidatedTokenIsRemovedOnce) {
  auto registrar = make(clock);
  registry->invalidateToken();  // no token yet: nothing to remove
  registry->deliverCredentials(kToken);
  ASSERT_TRUE(awaitLines(kAccepted, 1));
  registry->invalidateToken();
  ASSERT_TRUE(eventually([&] { return sent("DELETE") == 1; }));
  registrar.reset();
  const auto removal = fake.requests(fake::FakeHost::api, "DELETE", kRegistrations);
  EXPECT_NE(removal[0].body.find(kTokenText), std::string::npos);
  EXPECT_TRUE(registered().empty());
}

// Unlike registration, removal has no retry series: one failed DELETE ends it.
TEST_F(RegistrarTest, AFailedRemovalIsLoggedOnce) {
  auto registrar = make(clock);
  registry->deliverCredentials(kToken);
  ASSERT_TRUE(awaitLines(kAccepted, 1));
  auto fault = fake::Fault::error("DELETE", kRegistrations, fake::ErrorCode::temporary_failure);
  fake.state()->faults.add(fault);
  registry->invalidateToken();
  ASSERT_TRUE(awaitLines("Finder push token removal failed: %{private}s", 1));
  registrar.reset();
  EXPECT_EQ(sent("DELETE"), 1u);
}

TEST_F(RegistrarTest, IncomingPushesAreCompletedAndOnlyOurDomainsLogged) {
  auto registrar = make(clock);
  // Each payload is paired with whether it should be logged. A foreign domain, a domain that is
  // not a string and a missing domain are all completed but stay silent.
  const std::vector<std::pair<nlohmann::json, bool>> pushes = {
      {{{"domain", domain.identifier}}, true},
      {{{"domain", "vantrel-account-elsewhere"}}, false},
      {{{"domain", 7}}, false},
      {nlohmann::json::object(), false},
  };
  std::size_t logged = 0;
  for (const auto& [payload, ours] : pushes) {
    SCOPED_TRACE(payload.dump());
    const auto outcome = registry->deliverIncomingPush(payload);
    EXPECT_TRUE(outcome.delivered);
    // The completion must have run exactly once by the time delivery returns, not later from
    // another thread.
    EXPECT_EQ(outcome.completionsBeforeReturn, 1);
    if (ours) ++logged;
    EXPECT_EQ(count("Finder working-set push received"), logged);
  }
  // A push of another type is completed as well, but not logged even though it names our domain.
  EXPECT_EQ(registry->deliverIncomingPush({{"domain", domain.identifier}}, push::PushType::voIP)
                .completionsBeforeReturn,
            1);
  EXPECT_EQ(count("Finder working-set push received"), logged);
}

// The log line alone cannot tell this case from a real registration, so the absence of a PUT is
// what proves it.
TEST_F(RegistrarTest, AnUnlistedDomainIsAcceptedWithoutARequest) {
  auto registrar = make(clock, "vantrel-account-not-registered");
  registry->deliverCredentials(kToken);
  ASSERT_TRUE(awaitLines(kAccepted, 1));
  EXPECT_EQ(sent("PUT"), 0u);
}

}  // namespace
}  // namespace vantrel::testing
