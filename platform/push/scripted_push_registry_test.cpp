// The scripted registry delivers what the test scripts, only to a delegate
// that is set and alive, and reports how the delegate completed a push.
#include "platform/push/scripted_push_registry.h"

#include <gtest/gtest.h>

namespace vantrel::push {
namespace {

// Records each callback and completes a push before returning, so the registry counts one
// completion by the time the call is back.
class Delegate final : public PushRegistryDelegate {
 public:
  void didUpdateCredentials(PushRegistry&, const PushCredentials& credentials, PushType) override {
    tokens.push_back(credentials.token);
  }
  void didInvalidateToken(PushRegistry&, PushType) override { ++invalidations; }
  void didReceiveIncomingPush(PushRegistry&, const PushPayload& payload, PushType,
                              std::function<void()> completion) override {
    // A push without "domain" is recorded as an empty string instead of throwing.
    domains.push_back(payload.dictionary.value("domain", ""));
    completion();
  }
  std::vector<Bytes> tokens;
  int invalidations = 0;
  std::vector<std::string> domains;
};

TEST(ScriptedPushRegistry, DeliversToALiveDelegateOnlyAndRecordsTheSetUp) {
  ScriptedPushRegistry registry;
  // No delegate has been set yet, so nothing is called and the delivery reports false.
  EXPECT_FALSE(registry.deliverCredentials({0x01}));

  auto delegate = std::make_shared<Delegate>();
  registry.setDelegate(delegate);
  registry.setDesiredPushTypes({PushType::fileProvider});
  EXPECT_TRUE(registry.deliverCredentials({0x0a, 0xff}));
  EXPECT_TRUE(registry.invalidateToken());
  const auto outcome = registry.deliverIncomingPush({{"domain", "vantrel-account-1"}});
  EXPECT_TRUE(outcome.delivered);
  EXPECT_EQ(outcome.completionsBeforeReturn, 1);
  EXPECT_EQ(delegate->tokens, (std::vector<Bytes>{{0x0a, 0xff}}));
  EXPECT_EQ(delegate->invalidations, 1);
  EXPECT_EQ(delegate->domains, (std::vector<std::string>{"vantrel-account-1"}));
  EXPECT_EQ(registry.desiredPushTypes(), (std::set<PushType>{PushType::fileProvider}));

  // An empty pointer counts as a removal and is recorded as "removeDelegate"; the delegate object
  // still exists here, yet gets no call.
  registry.setDelegate({});
  EXPECT_FALSE(registry.hasDelegate());
  EXPECT_FALSE(registry.invalidateToken());
  // Set again so that the next delivery fails because the weak pointer is dead, not because the
  // delegate was removed.
  registry.setDelegate(delegate);
  delegate.reset();  // held weakly: gone means no calls
  EXPECT_FALSE(registry.deliverIncomingPush({}).delivered);
  // Deliveries leave no record; the last entry stays "setDelegate" because the delegate was alive
  // when it was set.
  EXPECT_EQ(registry.calls(),
            (std::vector<std::string>{"setDelegate", "setDesiredPushTypes", "removeDelegate", "setDelegate"}));
}

}  // namespace
}  // namespace vantrel::push
