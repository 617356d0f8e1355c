// Pages of items and pages of the change feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel::Components::Schemas {

// One page of a folder listing or of a workspace snapshot.
struct ItemPage {
  std::vector<Item> items{};
  std::string watermark{};  // the change-feed position at which the listing was taken
  std::optional<std::string> nextPageToken{};  // absent on the last page

  static constexpr auto codingKeys() {
    return std::tuple{json::field("items", &ItemPage::items), json::field("watermark", &ItemPage::watermark),
                      json::field("nextPageToken", &ItemPage::nextPageToken)};
  }
};

// A change entry: an item was created or changed.
struct Upsert {
  enum class kindPayload { upsert };

  kindPayload kind = kindPayload::upsert;  // required on read and always written: it tells the entry kinds apart
  Item item{};
  std::optional<std::string> oldParentId{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("kind", &Upsert::kind), json::field("item", &Upsert::item),
                      json::field("oldParentId", &Upsert::oldParentId)};
  }
};

constexpr json::TextEnumCases<1> textEnumCases(Upsert::kindPayload) {
  return {"Components.Schemas.Upsert.kindPayload", {"upsert"}};
}

// A change entry: an item left its folder, to the trash (with `trashedItem`)
// or for good.
struct Removal {
  enum class kindPayload { remove };

  kindPayload kind = kindPayload::remove;
  std::string itemId{};
  std::string oldParentId{};  // required here, unlike in Upsert
  std::optional<Item> trashedItem{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("kind", &Removal::kind), json::field("itemId", &Removal::itemId),
                      json::field("oldParentId", &Removal::oldParentId),
                      json::field("trashedItem", &Removal::trashedItem)};
  }
};

constexpr json::TextEnumCases<1> textEnumCases(Removal::kindPayload) {
  return {"Components.Schemas.Removal.kindPayload", {"remove"}};
}

// One page of a workspace's change feed.
struct ChangePage {
  // An entry is the bare object of an Upsert or a Removal, read as Upsert first.
  using changesPayloadPayload = std::variant<Upsert, Removal>;

  std::vector<changesPayloadPayload> changes{};
  std::string cursor{};  // the feed position reached after this page
  std::optional<std::string> nextPageToken{};  // absent on the last page

  static constexpr auto codingKeys() {
    return std::tuple{json::field("changes", &ChangePage::changes), json::field("cursor", &ChangePage::cursor),
                      json::field("nextPageToken", &ChangePage::nextPageToken)};
  }
};

constexpr std::string_view unionName(std::type_identity<ChangePage::changesPayloadPayload>) {
  return "Components.Schemas.ChangePage.changesPayloadPayload";
}

}  // namespace vantrel::Components::Schemas
