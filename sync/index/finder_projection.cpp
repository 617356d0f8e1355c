/*
 * Works out which updates lead a Finder container from an old position to the current one, and
 * delivers them in batches of limited size. The constructor checks that the two positions can be
 * joined and fills the step list: the account root, then vanished workspaces, then the shown ones.
 * batch() walks that list from a cursor and hands each step to the run() overload for its type,
 * which reads the workspace's index and records in the cursor how far it got. Cursors hold plain
 * step numbers, so any change to the order or number of planned steps changes what a stored cursor
 * points at.
 */
#include "sync/index/finder_projection.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/base/clock.h"
#include "platform/fileprovider/item_identifier.h"
#include "sync/foundation/sync_error.h"
#include "sync/index/finder_json.h"

namespace vantrel {

using Components::Schemas::CatalogEntry;

namespace {

// The first entry of `entries` for workspace `id`, or null.
const CatalogEntry* findEntry(const std::vector<CatalogEntry>& entries, const std::string& id) {
  // The result points into the caller's vector, so it holds only while that vector lives and is
  // not modified.
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const CatalogEntry& entry) { return entry.workspace.id == id; });
  return found == entries.end() ? nullptr : &*found;
}

// Whether `entries[index]` is the first entry of its workspace.
bool isFirstOccurrence(const std::vector<CatalogEntry>& entries, std::size_t index) {
  // Compares addresses, not values: for w1, w2, w1 the search at index 2 finds index 0, so the
  // second w1 does not count even if both entries are identical.
  return findEntry(entries, entries[index].workspace.id) == &entries[index];
}

std::optional<Anchor> anchorOf(const FinderPosition& position, const std::string& id) {
  const auto found = position.contents().find(id);
  if (found == position.contents().end()) return std::nullopt;
  return found->second;
}

// A missing dictionary and a missing key both count as no revision.
std::optional<Uuid> revisionOf(const FinderPosition& position, const std::string& id) {
  const auto& revisions = position.workspaceRevisions();
  if (!revisions) return std::nullopt;
  const auto found = revisions->find(id);
  if (found == revisions->end()) return std::nullopt;
  return found->second;
}

bool isContainer(const FinderPosition& position, const fp::ItemIdentifier& container) {
  return position.container() == container.rawValue();
}

}  // namespace

// The scope and both flags are set before the body runs, because the planning methods read them.
FinderProjection::FinderProjection(const std::optional<FinderPosition>& from, const FinderPosition& to,
                                   const std::optional<std::string>& adopted,
                                   const std::optional<Anchor>& legacyAnchor)
    : scope_(isContainer(to, fp::ItemIdentifier::trashContainer()) ? Scope::trash() : Scope::workingSet()),
      isRoot_(isContainer(to, fp::ItemIdentifier::rootContainer())),
      isTrash_(isContainer(to, fp::ItemIdentifier::trashContainer())) {
  if (from && (from->session() != to.session() || from->container() != to.container())) {
    throw SyncError::expiredAnchor();
  }
  if (legacyAnchor && (isRoot_ || !adopted || !to.contents().contains(*adopted))) throw SyncError::expiredAnchor();
  // A working set that has not shown the account root yet reports it first.
  if (isContainer(to, fp::ItemIdentifier::workingSet()) && adopted &&
      (!from || from->accountRootProjected() != true)) {
    // Comparing the optional with true makes an absent flag count like false, so a position
    // decoded without the key also gets the root reported.
    steps_.push_back(Single{FinderUpdate::accountRoot()});
  }
  // Vanished workspaces go first, so their removals reach the system before any folder or item of
  // the workspaces shown now.
  if (from) planVanished(*from, to);
  for (std::size_t i = 0; i < to.entries().size(); ++i) {
    if (isFirstOccurrence(to.entries(), i)) planWorkspace(from, to, to.entries()[i], adopted, legacyAnchor);
  }
}

void FinderProjection::planVanished(const FinderPosition& from, const FinderPosition& to) {
  for (std::size_t i = 0; i < from.entries().size(); ++i) {
    const CatalogEntry& entry = from.entries()[i];
    if (!isFirstOccurrence(from.entries(), i) || findEntry(to.entries(), entry.workspace.id) != nullptr) continue;
    // The items are removed before the folder that held them. A workspace without an anchor in the
    // old position had no items reported, so its folder is all there is to remove.
    if (const auto anchor = anchorOf(from, entry.workspace.id)) steps_.push_back(Removals{entry, *anchor});
    // The trash never showed the workspace's folder, only what lay in its trash.
    if (!isTrash_) steps_.push_back(Single{FinderUpdate::removal(entry, entry.workspace.rootId)});
  }
}

