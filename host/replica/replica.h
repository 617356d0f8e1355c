// Replica: the host's copy of one domain, on disk.
//
// A folder (mode 0700) holding "replica.sqlite", the items the extension
// reported with the host's bookkeeping (see ReplicaItem), and "contents/"
// (0700), one file per materialized or dirty item, named by the item's row
// number, never by a name from the extension.
//
// Invariants the replica keeps, whatever the extension sends:
// - The attached items form a forest rooted at the root and trash containers:
//   an item is attached exactly when its parent is one of those containers or
//   an attached item, and it is not its own ancestor. An item that is its own
//   parent, part of a cycle of parents, or whose parent is unknown stays
//   detached (and is logged) until a later report attaches it; no walk of the
//   tree ever loops.
// - Local names are unique among the children of one parent and safe as path
//   components (see local_name.h). An item removed here holds none while its
//   removal is on its way, so a new item can take its name at once.
// - A dirty item's contents are never replaced by fetched ones, and an item
//   with unsent local data is never deleted by a report of the extension: it
//   is created again under a new temporary identifier instead.
// - Every change is one SQLite transaction, so a killed process leaves the
//   state before or after it.
//
// Thread-safe: one writer at a time (SQLite's), readers concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/replica/replica_item.h"
#include "platform/base/bytes.h"
#include "platform/database/database.h"
#include "platform/fileprovider/item_identifier.h"

namespace vantrel::host {

// What the replica knows of one enumerated container.
struct ContainerState {
  std::optional<Bytes> anchor;  // the sync anchor to enumerate changes from
  bool listed = false;          // a full listing has completed since the last reset
};

class Replica {
 public:
  // Opens the replica in `folder`, creating it (0700) and its files when
  // missing, and migrating an older schema. Throws DatabaseError or POSIXError.
  explicit Replica(std::filesystem::path folder);
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  const std::filesystem::path& folder() const noexcept { return folder_; }

  // --- Reading ---------------------------------------------------------------

  std::optional<ReplicaItem> item(const fp::ItemIdentifier& identifier) const;
  // The item of the row `row` (a row keeps its number when the identifier changes).
  std::optional<ReplicaItem> itemAtRow(std::int64_t row) const;
  // Every row whose parent is `parent`, hidden ones included, by local name.
  std::vector<ReplicaItem> childrenIncludingHidden(const fp::ItemIdentifier& parent) const;
  // The attached children of `parent` that are not deleted locally, by local name.
  std::vector<ReplicaItem> children(const fp::ItemIdentifier& parent) const;
  // The local names from below the root container down to the item; empty for
  // the root container itself; none when the item is unknown, detached or in the
  // trash container. For the trash container's items see trashPath.
  std::optional<std::vector<std::string>> visiblePath(const fp::ItemIdentifier& identifier) const;
  // The item at `components` below `from` (the root or trash container, or a
  // folder); `from` itself for none; none when a component does not name an
  // attached child. A component matches a local name with the same bytes or,
  // failing that, the same composed (NFC) form.
  std::optional<fp::ItemIdentifier> resolve(const std::vector<std::string>& components,
                                            const fp::ItemIdentifier& from = fp::ItemIdentifier::rootContainer()) const;
  // The item resolve() finds, read in the same transaction; none for a
  // container itself or when there is no item there.
  std::optional<ReplicaItem> itemAt(const std::vector<std::string>& components,
                                    const fp::ItemIdentifier& from = fp::ItemIdentifier::rootContainer()) const;
  // Whether any item below `identifier` (or the item itself) has a pending
  // local change or a wanted fetch.
  bool hasPendingBelow(const fp::ItemIdentifier& identifier) const;
  // Those items, `identifier` included.
  std::vector<ReplicaItem> pendingBelow(const fp::ItemIdentifier& identifier) const;
  // Items whose contents are here (materialized or dirty), by row.
  std::vector<ReplicaItem> materializedItems() const;
  // Items with a pending local change, in the order they were first changed
  // (a created folder before what was created inside it).
  std::vector<ReplicaItem> pendingChanges() const;
  // Items whose contents were asked for and are not stored yet.
  std::vector<ReplicaItem> wantedFetches() const;
  // Every item that is kept out of the tree (for diagnostics and tests).
  std::vector<ReplicaItem> detachedItems() const;

  // The file of the item's contents in the content folder (it may not exist).
  std::filesystem::path contentPath(const ReplicaItem& item) const;
  // The folder that the host hands to the extension for temporary files; on
  // the content folder's file system, so that fetched files move in atomically.
  std::filesystem::path temporaryDirectory() const;

  // --- What the extension reports ------------------------------------------------

  ContainerState container(const fp::ItemIdentifier& container) const;
  // Starts a full listing of `container` and returns its mark: items reported
  // through the container from now on count as present.
  std::int64_t beginListing(const fp::ItemIdentifier& container);
  // Ends the listing begun with `mark`: `lastItems` (the listing's pages not
  // yet applied) are applied as by applyReport with `mark`, then items last
  // reported through the container before the mark are gone (except those
  // with local data, see above, and those changed here since the mark: a
  // listing never removes what was created or changed after it began); the
  // container is listed with `anchor` as its sync anchor. All in one
  // transaction, so the anchor is never stored without the rows it covers.
  void finishListing(const fp::ItemIdentifier& container, std::int64_t mark,
                     const std::optional<Bytes>& anchor, const std::vector<ItemProperties>& lastItems = {});
  // Forgets the container's anchor and listed state, so that it is listed again.
  void resetContainer(const fp::ItemIdentifier& container);
  // Empties the writer's page cache, which a listing of many items fills to
  // its limit; best effort (see database::releaseWriterCache).
  void releaseWriterCache();

