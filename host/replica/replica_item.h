// ReplicaItem: what the replica keeps of one item of a domain.
//
// The item's properties as the extension last reported them (or as a local
// change made them), and the host's own bookkeeping: the item's local name in
// the user-visible tree, whether it is attached to that tree, the state of its
// contents and the local change waiting to be sent. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/item_identifier.h"

namespace vantrel::host {

// The fp::ItemFields bits the replica acts on.
inline constexpr std::uint64_t kFieldContents = 1 << 0;
inline constexpr std::uint64_t kFieldFilename = 1 << 1;
inline constexpr std::uint64_t kFieldParent = 1 << 2;
inline constexpr std::uint64_t kAllFields = kFieldContents | kFieldFilename | kFieldParent;

// An item version as stored: both parts are opaque bytes of the extension.
struct StoredVersion {
  Bytes content;
  Bytes metadata;
  friend bool operator==(const StoredVersion&, const StoredVersion&) = default;
};

// The properties of an item. Optionals stand for "the item does not answer
// this property".
struct ItemProperties {
  fp::ItemIdentifier identifier{""};
  fp::ItemIdentifier parent{""};
  std::string filename;
  std::optional<std::string> contentType;  // the type's identifier text
  bool isFolder = false;
  std::optional<std::int64_t> size;
  std::optional<StoredVersion> version;
  std::optional<std::uint64_t> capabilities;
  std::map<std::string, bool> userInfo;
  friend bool operator==(const ItemProperties&, const ItemProperties&) = default;

  // Whether the item's rights allow `needed`; an item its extension named no
  // rights for allows everything.
  bool allows(fp::Capabilities needed) const {
    return !capabilities || fp::Capabilities(*capabilities).contains(needed);
  }
};

// Where an item's contents are.
enum class ContentState : std::int64_t {
  dataless = 0,      // only the metadata is here; contents are fetched on demand
  materialized = 1,  // the contents of `version` are in the content folder
  dirty = 2,         // the content folder holds local contents not yet sent
};

// The local change of an item that the extension has not acknowledged yet.
enum class PendingChange : std::int64_t {
  none = 0,
  create = 1,  // the item exists only here, under a temporary identifier
  modify = 2,  // `pendingFields` changed since `baseVersion`
  remove = 3,  // deleted here; hidden from listings until the extension agrees
};

// The sync state of an item, as the host reports it.
enum class SyncState : std::int64_t {
  synced = 0,
  notSynced = 1,  // the extension refused the change (cannot synchronise)
  collision = 2,  // the name is taken by `conflictingItem` on the service
};

struct ReplicaItem {
  std::int64_t row = 0;  // stable key of the item's file in the content folder
  ItemProperties properties;
  std::string localName;  // unique among the children of the parent
  bool attached = false;  // reaches a container through attached parents
  ContentState content = ContentState::dataless;
  PendingChange pending = PendingChange::none;
  std::uint64_t pendingFields = 0;           // fp::ItemFields bits of `modify`
  std::optional<StoredVersion> baseVersion;  // the version the local change started from
  std::int64_t changeSerial = 0;             // grows with every local change
  std::int64_t attempts = 0;                 // sends of the pending change (of a creation: since made)
  bool fetchWanted = false;                  // contents were asked for and not yet stored
  SyncState syncState = SyncState::synced;
  std::optional<fp::ItemIdentifier> conflictingItem;
  friend bool operator==(const ReplicaItem&, const ReplicaItem&) = default;
};

}  // namespace vantrel::host
