// The replica's rows: reading and writing the `items` table, and the tree
// rules (attachment, local names) that every change of a row goes through.
// Internal to the replica; each function runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "host/replica/replica_item.h"
#include "platform/database/transaction.h"
#include "platform/fileprovider/item_identifier.h"

// The columns of an item row, in the order readItem expects.
#define VANTREL_REPLICA_ITEM_COLUMNS                                                              \
  "row, identifier, parent, filename, local_name, content_type, is_folder, size, content_version," \
  " metadata_version, capabilities, user_info, attached, content, pending, pending_fields,"       \
  " base_content, base_metadata, change_serial, attempts, fetch_wanted, sync_state, conflicting"

namespace vantrel::host::rows {

// The schema migrations of "replica.sqlite", in order.
void createSchema(database::WriteTransaction& transaction);
// Adds the composed (NFC) form of local names that differ from it, the marks
// of local changes and the identifiers forgotten lately (see markLocal, forget).
void addLookupAndMarks(database::WriteTransaction& transaction);

// Indexes the rows kept out of the tree by their parent: the rows that wait
// for a parent not reported yet are among them (see BatchInserter).
void addDetachedIndex(database::WriteTransaction& transaction);

// The item of a statement that selected VANTREL_REPLICA_ITEM_COLUMNS.
ReplicaItem readItem(const database::Statement& statement);
// The same, read into `item`, which is default-constructed (its optional
// fields are read only when the row has them).
void readItem(const database::Statement& statement, ReplicaItem& item);
// Every row the statement selects, in order.
std::vector<ReplicaItem> readItems(database::Statement statement);

std::optional<ReplicaItem> find(database::Transaction& transaction,
                                const fp::ItemIdentifier& identifier);
// The attached children of `parent` that are not deleted locally, in the
// order of their local names (byte for byte, SQLite's BINARY order).
std::vector<ReplicaItem> visibleChildrenOf(database::Transaction& transaction, const fp::ItemIdentifier& parent);
// The rows whose parent is `parent`, attached or not.
std::vector<ReplicaItem> childrenOf(database::Transaction& transaction,
                                    const fp::ItemIdentifier& parent);

// Where and when an item was reported (see markReported).
struct Reported {
  fp::ItemIdentifier source;
  std::int64_t report = 0;
};

// Inserts `item` with a new identifier (its row number is assigned, the
// local name and attachment computed, `reported` recorded) and returns it as
// stored.
ReplicaItem insert(database::WriteTransaction& transaction, ReplicaItem item,
                   const std::optional<Reported>& reported = std::nullopt);
// Inserts the new items of one report, in the order they come, into the rows
// rows::insert would give them one by one (the same numbers, local names and
// attachment): what insert asks of the table for each item (do rows wait for
// it as their parent, is its parent attached, the next row number) is asked
// for a window of the expected items at once, and then kept up to date from
// what this inserter writes; whether its plain name is free is the insert's
// own answer (the (parent, local_name) key), asked again only when it is not.
// Contract: while it is in use, the transaction inserts no other row, and
// calls changed() after every other change of a row's name, parent or
// attachment; finish() stores the row counter before the transaction ends
// (a transaction that throws drops the rows with the counter).
class BatchInserter {
 public:
  // `expected`: the items the batch may insert, in order; they outlive the inserter.
  BatchInserter(database::WriteTransaction& transaction, std::vector<const ItemProperties*> expected);
  // Inserts an item with `properties` (expected or not) and a new identifier,
  // as insert does. The properties outlive the inserter, as the expected
  // items do: what it remembers of them refers to them.
  void insert(const ItemProperties& properties, const Reported& reported);
  // Rows changed other than through insert(): what was read ahead is read again.
  void changed();
  // Stores the highest row number handed out.
  void finish();

 private:
  static constexpr std::size_t kFirstWindow = 16;
  static constexpr std::size_t kLastWindow = 4096;

