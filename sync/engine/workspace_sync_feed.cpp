// Synchronisation of the workspace index with the service: snapshots paged
// into the staging table and installed with their last page, then the change
// feed, one write transaction per page, all under "feed.lock".
//
// Every applied page is committed with its cursor, so a pass that fails part
// way leaves the index at its last applied page and the next pass continues
// from that page's cursor. A snapshot becomes visible only through its last
// page's transaction; an interrupted one leaves staging rows that the next
// snapshot clears.
#include <string>
#include <utility>
#include <variant>

#include "platform/database/release_memory.h"
#include "sync/client/retry.h"
#include "sync/engine/sent_page_tokens.h"
#include "sync/engine/workspace_sync.h"
#include "platform/base/atomic_file.h"

namespace vantrel {

namespace {

using ServiceCode = SyncError::ServiceCode;

// The workspace's root folder has no parent and never goes to the trash.
// Recorded otherwise, it would reach Finder as the removal or move of the
// whole workspace, which only the account's catalog decides, or put the
// workspace inside one of its own folders.
const char* const kRootMoved = "The service moved or removed the workspace's root folder.";

bool movesRoot(const Components::Schemas::Item& item, const std::string& rootID) {
  return item.id == rootID && (item.parentId || item.trashRootId);
}

// Throws SyncError::invalidResponse(kRootMoved) when `page` removes the root
// folder, sends it to the trash or files it under a parent.
void requireRootKept(const Components::Schemas::ChangePage& page, const std::string& rootID) {
  for (const auto& entry : page.changes) {
    const auto* removal = std::get_if<Components::Schemas::Removal>(&entry);
    const bool moved = removal ? removal->itemId == rootID
                               : movesRoot(std::get<Components::Schemas::Upsert>(entry).item, rootID);
    if (moved) throw SyncError::invalidResponse(kRootMoved);
  }
}

}  // namespace

Anchor WorkspaceSync::finderAnchor(std::stop_token stop) const {
  std::exception_ptr offline;
  try {
    return synchronize(stop);
  } catch (...) {
    offline = std::current_exception();
    if (!isOfflineError(offline)) throw;
  }
  if (!membershipIsCurrent()) std::rethrow_exception(offline);
  const std::optional<IndexState> state = storedState();
  if (!state) std::rethrow_exception(offline);
  return state->anchor;
}

Anchor WorkspaceSync::synchronize(std::stop_token stop) const {
  return feedLock_.withLock([&] { return synchronizeLocked(stop); }, stop);
}

Anchor WorkspaceSync::synchronizeLocked(std::stop_token stop) const {
  std::optional<Anchor> anchor;
  try {
    anchor = followChanges(stop);
  } catch (const SyncError& error) {
    if (!isServiceError(error, ServiceCode::cursor_expired)) throw;
  }
  if (!anchor) {
    installSnapshot(stop);
    anchor = followChanges(stop);
  }
  if (membershipGeneration_ && !membershipIsCurrent()) {
    replaceFileAtomically(directory_ / kMembershipGenerationFile, *membershipGeneration_);
  }
  return *anchor;
}

Anchor WorkspaceSync::followChanges(std::stop_token stop) const {
  std::optional<IndexState> state = storedState();
  if (!state) {
    installSnapshot(stop);
    state = storedState();
    if (!state) throw SyncError::invalidResponse("The workspace snapshot was not installed.");
  }
  Anchor base = state->anchor;
  std::string lastCursor = state->cursor;
  SyncAPI::ChangePosition next = SyncAPI::ChangePosition::cursor(lastCursor);
  bool paging = false;     // `next` is a page token
  bool restarted = false;  // a page_expired restart happened since the last applied page
  // A circle of pages would hold "feed.lock" for ever. Cursors are not
  // remembered: a cursor request may answer with a token equal to its text.
  SentPageTokens sentTokens;
  for (;;) {
    try {
      if (paging) sentTokens.sent(next.value);
      const Components::Schemas::ChangePage page = api_.changes(workspaceID(), next, stop);
      sentTokens.requireNew(page.nextPageToken, "The changes feed did not advance to the next page.");
      requireRootKept(page, mount_.workspace.rootId);
      const IndexState applied =
          index_->database().write([&](database::WriteTransaction& tx) { return index_->apply(page, base, tx); });
      if (!page.nextPageToken) return applied.anchor;
      base = applied.anchor;
      lastCursor = applied.cursor;
      next = SyncAPI::ChangePosition::page(*page.nextPageToken);
      paging = true;
      restarted = false;
    } catch (const SyncError& error) {
      if (!paging || restarted || !isServiceError(error, ServiceCode::page_expired)) throw;
      next = SyncAPI::ChangePosition::cursor(lastCursor);
      paging = false;
      restarted = true;
    }
  }
}

void WorkspaceSync::installSnapshot(std::stop_token stop) const {
  try {
    pageSnapshot(stop);
    return;
  } catch (const SyncError& error) {
    if (!isServiceError(error, ServiceCode::page_expired)) throw;
  }
  pageSnapshot(stop);
}

void WorkspaceSync::pageSnapshot(std::stop_token stop) const {
  index_->database().write([&](database::WriteTransaction& tx) { index_->clearBootstrap(tx); });
  std::optional<std::string> token;
  std::optional<std::string> watermark;
  SentPageTokens sentTokens;  // a circle of pages would hold "feed.lock" for ever
  for (;;) {
    if (token) sentTokens.sent(*token);
    const Components::Schemas::ItemPage page = api_.bootstrap(workspaceID(), token, true, stop);
    if (watermark && *watermark != page.watermark) throw SyncError::invalidResponse(Index::kSnapshotChanged);
    sentTokens.requireNew(page.nextPageToken, Index::kSnapshotChanged);
    for (const Components::Schemas::Item& item : page.items) {
      if (movesRoot(item, mount_.workspace.rootId)) throw SyncError::invalidResponse(kRootMoved);
    }
    // The last page installs the snapshot in the same transaction, with its
    // watermark as the feed cursor.
    const std::optional<std::string> installing =
        page.nextPageToken ? std::nullopt : std::optional<std::string>(page.watermark);
    index_->database().write(
        [&](database::WriteTransaction& tx) { index_->insertBootstrap(page.items, installing, tx); });
    if (!page.nextPageToken) {
      // The install filled the writer's cache with the whole snapshot; the
      // change pages that follow touch few pages, and a long-lived process
      // would otherwise hold all of them.
      database::releaseWriterCache(index_->database());
      return;
    }
    watermark = page.watermark;
    token = page.nextPageToken;
  }
}

std::optional<IndexState> WorkspaceSync::storedState() const {
  return index_->database().read([&](database::ReadTransaction& tx) { return index_->state(tx); });
}

}  // namespace vantrel
