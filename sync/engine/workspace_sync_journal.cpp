// The pieces every journaled request shares: the intent lock files, the rows
// of the two request journals, and the forbidden-aware write.
//
// The intent lock, not a transaction, ties a request's journal read, send and
// stores together: each read is one read of the index and each store its own
// write transaction, so no transaction is ever open across a request.
#include "platform/bundle/container.h"
#include "sync/engine/workspace_sync.h"

namespace vantrel {

std::filesystem::path WorkspaceSync::lockURL(JournalTable table, std::string_view key) const {
  const std::filesystem::path folder = directory_ / kLocksFolder;
  bundle::createPrivateDirectories(folder);
  std::string name(journalTableName(table));
  name += '-';
  name += key;
  name += ".lock";
  return folder / name;
}

std::optional<Bytes> WorkspaceSync::journalBytes(JournalTable table, std::string_view intent) const {
  const database::Sql sql = table == JournalTable::mutation
                                ? database::Sql("SELECT entry FROM mutation WHERE intent = ?")
                                : database::Sql("SELECT entry FROM transfer WHERE intent = ?");
  return index_->database().read(
      [&](database::ReadTransaction& tx) { return tx.queryValue<Bytes>(sql, intent); });
}

void WorkspaceSync::storeJournalBytes(JournalTable table, std::string_view intent, const Bytes& entry) const {
  // Synced before it returns: the caller sends the entry's key next, and a
  // power loss that rolled the entry back would send the repetition under a
  // new key, acting twice.
  index_->database().write([&](database::WriteTransaction& tx) { index_->upsertIntent(table, intent, entry, tx); },
                           database::Durability::full);
}

void WorkspaceSync::refuseWrite(const SyncError& forbidden, std::stop_token stop) const {
  const Components::Schemas::Identity identity = api_.identity(stop);
  for (const Components::Schemas::Workspace& workspace : identity.workspaces) {
    // Still a member: the user may not make this change.
    if (workspace.id == workspaceID()) throw writeNoPermission();
  }
  throw forbidden;
}

}  // namespace vantrel