  void readAhead(std::size_t from);
  // Where `properties` is in expected_: its own place when it comes where the
  // last one left off, else its identifier's first occurrence.
  std::optional<std::size_t> positionOf(const ItemProperties& properties);
  // Whether rows name the item as their parent.
  bool hasChildren(const ItemProperties& properties);

  database::WriteTransaction& transaction_;
  std::vector<const ItemProperties*> expected_;
  // In expected_, by identifier (first occurrence); the keys are the expected
  // items' own. Made when an item does not come where next_ says.
  std::unordered_map<std::string_view, std::size_t> position_;
  std::size_t next_ = 0;  // where the next item inserted is expected
  // Read ahead for expected_[windowStart_, windowEnd_), by position less
  // windowStart_, each taken once: whether rows wait for the item as their
  // parent. Valid together with the parents inserted since (parentsInserted_)
  // until a change from elsewhere (stale_).
  std::vector<std::optional<bool>> ahead_;
  std::size_t windowStart_ = 0;
  std::size_t windowEnd_ = 0;
  std::size_t window_ = kFirstWindow;  // grows while inserts run without other changes
  bool stale_ = true;
  // Keys are the inserted items' own (see insert).
  std::unordered_set<std::string_view> parentsInserted_;
  std::unordered_map<std::string_view, bool> attachedParents_;  // whether a row with the identifier is attached
  std::optional<std::int64_t> lastRow_;          // the highest row number handed out
};

// Appends `text` to `json` as a JSON string that SQLite's JSON functions
// read back byte for byte; false, appending nothing, when it is not UTF-8.
bool appendJsonString(std::string& json, std::string_view text);

// Writes every field of `item` to its row, recomputing the local name when
// the parent or file name changed (a removed item holds no visible name; one
// that comes back takes a free one) and the attachment of the item and its
// descendants. Returns it as stored.
ReplicaItem update(database::WriteTransaction& transaction, ReplicaItem item,
                   const ReplicaItem& before);
// Gives the item the local name `name` unless a sibling holds it; false then.
bool rename(database::WriteTransaction& transaction, const ReplicaItem& item, const std::string& name);
// Deletes the item's row (not its descendants; see the replica for
// subtrees), and for a folder what the replica knows of its listing.
void erase(database::WriteTransaction& transaction, const ReplicaItem& item);
// Renames an item's identifier, and the parent of its children and the
// folder's listing state with it.
void renameIdentifier(database::WriteTransaction& transaction, const fp::ItemIdentifier& from,
                      const fp::ItemIdentifier& to);

// The item and everything below it, the item first, each once, whatever
// cycles the parents hold.
std::vector<ReplicaItem> subtree(database::Transaction& transaction, const ReplicaItem& top);

// The next value of a counter of the replica ("report", "change", ...).
std::int64_t nextCounter(database::WriteTransaction& transaction, std::string_view counter);

// Whether the identifier is a container the tree is rooted at (root, trash).
bool isTreeRoot(const fp::ItemIdentifier& identifier);

// Marks the row as changed here now (a local change, or the extension's
// answer to one), with a new value of the "report" counter: a report asked
// for before that moment is older than what the row holds.
void markLocal(database::WriteTransaction& transaction, std::int64_t row);
// The row's mark of markLocal; 0 for none.
std::int64_t localMark(database::Transaction& transaction, std::int64_t row);
// Records that the item is gone for good (the extension acknowledged its
// removal) as of now, so that a report asked for before does not bring it back.
void forget(database::WriteTransaction& transaction, const fp::ItemIdentifier& identifier);
// Whether the item was forgotten after `mark`.
bool forgottenSince(database::Transaction& transaction, const fp::ItemIdentifier& identifier, std::int64_t mark);

// Records where an item was last reported from (for stale-item removal).
void markReported(database::WriteTransaction& transaction, const fp::ItemIdentifier& identifier,
                  const fp::ItemIdentifier& source, std::int64_t report);

}  // namespace vantrel::host::rows
