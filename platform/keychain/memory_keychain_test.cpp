// What the in-memory keychain adds for tests of the layers above (its keychain
// contract is checked with the Secret Service's in keychain_store_test.cpp).
#include "platform/keychain/memory_keychain.h"

#include <gtest/gtest.h>

#include "platform/keychain/keychain_error.h"

namespace vantrel::keychain {
namespace {

const ItemAddress kItem{"group", "TolvoSyncV1.client.https://sync.example/v1", "session"};

TEST(MemoryKeychain, InjectedFailureThrowsItsStatusAndChangesNothingUntilCleared) {
  MemoryKeychain keychain;
  keychain.write(kItem, bytesOf("stored"), {});

  keychain.failWith(MemoryKeychain::Operation::remove, errSecInteractionNotAllowed);
  try {
    keychain.remove(kItem, {});
    ADD_FAILURE() << "remove did not fail";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.status(), errSecInteractionNotAllowed);
    EXPECT_EQ(error.domain(), kOSStatusErrorDomain);
  }
  keychain.failWith(MemoryKeychain::Operation::write, -25293);
  EXPECT_THROW(keychain.write(kItem, bytesOf("other"), {}), KeychainError);

  // Reads are unaffected, and the item is as it was.
  EXPECT_EQ(keychain.read(kItem, {}), ReadResult::found(bytesOf("stored")));

  keychain.clearFailures();
  EXPECT_EQ(keychain.remove(kItem, {}), RemoveResult::removed);
  EXPECT_EQ(keychain.calls(MemoryKeychain::Operation::remove), 2u);
  EXPECT_EQ(keychain.calls(MemoryKeychain::Operation::write), 2u);
  EXPECT_EQ(keychain.calls(MemoryKeychain::Operation::read), 1u);
}

TEST(MemoryKeychain, NotDataIsReportedReplacedAndRemoved) {
  MemoryKeychain keychain;
  keychain.storeNotData(kItem);
  EXPECT_EQ(keychain.read(kItem, {}), ReadResult::notData());

  keychain.write(kItem, bytesOf("data"), {});
  EXPECT_EQ(keychain.peek(kItem), ReadResult::found(bytesOf("data")));

  keychain.storeNotData(kItem);
  EXPECT_EQ(keychain.remove(kItem, {}), RemoveResult::removed);
  EXPECT_EQ(keychain.peek(kItem), ReadResult::notFound());
}

}  // namespace
}  // namespace vantrel::keychain
