// Pages and change queries at explicit anchors.
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "sync/foundation/sync_error.h"
#include "sync/index/index.h"
#include "sync/index/index_item_rules.h"

namespace vantrel {

namespace {

using Components::Schemas::Item;
using database::Statement;
using database::Transaction;

// Answers reads of the index as it stood at a given anchor: pages of items, ids of live items, and
// the changes between two anchors. The page and change entry points open one read transaction and
// pass it to a read method, which checks the limit, validates the anchor and runs its query, so
// the check and the rows see the same state. Versions are picked by the anchor's sequence, but
// pages and changes apply the removal barriers as they are now, so an old anchor may omit items
// trashed or deleted since.
void requireLimit(std::int64_t limit) {
  if (limit < 0) throw std::invalid_argument("an index read needs a limit of 0 or more");
}

// Pages and change lists fetch one row beyond the limit to learn whether more
// follow, without a count query. (No table holds 2^63 rows, so the largest
// limit needs no extra row.)
std::int64_t oneMore(std::int64_t limit) {
  // Adding 1 to the largest value would overflow a signed integer, which is undefined.
  return limit == std::numeric_limits<std::int64_t>::max() ? limit : limit + 1;
}

// The page statement with one scope condition: the versions live at the
// anchor's sequence s, after an id, in the scope, not hidden by their current
// barrier, ordered by id. Bound (afterID, s, s[, scope argument], limit).
#define VANTREL_PAGE_SQL(condition)                                                  \
  "SELECT item FROM item_version\n"                                                  \
  "WHERE id > ? AND first <= ? AND (last IS NULL OR last > ?) AND " condition        \
  "\n  AND NOT EXISTS (\n"                                                           \
  "    SELECT 1 FROM removal_barrier b WHERE b.id = item_version.id\n"               \
  "    AND (b.trashedVersion IS NULL OR b.trashedVersion > item_version.metadata)\n" \
  "  )\n"                                                                            \
  "ORDER BY id LIMIT ?"

// The sequence is bound twice, once for each end of a version's life: a version with first 2 and
// last 5 is live at 2, 3 and 4, but not at 5. A barrier of 2 hides a version with metadata 1 and
// not one with 2, and a NULL barrier hides every version of its id. Children and trash differ only
// in the parent that is bound.
Statement pageQuery(const Scope& resolved, const std::string& afterID, std::int64_t sequence,
                    std::int64_t limit, Transaction& transaction) {
  switch (resolved.kind()) {
    case Scope::Kind::children:
      return transaction.query(VANTREL_PAGE_SQL("parent = ?"), afterID, sequence, sequence, resolved.id(),
                               limit);
    case Scope::Kind::item:
      return transaction.query(VANTREL_PAGE_SQL("id = ?"), afterID, sequence, sequence, resolved.id(), limit);
    case Scope::Kind::trash:
      return transaction.query(VANTREL_PAGE_SQL("parent = ?"), afterID, sequence, sequence, kTrashContainer,
                               limit);
    case Scope::Kind::workingSet:
      break;
  }
  // Leaves out just the workspace root, which has no parent; trashed items have one and stay in
  // the working set.
  return transaction.query(VANTREL_PAGE_SQL("parent IS NOT NULL"), afterID, sequence, sequence, limit);
}

#undef VANTREL_PAGE_SQL

// One journal row; its item stays encoded until a scope needs it.
struct JournalRow {
  std::int64_t sequence;
  std::string id;
  // Both ends of a change are kept, so that one move from A to B can count as a removal for A and
  // as an update for B.
  std::optional<std::string> fromParent;
  std::optional<std::string> toParent;
  std::optional<Bytes> item;  // none for a removal

