// BasicItem: an Item whose properties are plain values given when it is
// made. The items a host builds (templates of the user's new items, items as
// the user left them, items read back from a replica or received from another
// process) and the items of tests are BasicItems; an extension describes its
// own items with classes of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/fileprovider/item.h"

namespace vantrel::fp {

class BasicItem final : public Item {
 public:
  // What the item answers; an optional left empty is not answered.
  struct Properties {
    ItemIdentifier identifier;
    ItemIdentifier parent;
    std::string filename;
    std::optional<ContentType> contentType{};
    std::optional<std::int64_t> documentSize{};
    ContentPolicy contentPolicy = ContentPolicy::inherited;
    std::optional<ItemVersion> version{};
    Capabilities capabilities = Capabilities::all;
    UserInfo userInfo{};

    friend bool operator==(const Properties&, const Properties&) = default;
  };

  explicit BasicItem(Properties properties) : properties_(std::move(properties)) {}

  // What `item` answers now, as a BasicItem.
  static std::shared_ptr<const BasicItem> copyOf(const Item& item);

  const Properties& properties() const noexcept { return properties_; }

  ItemIdentifier itemIdentifier() const override { return properties_.identifier; }
  ItemIdentifier parentItemIdentifier() const override { return properties_.parent; }
  std::string filename() const override { return properties_.filename; }
  std::optional<ContentType> contentType() const override { return properties_.contentType; }
  std::optional<std::int64_t> documentSize() const override { return properties_.documentSize; }
  ContentPolicy contentPolicy() const override { return properties_.contentPolicy; }
  std::optional<ItemVersion> itemVersion() const override { return properties_.version; }
  Capabilities capabilities() const override { return properties_.capabilities; }
  UserInfo userInfo() const override { return properties_.userInfo; }

 private:
  Properties properties_;
};

}  // namespace vantrel::fp
