/*
 * Asks an Item for each property that BasicItem stores and keeps the answers as plain values.
 */
#include "platform/fileprovider/basic_item.h"

namespace vantrel::fp {

std::shared_ptr<const BasicItem> BasicItem::copyOf(const Item& item) {
  // Designated initializers must follow the order in which Properties declares its fields.
  return std::make_shared<const BasicItem>(Properties{
      .identifier = item.itemIdentifier(),
      .parent = item.parentItemIdentifier(),
      .filename = item.filename(),
      .contentType = item.contentType(),
      .documentSize = item.documentSize(),
      .contentPolicy = item.contentPolicy(),
      .version = item.itemVersion(),
      .capabilities = item.capabilities(),
      .userInfo = item.userInfo(),
  });
}

}  // namespace vantrel::fp
