// The contract every keychain store keeps, run against the Secret Service and
// against the in-memory keychain that tests of the layers above rely on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"

namespace vantrel::keychain {
namespace {

// One parameter of the suite. A factory rather than a store object, because SetUp builds a new
// store for each test.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<KeychainStore>()> make;
  // True makes SetUp skip the test when DBUS_SESSION_BUS_ADDRESS is unset.
  bool usesSecretService = false;
};

// Names the store in test listings instead of dumping its bytes.
void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

// Runs each test below once per StoreKind. Addresses from freshItem or track are remembered and
// removed in TearDown; a test that derives an address itself has to pass it through track, or its
// item can outlive the test in a real keyring.
class KeychainStoreContract : public testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp with `store_` still null. GoogleTest then leaves out the test
    // body but still calls TearDown, which copes because `used_` is empty and the store is never
    // dereferenced.
    if (GetParam().usesSecretService && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "No D-Bus session, so no Secret Service: run the keychain tests under "
                      "`dbus-run-session -- scripts/keyring-session ctest -L keychain` (scripts/test does).";
    }
    store_ = GetParam().make();
  }

  void TearDown() override {
    // An item the test already removed just gives notFound, which is no exception. The try sits
    // inside the loop so that one failed removal does not keep the remaining items from being
    // deleted.
    for (const auto& item : used_) {
      try {
        store_->remove(item, {});
      } catch (const Error&) {
        // Left behind in a throw-away keyring; the test has already failed.
      }
    }
  }

  // An address no other test or run uses; tests run in parallel on one keyring.
  ItemAddress freshItem() {
    // Static, so one generator is seeded per process and moves on with each call. The pid
    // separates test processes running side by side; the random number separates items within a
    // process and runs that happen to get the same pid.
    static std::mt19937_64 random{std::random_device{}()};
    ItemAddress item{"group.test.vantrel",
                     "TolvoSyncV1.test-" + std::to_string(getpid()) + "-" + std::to_string(random()) +
                         ".https://sync.example/v1",
                     "session"};
    used_.push_back(item);
    return item;
  }

  // Registers an address made by changing a fresh one, and hands it back so it can be used in
  // place.
  ItemAddress track(ItemAddress item) {
    used_.push_back(item);
    return item;
  }

  std::unique_ptr<KeychainStore> store_;
  std::vector<ItemAddress> used_;
};

TEST_P(KeychainStoreContract, ReadGivesBackEveryByteWritten) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  Bytes everyByte;
  for (int value = 0; value < 256; ++value) everyByte.push_back(static_cast<std::uint8_t>(value));
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"token JSON", bytesOf(R"({"access_token":"a.b.c","refresh_token":"r","user":{"email":"é@x"}})")},
      {"every byte value, NUL and non-UTF-8 included", everyByte},
      {"empty", {}},
      {"64 KiB", Bytes(64 * 1024, 0x5a)},
  };
  // Each case has its own item, so data left by an earlier case cannot pass for this one's. The
  // comparison covers the kind too: for the empty case notFound carries the same empty bytes, yet
  // it fails the check.
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    const auto item = freshItem();
    store_->write(item, data, {});
    EXPECT_EQ(store_->read(item, {}), ReadResult::found(data));
  }
}

TEST_P(KeychainStoreContract, WriteReplacesAndRemoveLeavesNothing) {
  const auto item = freshItem();
  EXPECT_EQ(store_->read(item, {}), ReadResult::notFound());
  EXPECT_EQ(store_->remove(item, {}), RemoveResult::notFound);

  // The second write must replace the first, not add a second item. Had both been kept, the read
  // or the removals below could still turn up "first".
  store_->write(item, bytesOf("first"), {});
  store_->write(item, bytesOf("second"), {});
  EXPECT_EQ(store_->read(item, {}), ReadResult::found(bytesOf("second")));

  EXPECT_EQ(store_->remove(item, {}), RemoveResult::removed);
  EXPECT_EQ(store_->read(item, {}), ReadResult::notFound());
  EXPECT_EQ(store_->remove(item, {}), RemoveResult::notFound);
}

TEST_P(KeychainStoreContract, ItemsDifferingInOneAttributeAreSeparate) {
  const auto base = freshItem();
  auto otherGroup = base;
  otherGroup.accessGroup += ".other";
  auto otherService = base;
  otherService.service += "/";  // the same server spelled with a trailing "/" is another server
  auto otherAccount = base;
  otherAccount.account = "session2";
  // `base` is already registered by freshItem, so only the three derived addresses need track.
  const std::vector<ItemAddress> items = {base, track(otherGroup), track(otherService), track(otherAccount)};

  // All writes come before the first read. If a store ignored the account, say, "data 3" would
  // overwrite "data 0" and the check for index 0 would fail.
  for (std::size_t i = 0; i < items.size(); ++i) store_->write(items[i], bytesOf("data " + std::to_string(i)), {});
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(store_->read(items[i], {}), ReadResult::found(bytesOf("data " + std::to_string(i)))) << i;
  }

  EXPECT_EQ(store_->remove(base, {}), RemoveResult::removed);
  EXPECT_EQ(store_->read(base, {}), ReadResult::notFound());
  // Starts at 1 because index 0 is `base`, just removed; the others must have survived that
  // removal.
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(store_->read(items[i], {}), ReadResult::found(bytesOf("data " + std::to_string(i)))) << i;
  }
}

TEST_P(KeychainStoreContract, StoppedCallsThrowCancellationAndChangeNothing) {
  const auto item = freshItem();
  store_->write(item, bytesOf("kept"), {});
  // The stop is requested before the calls, so this covers a token already stopped on entry, not a
  // call interrupted midway. The `{}` tokens have no stop state and can never cancel, which lets
  // the last read check the data.
  std::stop_source stopped;
  stopped.request_stop();

  EXPECT_THROW(store_->read(item, stopped.get_token()), CancellationError);
  EXPECT_THROW(store_->write(item, bytesOf("lost"), stopped.get_token()), CancellationError);
  EXPECT_THROW(store_->remove(item, stopped.get_token()), CancellationError);
  EXPECT_EQ(store_->read(item, {}), ReadResult::found(bytesOf("kept")));
}

// The lambda at the end turns each kind's name into the test's suffix, as in `.../Memory`.
// GoogleTest wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stores, KeychainStoreContract,
    testing::Values(StoreKind{"SecretService", [] { return std::make_unique<SecretServiceKeychain>(); }, true},
                    StoreKind{"Memory", [] { return std::make_unique<MemoryKeychain>(); }, false}),
    [](const testing::TestParamInfo<StoreKind>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::keychain