  // Looks columns up by name, so the SELECT * in readChanges must deliver these names, in whatever
  // order.
  static JournalRow read(const Statement& rows) {
    return {rows.column<std::int64_t>("sequence"), rows.column<std::string>("id"),
            rows.column<std::optional<std::string>>("fromParent"),
            rows.column<std::optional<std::string>>("toParent"), rows.column<std::optional<Bytes>>("item")};
  }
};

// What a journal row means for the resolved scope. A `candidate` row is an
// update when its item is visible and is passed over otherwise.
enum class RowEffect { none, candidate, removal };

RowEffect effectOf(const Scope& resolved, const JournalRow& row) {
  switch (resolved.kind()) {
    case Scope::Kind::children:
    case Scope::Kind::trash: {
      const std::string_view container =
          resolved.kind() == Scope::Kind::trash ? kTrashContainer : std::string_view(resolved.id());
      // The destination is tested first, so a change that stays inside the container is an update
      // even when fromParent names it too. Testing fromParent first would report such an item as
      // removed.
      if (row.item && row.toParent == container) return RowEffect::candidate;
      return row.fromParent == container ? RowEffect::removal : RowEffect::none;
    }
    case Scope::Kind::workingSet:
      // A row without an item takes its id out of the working set whatever its parents. Moving to
      // the trash keeps the item, so it counts as an update here.
      if (!row.item) return RowEffect::removal;
      return row.toParent ? RowEffect::candidate : RowEffect::none;  // the root has no parent
    case Scope::Kind::item:
      // The parents play no part for a single item: moves and trashing are updates, and a row
      // without an item is the removal.
      if (row.id != resolved.id()) return RowEffect::none;
      return row.item ? RowEffect::candidate : RowEffect::removal;
  }
  return RowEffect::none;
}

// Collects the effects of journal rows; later rows win, so an id ends in at
// most one of the two lists.
class ChangeCollector {
 public:
  // Clearing the id from the removals keeps the two lists disjoint. For folder A, an item that
  // moves to B and then back is first a removal and ends as an update.
  void update(Item item) {
    removals_.erase(item.id);
    // The key needs its own copy of the id, because the item that holds it is moved in as the
    // value.
    std::string id = item.id;
    updates_.insert_or_assign(std::move(id), std::move(item));
  }
  void removal(const std::string& id) {
    updates_.erase(id);
    removals_.insert(id);
  }
  // Moves the items out of the map, so it must be the last call on a collector. Both containers
  // are sorted, so each list comes out in id order and not in journal order.
  LocalChanges finish(Anchor reached, bool more) {
    LocalChanges changes{.anchor = std::move(reached), .more = more};
    for (auto& [id, item] : updates_) changes.updates.push_back(std::move(item));
    changes.removals.assign(removals_.begin(), removals_.end());
    return changes;
  }

