// What the host keeps of the items an extension hands it.
#include "host/extension_calls.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "platform/fileprovider/basic_item.h"

namespace vantrel::host {
namespace {

// Zero is the boundary: 0 is a real size and is kept, while -1 and the smallest 64-bit value
// become unknown, just like a size that was never told.
TEST(ExtensionCallsTest, AFileSizeIsKeptOnlyWhenItCanBeOne) {
  const struct {
    std::optional<std::int64_t> told;
    std::optional<std::int64_t> kept;
  } cases[] = {{0, 0}, {5, 5}, {std::nullopt, std::nullopt}, {-1, std::nullopt},
               {std::numeric_limits<std::int64_t>::min(), std::nullopt}};
  for (const auto& [told, kept] : cases) {
    const fp::BasicItem item({.identifier = fp::ItemIdentifier("f"),
                              .parent = fp::ItemIdentifier::rootContainer(),
                              .filename = "f.bin",
                              .documentSize = told});
    // The added message shows the size told; an unknown one prints as 0.
    EXPECT_EQ(propertiesOf(item).size, kept) << told.value_or(0);
  }
}

}  // namespace
}  // namespace vantrel::host
