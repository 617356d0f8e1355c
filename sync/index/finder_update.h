// FinderUpdate: one change to show in an account-level container, as
// FinderProjection reports it to the account enumerator.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "sync/foundation/schemas_items.h"

namespace vantrel {

class FinderUpdate final {
 public:
  // The folder of a workspace appeared or changed; the extension reports the
  // workspace folder item built from the entry.
  struct Folder {
    Components::Schemas::CatalogEntry entry;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  // An item of the workspace was added or changed.
  struct Item {
    Components::Schemas::CatalogEntry entry;
    Components::Schemas::Item item;
    friend bool operator==(const Item&, const Item&) = default;
  };
  // The item `itemID` of the workspace is gone; the workspace's root id
  // stands for its folder.
  struct Removal {
    Components::Schemas::CatalogEntry entry;
    std::string itemID;
    friend bool operator==(const Removal&, const Removal&) = default;
  };
  // The account's root item must be reported again.
  struct AccountRoot {
    friend bool operator==(const AccountRoot&, const AccountRoot&) = default;
  };

  using Value = std::variant<Folder, Item, Removal, AccountRoot>;

  static FinderUpdate folder(Components::Schemas::CatalogEntry entry) { return FinderUpdate(Folder{std::move(entry)}); }
  static FinderUpdate item(Components::Schemas::CatalogEntry entry, Components::Schemas::Item item) {
    return FinderUpdate(Item{std::move(entry), std::move(item)});
  }
  static FinderUpdate removal(Components::Schemas::CatalogEntry entry, std::string itemID) {
    return FinderUpdate(Removal{std::move(entry), std::move(itemID)});
  }
  static FinderUpdate accountRoot() { return FinderUpdate(AccountRoot{}); }

  // The case and its payload; visit it to handle each case.
  const Value& value() const noexcept { return value_; }

  // Same case with equal payloads (entries and items by their own equality,
  // item ids byte-wise).
  friend bool operator==(const FinderUpdate&, const FinderUpdate&) = default;

 private:
  explicit FinderUpdate(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace vantrel
