#include "platform/fileprovider/item_identifier.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace vantrel::fp {
namespace {

// These texts are persisted and sent to the service: a change breaks stored
// positions and push registrations.
TEST(ItemIdentifier, ContainersKeepTheirFixedTexts) {
  EXPECT_EQ(ItemIdentifier::rootContainer().rawValue(), "NSFileProviderRootContainerItemIdentifier");
  EXPECT_EQ(ItemIdentifier::workingSet().rawValue(),
            "NSFileProviderWorkingSetContainerItemIdentifier");
  EXPECT_EQ(ItemIdentifier::trashContainer().rawValue(),
            "NSFileProviderTrashContainerItemIdentifier");
  EXPECT_EQ(ItemIdentifier::rootContainer(),
            ItemIdentifier("NSFileProviderRootContainerItemIdentifier"));
}

// Identifiers are opaque: equality, order and hash follow the raw bytes, with
// no normalisation of case or Unicode form.
TEST(ItemIdentifier, ComparesAndHashesRawBytes) {
  const ItemIdentifier composed("caf\xC3\xA9");     // e with acute, NFC
  const ItemIdentifier decomposed("cafe\xCC\x81");  // e + combining acute, NFD
  EXPECT_NE(composed, decomposed);
  EXPECT_NE(ItemIdentifier("A"), ItemIdentifier("a"));
  EXPECT_LT(ItemIdentifier("B"), ItemIdentifier("a"));
  EXPECT_LT(ItemIdentifier("w:1"), ItemIdentifier("w:10"));

  const std::unordered_set<ItemIdentifier> hashed{composed, decomposed, ItemIdentifier("caf\xC3\xA9")};
  EXPECT_EQ(hashed.size(), 2u);
  const std::set<ItemIdentifier> ordered{ItemIdentifier("b"), ItemIdentifier("a"), ItemIdentifier("b")};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered.begin()->rawValue(), "a");
}

}  // namespace
}  // namespace vantrel::fp
