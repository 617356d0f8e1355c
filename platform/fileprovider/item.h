// Item: one file or folder of a domain as the File Provider system sees it,
// and the value types of its properties.
//
// The extension describes the items it serves with Items, and the host
// describes the changes the user made with Items too (templates of new items,
// items as the user left them). An Item is immutable once made, so any thread
// may read it; it is shared as std::shared_ptr<const Item>.
//
// Three properties every item answers: its identifier, its parent's and its
// file name. The others are optional in the platform's sense: an item that
// does not answer one leaves it to the system's default, written below. The
// optional ones whose absence matters to a reader (a template that carries no
// content type is a file; one that carries no version has none to offer) are
// std::optional, and none means "this item does not answer".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "platform/fileprovider/content_type.h"
#include "platform/fileprovider/item_identifier.h"
#include "platform/fileprovider/option_set.h"

namespace vantrel::fp {

// The version of an item: two opaque byte strings chosen by the extension.
// The system compares them for equality only, and hands the version back
// with a write as the base the user's change was made on.
struct ItemVersion {
  Bytes contentVersion;   // changes exactly when the contents change
  Bytes metadataVersion;  // changes when anything else the item shows changes

  friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// What the user may do with an item.
struct Capabilities : OptionSet<Capabilities> {
  using OptionSet::OptionSet;

  static const Capabilities allowsReading;       // open a file; list a folder
  static const Capabilities allowsWriting;       // change a file; add to a folder
  static const Capabilities allowsReparenting;   // move it to another folder
  static const Capabilities allowsRenaming;
  static const Capabilities allowsTrashing;
  static const Capabilities allowsDeleting;
  static const Capabilities allowsContentEnumerating;  // a folder's name for allowsReading
  static const Capabilities allowsAddingSubItems;      // a folder's name for allowsWriting
  static const Capabilities all;                       // the six above
};
inline constexpr Capabilities Capabilities::allowsReading{1};
inline constexpr Capabilities Capabilities::allowsWriting{2};
inline constexpr Capabilities Capabilities::allowsReparenting{4};
inline constexpr Capabilities Capabilities::allowsRenaming{8};
inline constexpr Capabilities Capabilities::allowsTrashing{16};
inline constexpr Capabilities Capabilities::allowsDeleting{32};
inline constexpr Capabilities Capabilities::allowsContentEnumerating{1};
inline constexpr Capabilities Capabilities::allowsAddingSubItems{2};
inline constexpr Capabilities Capabilities::all{63};

// When the system downloads an item's contents.
enum class ContentPolicy : std::int64_t {
  inherited = 0,       // as the domain decides: on demand
  downloadLazily = 1,  // when the user or a program opens the file
};

// Named flags an item publishes for the system's own rules (for example
// which custom actions it offers): "canView", "canShare", ...
using UserInfo = std::map<std::string, bool>;

class Item {
 public:
  virtual ~Item() = default;

  virtual ItemIdentifier itemIdentifier() const = 0;
  // The folder that holds the item: the root container for the items at the
  // top of the domain, the trash container for the top of a trashed subtree.
  virtual ItemIdentifier parentItemIdentifier() const = 0;
  // The item's name in its folder, as the user sees it.
  virtual std::string filename() const = 0;

  // ContentType::folder() for folders. None: not answered; a reader treats
  // the item as a file of ContentType::forFilename(filename()).
  virtual std::optional<ContentType> contentType() const { return std::nullopt; }
  // The size of a file's contents in bytes. None: unknown.
  virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
  virtual ContentPolicy contentPolicy() const { return ContentPolicy::inherited; }
  // None: not answered (a template of a new item has no version yet).
  virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
  // Not answered: everything is allowed.
  virtual Capabilities capabilities() const { return Capabilities::all; }
  // Not answered: no flags.
  virtual UserInfo userInfo() const { return {}; }

 protected:
  Item() = default;
  Item(const Item&) = default;
  Item& operator=(const Item&) = default;
};

}  // namespace vantrel::fp