 private:
  std::map<std::string, Item> updates_;  // std::string order: byte-wise, as SQLite sorts
  std::set<std::string> removals_;
};

}  // namespace

// Accepts sequences from 0, where an installed snapshot starts, up to the stored one, and only
// within the stored generation. It returns the current anchor, not the one passed in; readChanges
// uses that as its default end.
Anchor Index::validate(const Anchor& anchor, Transaction& transaction) const {
  const auto stored = state(transaction);
  if (!stored || stored->anchor.generation != anchor.generation || anchor.sequence < 0 ||
      anchor.sequence > stored->anchor.sequence) {
    throw SyncError::expiredAnchor();
  }
  return stored->anchor;
}

// Listing the children of a file yields the file itself, so such a scope becomes an item scope.
// The kind is read from the version live at the sequence. An id with no version there keeps its
// scope, which then gives an empty page instead of an error.
Scope Index::resolve(const Scope& scope, std::int64_t sequence, Transaction& transaction) const {
  if (scope.kind() != Scope::Kind::children) return scope;
  const auto blob = transaction.queryValue<Bytes>(
      "SELECT item FROM item_version\nWHERE id = ? AND first <= ? AND (last IS NULL OR last > ?)", scope.id(),
      sequence, sequence);
  if (blob && index_rules::decodeItem(*blob).kind == Item::kindPayload::file) {
    return Scope::item(scope.id());
  }
  return scope;
}

bool Index::isVisible(const Item& item, Transaction& transaction) const {
  Statement row = transaction.query("SELECT trashedVersion FROM removal_barrier WHERE id = ?", item.id);
  // The outer optional says whether a row exists, the inner one whether its value is NULL. Merging
  // them would make an item that is gone for good look like one without a barrier.
  std::optional<std::optional<std::int64_t>> barrier;
  if (row.step()) barrier = row.column<std::optional<std::int64_t>>(0);
  return index_rules::visibleAgainst(item, barrier);
}

LocalPage Index::readPage(const Scope& scope, const Anchor& anchor, const std::optional<PagePosition>& after,
                          std::int64_t limit, Transaction& transaction) const {
  requireLimit(limit);
  validate(anchor, transaction);
  const Scope resolved = resolve(scope, anchor.sequence, transaction);
  // Without a position the lower bound is an empty string, which sorts before every non-empty id,
  // so the page starts at the first one.
  Statement rows = pageQuery(resolved, after ? after->afterID : std::string(), anchor.sequence,
                             oneMore(limit), transaction);
  LocalPage page;
  bool more = false;
  while (rows.step()) {
    // The extra row is proof that more follow and is not decoded. With limit 3 and ids f, g, h and
    // k, the loop stops at k and h becomes afterID.
    if (static_cast<std::int64_t>(page.items.size()) == limit) {
      more = true;
      break;
    }
    page.items.push_back(index_rules::decodeItem(rows.column<Bytes>(0)));
  }
  // Limit 0 can find a row and still have no last item, so it offers no position.
  if (more && !page.items.empty()) {
    // Stores the scope as asked for, not as resolved, because page() compares the position's scope
    // with the caller's.
    page.next = PagePosition{.anchor = anchor, .scope = scope, .afterID = page.items.back().id};
  }
  return page;
}

// Barriers are left out on purpose of the query, so ids that a page hides are listed too. `after`
// is exclusive, and the result carries no sign that more ids follow.
std::vector<std::string> Index::readRemovalIDs(const Anchor& anchor, const std::optional<std::string>& after,
                                               bool trashOnly, std::int64_t limit,
                                               Transaction& transaction) const {
  requireLimit(limit);
  validate(anchor, transaction);
  // The trash is read through versions_parent (parent, id, first), in id
  // order within the parent; a condition that only sometimes names the
  // parent would walk every version instead.
  Statement rows =
      trashOnly ? transaction.query("SELECT id FROM item_version\n"
                                    "WHERE first <= ? AND (last IS NULL OR last > ?) AND id > ? AND parent = ?\n"
                                    "ORDER BY id LIMIT ?",
                                    anchor.sequence, anchor.sequence, after.value_or(std::string()),
                                    kTrashContainer, limit)
                : transaction.query("SELECT id FROM item_version\n"
                                    "WHERE first <= ? AND (last IS NULL OR last > ?) AND id > ? AND parent IS NOT NULL\n"
                                    "ORDER BY id LIMIT ?",
                                    anchor.sequence, anchor.sequence, after.value_or(std::string()), limit);
  std::vector<std::string> ids;
  while (rows.step()) ids.push_back(rows.column<std::string>(0));
  return ids;
}

LocalChanges Index::readChanges(const Scope& scope, const Anchor& since, const std::optional<Anchor>& through,
                                std::int64_t limit, Transaction& transaction) const {
  requireLimit(limit);
  const Anchor current = validate(since, transaction);
  // Without a through anchor the range ends at the state this transaction sees.
  const Anchor end = through.value_or(current);
  // An end equal to since is allowed and gives an empty list.
  if (end.generation != current.generation || end.sequence < since.sequence ||
      end.sequence > current.sequence) {
    throw SyncError::expiredAnchor();
  }
  // The kind is taken at since, where the caller's view begins, not at the end of the range.
  const Scope resolved = resolve(scope, since.sequence, transaction);
  Statement rows = transaction.query(
      "SELECT * FROM journal WHERE sequence > ? AND sequence <= ? ORDER BY sequence LIMIT ?", since.sequence,
      end.sequence, oneMore(limit));
  ChangeCollector collector;
  std::int64_t reached = since.sequence;  // rows passed over advance it too
  std::int64_t examined = 0;
  bool more = false;
  while (rows.step()) {
    // The limit counts journal rows, not changes, so a result may be empty and still have more
    // set. The extra row is left unread and reached stays before it, so a call from the returned
    // anchor starts with that row.
    if (examined++ == limit) {
      more = true;
      break;
    }
    const JournalRow row = JournalRow::read(rows);
    reached = row.sequence;
    switch (effectOf(resolved, row)) {
      case RowEffect::candidate: {
        Item item = index_rules::decodeItem(*row.item);
        // A hidden item changes neither list: a removal or update collected earlier for the same
        // id stands.
        if (isVisible(item, transaction)) collector.update(std::move(item));
        break;
      }
      case RowEffect::removal:
        collector.removal(row.id);
        break;
      case RowEffect::none:
        break;
    }
  }
  // Holds the last row examined, or since when there was none.
  return collector.finish(Anchor{since.generation, reached}, more);
}

LocalPage Index::page(const Scope& scope, const Anchor& anchor, const std::optional<PagePosition>& after,
                      std::int64_t limit) {
  // A position fits only the scope and anchor it was made for; with another pair its afterID would
  // skip ids of a different listing.
  if (after && (after->scope != scope || after->anchor != anchor)) throw SyncError::invalidPage();
  return database_.read([&](database::ReadTransaction& transaction) {
    return readPage(scope, anchor, after, limit, transaction);
  });
}

// Reads at the position's own anchor, so later pages continue the same listing although the index
// has moved on.
LocalPage Index::page(const Scope& scope, const PagePosition& continuing) {
  if (continuing.scope != scope) throw SyncError::invalidPage();
  return database_.read([&](database::ReadTransaction& transaction) {
    return readPage(scope, continuing.anchor, continuing, kContinuedPageSize, transaction);
  });
}

LocalChanges Index::changes(const Scope& scope, const Anchor& since, const std::optional<Anchor>& through,
                            std::int64_t limit) {
  return database_.read([&](database::ReadTransaction& transaction) {
    return readChanges(scope, since, through, limit, transaction);
  });
}

}  // namespace vantrel
