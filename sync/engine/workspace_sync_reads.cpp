// Item reads and Finder pages. Pages always come from the index at a fixed
// anchor, so every page of one enumeration describes the same moment; only a
// first page pays for a synchronisation.
#include "sync/client/retry.h"
#include "sync/engine/workspace_sync.h"

namespace vantrel {

Components::Schemas::Item WorkspaceSync::item(const std::string& id, bool forProvider, std::stop_token stop) const {
  Components::Schemas::Item answer = api_.item(workspaceID(), id, forProvider, stop);
  // Another item taken for this one would stand in for it everywhere after.
  if (answer.id != id) throw anotherItemAnswered();
  return answer;
}

Components::Schemas::Item WorkspaceSync::finderItem(const std::string& id, std::stop_token stop) const {
  std::exception_ptr offline;
  try {
    return item(id, true, stop);
  } catch (...) {
    offline = std::current_exception();
    // Refusals of the service are never answered from the index.
    if (!isOfflineError(offline)) throw;
  }
  if (!membershipIsCurrent()) std::rethrow_exception(offline);
  const std::optional<Components::Schemas::Item> stored =
      index_->database().read([&](database::ReadTransaction& tx) { return index_->currentItem(id, tx); });
  if (!stored) std::rethrow_exception(offline);
  return *stored;
}

LocalPage WorkspaceSync::finderPage(const Scope& scope, const std::optional<Anchor>& captured,
                                    const std::optional<PagePosition>& continuing, std::int64_t limit,
                                    std::stop_token stop) const {
  Anchor anchor;
  if (continuing) {
    if (!membershipIsCurrent() || continuing->scope != scope) throw SyncError::invalidPage();
    anchor = continuing->anchor;
  } else {
    anchor = finderAnchor(stop);
    if (captured && captured->generation == anchor.generation) anchor = *captured;
  }
  return index_->database().read(
      [&](database::ReadTransaction& tx) { return index_->readPage(scope, anchor, continuing, limit, tx); });
}

}  // namespace vantrel