void FinderProjection::planWorkspace(const std::optional<FinderPosition>& from, const FinderPosition& to,
                                     const CatalogEntry& entry, const std::optional<std::string>& adopted,
                                     const std::optional<Anchor>& legacyAnchor) {
  const std::string& id = entry.workspace.id;
  const CatalogEntry* old = from ? findEntry(from->entries(), id) : nullptr;
  // A new service generation invalidates every anchor of the workspace; the
  // root container shows only folders and simply reports the changed one.
  if (!isRoot_ && old != nullptr && old->generation != entry.generation) throw SyncError::expiredAnchor();
  // A non-null old implies that from is present, which the dereference relies on. Gaining or
  // losing a revision counts as a change too, since an absent one differs from any UUID.
  const bool revisionChanged = old != nullptr && revisionOf(*from, id) != revisionOf(to, id);
  if (!isTrash_ && (old == nullptr || !(*old == entry) || revisionChanged)) {
    steps_.push_back(Single{FinderUpdate::folder(entry)});
  }
  const std::optional<Anchor> current = anchorOf(to, id);
  // Without a current anchor there is nothing to read items from; in the root container, whose
  // contents are empty, the plan for a workspace ends with its folder.
  if (!current) return;
  // Only removals are taken from the legacy journal, because with no old position the listing
  // below reports everything that is still there.
  if (adopted && id == *adopted && legacyAnchor && *legacyAnchor != *current) {
    steps_.push_back(Journal{entry, *legacyAnchor, *current, true});
  }
  const std::optional<Anchor> previous = from ? anchorOf(*from, id) : std::nullopt;
  // With a changed revision the journal yields only what left; the listing
  // then reports everything the workspace shows now.
  if (previous && *previous != *current) steps_.push_back(Journal{entry, *previous, *current, revisionChanged});
  // For example, with the old anchor at sequence 4 and the current one at 9, an unchanged revision
  // plans just the journal, and a changed one plans a removals-only journal and then this listing.
  // With equal anchors and an unchanged revision neither is planned.
  if (!previous || revisionChanged) steps_.push_back(Listing{entry, *current});
}

FinderProjection::Batch FinderProjection::batch(const Cursor& from, std::int64_t limit, const IndexOpener& index,
                                                std::stop_token stop) const {
  const auto count = static_cast<std::int64_t>(steps_.size());
  // A step equal to the count is accepted: the loop does not run, and the batch comes back empty
  // with no next cursor.
  if (limit <= 0 || from.step < 0 || from.step > count) throw SyncError::invalidPage();
  // The cursor is copied, so an error thrown later leaves the caller's own untouched.
  Batch batch{{}, from};
  while (batch.next->step < count) {
    const auto collected = static_cast<std::int64_t>(batch.updates.size());
    // Guarantees every step at least one free update. If the limit is reached by the very last
    // step, the loop condition ends first: three single steps with a limit of 3 return no next
    // cursor, while a fourth step would return one at step 3.
    if (collected >= limit) return batch;
    throwIfCancelled(stop);
    // A reference into the batch, so whatever a step records in it is already part of the returned
    // result.
    Cursor& cursor = *batch.next;
    const bool completed = std::visit(
        [&](const auto& step) { return run(step, cursor, limit - collected, index, batch.updates); },
        steps_[static_cast<std::size_t>(cursor.step)]);
    // The step number stays as it is, so the next batch enters the same step again and continues
    // from the field it left in the cursor.
    if (!completed) return batch;
    ++cursor.step;
  }
  batch.next.reset();
  return batch;
}

// Needs no cursor field, as one update always fits in the remaining room.
bool FinderProjection::run(const Single& step, Cursor&, std::int64_t, const IndexOpener&,
                           std::vector<FinderUpdate>& updates) const {
  updates.push_back(step.update);
  return true;
}