  // A mark of the present moment, taken before asking the extension for a
  // page or a batch and handed to applyReport with its answer.
  std::int64_t reportMark();
  // Applies one page or batch that the extension reported through `source`:
  // deletions first, then updates, and, when given, the container's new sync
  // anchor, all in one transaction. With `requestedAt` (a reportMark or
  // listing mark taken before the report was asked for), the report does not
  // undo what happened here since: an item changed locally, or whose change
  // the extension answered, after that mark keeps its row (and counts as
  // reported), and an item whose removal was acknowledged after it is not
  // brought back.
  void applyReport(const fp::ItemIdentifier& source, const std::vector<fp::ItemIdentifier>& deleted,
                   const std::vector<ItemProperties>& updated, const std::optional<Bytes>& anchor,
                   std::optional<std::int64_t> requestedAt = std::nullopt);

  // --- Contents ------------------------------------------------------------------

  // Moves `file` (on the content folder's file system) in as the contents of
  // the item at `properties.version`, and stores the properties the extension
  // answered with. Returns false, removing `file`, when the item is unknown,
  // dirty, or changed its contents since the fetch began (`expectedSerial` is
  // its changeSerial then). Clears the wanted fetch on success.
  bool storeFetched(const ItemProperties& properties, std::int64_t expectedSerial,
                    const std::filesystem::path& file);
  // Drops the contents of a materialized item (it becomes dataless). Throws
  // POSIXError EBUSY when the item has local data not yet sent, fp::Error
  // noSuchItem when it is unknown.
  void evict(const fp::ItemIdentifier& identifier);
  void setFetchWanted(const fp::ItemIdentifier& identifier, bool wanted);

  // --- Local changes -----------------------------------------------------------

  // Adds a new item under a fresh temporary identifier, its contents (for a
  // file) moved in from `contents`. The properties' identifier is ignored.
  ReplicaItem createLocal(ItemProperties properties,
                          const std::optional<std::filesystem::path>& contents);
  // Records a local change of `fields` (fp::ItemFields bits): the new
  // properties and, with the contents bit, the new contents moved in.
  ReplicaItem modifyLocal(const fp::ItemIdentifier& identifier, std::uint64_t fields,
                          const ItemProperties& properties,
                          const std::optional<std::filesystem::path>& contents);
  // Deletes the item locally; it stays hidden until the extension agrees.
  // A folder's descendants go with it. A creation never sent is erased at
  // once; one sent (see recordAttempt) may exist on the service, so it stays
  // as a removal, sent once its creation is answered.
  void removeLocal(const fp::ItemIdentifier& identifier);

  // The extension accepted the change sent at `serial`: stores its answer
  // (which may carry the final identifier of a created item) and clears the
  // change unless a newer one came meanwhile (an item removed meanwhile stays
  // a removal, now of the answered version). `stillPending` are fp::ItemFields
  // the extension has not taken yet (contents to send again).
  void acknowledge(const fp::ItemIdentifier& identifier, std::int64_t serial,
                   const ItemProperties& answer, std::uint64_t stillPending);
  // The extension removed the item (and its descendants).
  void acknowledgeRemoval(const fp::ItemIdentifier& identifier);
  // Puts back the item as the extension knows it, dropping the local change.
  void revert(const fp::ItemIdentifier& identifier, const ItemProperties& properties);
  // Puts the item's pending change behind every other (its children go first).
  void requeue(const fp::ItemIdentifier& identifier);
  // The extension has a newer version: the pending change is sent on it.
  void rebase(const fp::ItemIdentifier& identifier, const StoredVersion& version);
  // Counts a send of the item's pending change, recorded before it goes out.
  // False, counting nothing, when the item has no pending change any more
  // (a creation removed before it was sent): then nothing is to be sent.
  bool recordAttempt(const fp::ItemIdentifier& identifier);
  // Gives the item `name` (a safe component) as its local name, kept while
  // its parent and file name stay the same: the name a program chose for it
  // in the mount, where that may differ from its name on the service (a file
  // manager's numbered name in the trash). False, changing nothing, when the
  // item is unknown or a sibling holds the name.
  bool setLocalName(const fp::ItemIdentifier& identifier, const std::string& name);
  void setSyncState(const fp::ItemIdentifier& identifier, SyncState state,
                    const std::optional<fp::ItemIdentifier>& conflictingItem = std::nullopt);

 private:
  // At opening: contents an eviction or revert set aside before a kill go
  // back to their row when its transaction never committed, else away.
  void settleSetAside();

  std::filesystem::path folder_;
  std::unique_ptr<database::Database> database_;  // "replica.sqlite"
};

}  // namespace vantrel::host
