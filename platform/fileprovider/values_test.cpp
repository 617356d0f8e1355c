// The raw values of the layer's bit sets and markers are what hosts store in
// their replicas and send between processes: they must not change.
#include <gtest/gtest.h>

#include <memory>

#include "platform/base/error.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/item_fields.h"
#include "platform/fileprovider/page.h"

namespace vantrel::fp {
namespace {

TEST(OptionSets, KeepThePlatformsRawValuesAndUnknownBits) {
  // As bits, 37 is 32 + 4 + 1, and the 135 expected of the four fields below is 128 + 4 + 2 + 1. A
  // renumbered constant changes the sum.
  EXPECT_EQ((Capabilities::allowsReading | Capabilities::allowsReparenting | Capabilities::allowsDeleting).rawValue(),
            37u);
  EXPECT_EQ(Capabilities::all.rawValue(), 63u);
  // Two names for one value: a set cannot tell them apart, and setting one sets the other.
  EXPECT_EQ(Capabilities::allowsAddingSubItems, Capabilities::allowsWriting);
  EXPECT_EQ((ItemFields::contents | ItemFields::filename | ItemFields::parentItemIdentifier |
             ItemFields::contentModificationDate)
                .rawValue(),
            135u);
  EXPECT_EQ(CreateItemOptions::deletionConflicted.rawValue(), 2u);
  EXPECT_EQ(DeleteItemOptions::recursive.rawValue(), 1u);

  const ItemFields changed(ItemFields::filename.rawValue() | (1u << 20));  // a bit with no name here
  EXPECT_TRUE(changed.contains(ItemFields::filename));
  // contains() needs every bit of its argument, and the contents bit is missing here; intersects()
  // below is satisfied by the filename bit alone.
  EXPECT_FALSE(changed.contains(ItemFields::filename | ItemFields::contents));
  EXPECT_TRUE(changed.intersects(ItemFields::filename | ItemFields::contents));
  // The difference clears just the filename bit, so the unnamed bit 20 survives set arithmetic.
  EXPECT_EQ((changed - ItemFields::filename).rawValue(), 1u << 20);
  EXPECT_TRUE((changed - changed).isEmpty());
}

TEST(Pages, InitialPagesCannotBeMistakenForTokensOrJson) {
  for (const Page* page : {&initialPageSortedByName(), &initialPageSortedByDate()}) {
    EXPECT_NE(page->size(), 32u);
    EXPECT_NE(page->size(), 33u);
    // Fatal, unlike the checks around it, because front() on an empty page is undefined.
    ASSERT_FALSE(page->empty());
    EXPECT_NE(page->front(), '{');
    EXPECT_TRUE(isInitialPage(*page));
  }
  EXPECT_NE(initialPageSortedByName(), initialPageSortedByDate());
  // isInitialPage() compares whole markers, so an empty page does not count as a start.
  EXPECT_FALSE(isInitialPage(Page{}));
  EXPECT_FALSE(isInitialPage(bytesOf("{\"generation\":\"g\",\"sequence\":1}")));
}

TEST(BasicItem, CopiesWhatAnotherItemAnswersIncludingWhatItLeavesOut) {
  // An item that answers only the three required properties.
  struct Bare final : Item {
    ItemIdentifier itemIdentifier() const override { return ItemIdentifier("new-1"); }
    ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier::rootContainer(); }
    std::string filename() const override { return "Draft"; }
  };
  // The Bare temporary is destroyed at the end of this statement, so the checks below can rely
  // only on what the copy itself holds.
  const auto copy = BasicItem::copyOf(Bare());
  // Properties not named here keep their defaults, so the equality also shows that the copy filled
  // in nothing Bare left out.
  EXPECT_EQ(copy->properties(), (BasicItem::Properties{.identifier = ItemIdentifier("new-1"),
                                                       .parent = ItemIdentifier::rootContainer(),
                                                       .filename = "Draft"}));
  EXPECT_EQ(copy->contentType(), std::nullopt);
  EXPECT_EQ(copy->itemVersion(), std::nullopt);
  // Bare does not override capabilities(), and the copy answers the full set, not an empty one.
  EXPECT_EQ(copy->capabilities(), Capabilities::all);
}

TEST(Enumerator, WithoutChangeTrackingRefusesChangesAndHasNoAnchor) {
  // Overrides nothing about changes or anchors, so the calls below run the behaviour inherited
  // from Enumerator.
  struct ListingOnly final : Enumerator {
    void invalidate() override {}
    void enumerateItems(std::shared_ptr<EnumerationObserver>, Page) override {}
  };
  struct Recorder final : ChangeObserver {
    // Any report other than the error fails the test, even a finish without changes.
    void didUpdate(std::vector<std::shared_ptr<const Item>>) override { ADD_FAILURE(); }
    void didDeleteItems(std::vector<ItemIdentifier>) override { ADD_FAILURE(); }
    void finishEnumeratingChanges(SyncAnchor, bool) override { ADD_FAILURE(); }
    void finishEnumeratingWithError(std::exception_ptr error) override { view = describeError(error); }
    ErrorView view;
  };
  ListingOnly enumerator;
  auto observer = std::make_shared<Recorder>();
  enumerator.enumerateChanges(observer, bytesOf("anchor"));
  // Read straight after the call, without waiting, so the refusal must arrive before
  // enumerateChanges() returns.
  EXPECT_EQ(observer->view.domain, "NSCocoaErrorDomain");
  EXPECT_EQ(observer->view.code, CocoaError::featureUnsupported);

  bool answered = false;
  enumerator.currentSyncAnchor([&](std::optional<SyncAnchor> anchor) {
    answered = true;
    EXPECT_EQ(anchor, std::nullopt);
  });
  // Without this flag, a callback that never ran would skip its inner check and the test would
  // still pass.
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace vantrel::fp