bool FinderProjection::run(const Listing& step, Cursor& cursor, std::int64_t remaining, const IndexOpener& index,
                           std::vector<FinderUpdate>& updates) const {
  // The cursor may have been read back from storage, so its page is matched against the planned
  // step before the index is opened.
  if (cursor.page && (cursor.page->scope != scope_ || cursor.page->anchor != step.anchor)) {
    throw SyncError::invalidPage();
  }
  const std::shared_ptr<Index> workspace = index(step.entry);
  LocalPage page = workspace->database().read([&](database::ReadTransaction& transaction) {
    return workspace->readPage(scope_, step.anchor, cursor.page, remaining, transaction);
  });
  for (auto& item : page.items) updates.push_back(FinderUpdate::item(step.entry, std::move(item)));
  // On the last page this also clears the field. A page left behind would be taken up by the next
  // listing step and rejected there for its different anchor.
  cursor.page = std::move(page.next);
  return !cursor.page.has_value();
}

bool FinderProjection::run(const Journal& step, Cursor& cursor, std::int64_t remaining, const IndexOpener& index,
                           std::vector<FinderUpdate>& updates) const {
  const std::shared_ptr<Index> workspace = index(step.entry);
  LocalChanges changes = workspace->database().read([&](database::ReadTransaction& transaction) {
    // The end is the anchor in the planned position, not the index's latest state, so all batches
    // of one plan aim at the same target.
    return workspace->readChanges(scope_, cursor.journal.value_or(step.start), step.end, remaining, transaction);
  });
  for (auto& id : changes.removals) updates.push_back(FinderUpdate::removal(step.entry, std::move(id)));
  // Changed items are dropped here, yet the cursor still moves past them, so a batch may return no
  // updates and still have a next cursor.
  if (!step.removalsOnly) {
    for (auto& item : changes.updates) updates.push_back(FinderUpdate::item(step.entry, std::move(item)));
  }
  if (changes.more) {
    cursor.journal = changes.anchor;
    return false;
  }
  // Another journal step may follow, even for the same workspace, and it has to begin at its own
  // start anchor.
  cursor.journal.reset();
  return true;
}

bool FinderProjection::run(const Removals& step, Cursor& cursor, std::int64_t remaining, const IndexOpener& index,
                           std::vector<FinderUpdate>& updates) const {
  const std::shared_ptr<Index> workspace = index(step.entry);
  // One id more than can be reported tells whether the listing goes on.
  const std::vector<std::string> ids = workspace->database().read([&](database::ReadTransaction& transaction) {
    return workspace->readRemovalIDs(step.anchor, cursor.lastID, isTrash_, remaining + 1, transaction);
  });
  // With 2 updates remaining, 3 ids are requested. If 3 arrive, 2 are reported and the second
  // becomes lastID; if only 2 arrive, the step is complete.
  const std::size_t reported = std::min(ids.size(), static_cast<std::size_t>(remaining));
  for (std::size_t i = 0; i < reported; ++i) updates.push_back(FinderUpdate::removal(step.entry, ids[i]));
  if (ids.size() > reported) {
    // At least one id has been reported at this point because remaining is 1 or more, so the index
    // cannot fall below zero.
    cursor.lastID = ids[reported - 1];
    return false;
  }
  // Cleared so that the removal listing of the next vanished workspace starts from its beginning.
  cursor.lastID.reset();
  return true;
}

}  // namespace vantrel

namespace vantrel::json {

FinderProjection::Cursor JsonCoding<FinderProjection::Cursor>::decode(const Json& value, const Path& path) {
  requireObject(value, path);
  FinderProjection::Cursor cursor;
  // The number is taken as it stands; its range can only be checked in batch(), where the step
  // count is known.
  cursor.step = finder_json::required<std::int64_t>(value, "step", path);
  cursor.page = finder_json::optional<PagePosition>(value, "page", path);
  cursor.lastID = finder_json::optional<std::string>(value, "lastID", path);
  cursor.journal = finder_json::optional<Anchor>(value, "journal", path);
  return cursor;
}

OrderedJson JsonCoding<FinderProjection::Cursor>::encode(const FinderProjection::Cursor& cursor) {
  OrderedJson object = OrderedJson::object();
  // Written even when it is 0, because reading fails without it.
  object["step"] = cursor.step;
  finder_json::writeOptional(object, "page", cursor.page);
  finder_json::writeOptional(object, "lastID", cursor.lastID);
  finder_json::writeOptional(object, "journal", cursor.journal);
  return object;
}

}  // namespace vantrel::json
