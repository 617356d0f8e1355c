// The metadata mutations: folder creation, edit (rename and move), restore
// for a move out of the trash, trash and permanent deletion, each one
// journaled request; and the collision lookup, which reads the service's
// listing as it is now.
//
// A journaled request: the intent key is computed before anything else; under
// the intent's lock file the journal entry is read (or a new one built with a
// fresh Idempotency-Key), stored before the first send, sent with its own key
// and body, and stored again with the outcome. A repetition finds the row and
// resends the same key and body, or sends nothing once the outcome is there.
#include <string>
#include <variant>

#include "platform/base/uuid.h"
#include "sync/engine/sent_page_tokens.h"
#include "sync/engine/workspace_sync.h"
#include "sync/foundation/identifiers.h"
#include "sync/foundation/text.h"

namespace vantrel {

namespace {

using Components::Schemas::Item;

// A new entry for `body`, with a fresh Idempotency-Key and no outcome.
Mutation freshEntry(Mutation::Body body) {
  return Mutation{.key = Uuid::random().wire(), .body = std::move(body)};
}

std::optional<std::string> checkedOptionalName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return checkedName(*name);
}

// The entry's body as case T for item `id`; SyncError::integrity otherwise.
template <class T>
T& requireCase(Mutation& entry, const std::string& id) {
  T* body = std::get_if<T>(&entry.body);
  if (!body || body->id != id) throw SyncError::integrity();
  return *body;
}

}  // namespace

Item WorkspaceSync::makeFolder(const std::string& intent, const std::string& parent, std::string_view name,
                               std::stop_token stop) const {
  const std::string checked = checkedName(name);
  const std::string key = stableIntent({"folder", intent, parent, checked});
  return withIntentLock(
      JournalTable::mutation, key,
      [&] {
        std::optional<Mutation> entry = journalEntry<Mutation>(key);
        if (!entry) {
          entry = freshEntry(Mutation::Folder{{.itemId = Uuid::random().wire(), .parentId = parent, .name = checked}});
        }
        if (!entry->result) {
          if (!std::holds_alternative<Mutation::Folder>(entry->body)) throw SyncError::integrity();
          sendJournaled(*entry, key, stop);
        }
        return item(entry->result->id, false, stop);
      },
      stop);
}

std::optional<Item> WorkspaceSync::restoreForMove(const std::string& id, std::int64_t observed,
                                                  const std::optional<std::string>& name, const std::string& parent,
                                                  std::stop_token stop) const {
  const std::optional<std::string> checked = checkedOptionalName(name);
  const std::string key = stableIntent({"edit", id, std::to_string(observed), checked.value_or(""), parent});
  return withIntentLock(
      JournalTable::mutation, key,
      [&]() -> std::optional<Item> {
        std::optional<Mutation> entry = journalEntry<Mutation>(key);
        if (!entry) {
          // Only the root of a trashed subtree, as the caller saw it, comes
          // out of the trash by a move.
          const Item current = item(id, true, stop);
          if (current.trashRootId != id || current.metadataVersion != observed) return std::nullopt;
          entry = freshEntry(
              Mutation::Restore{id, {.baseMetadataVersion = observed, .parentId = parent, .name = checked}});
        }
        // An edit journaled under the shared key: this move is not a restore.
        if (!std::holds_alternative<Mutation::Restore>(entry->body)) return std::nullopt;
        requireCase<Mutation::Restore>(*entry, id);
        if (!entry->result) sendJournaled(*entry, key, stop);
        return item(id, false, stop);
      },
      stop);
}

Item WorkspaceSync::edit(const std::string& id, std::int64_t observed, const std::optional<std::string>& name,
                         const std::optional<std::string>& parent, bool rebase, std::stop_token stop) const {
  const std::optional<std::string> checked = checkedOptionalName(name);
  const std::string key =
      stableIntent({"edit", id, std::to_string(observed), checked.value_or(""), parent.value_or("")});
  return withIntentLock(
      JournalTable::mutation, key,
      [&] {
        std::optional<Mutation> entry = journalEntry<Mutation>(key);
        if (!entry) {
          entry =
              freshEntry(Mutation::Edit{id, {.baseMetadataVersion = observed, .parentId = parent, .name = checked}});
        }
        // A recorded outcome of either case under the shared key is the answer.
        if (!entry->result) {
          requireCase<Mutation::Edit>(*entry, id);
          sendEdit(*entry, key, id, observed, rebase, stop);
        }
        return item(id, false, stop);
      },
      stop);
}

Item WorkspaceSync::trash(const std::string& id, std::int64_t metadata, const std::optional<std::string>& content,
                          std::stop_token stop) const {
  const std::string key = stableIntent({"trash", id, std::to_string(metadata), content.value_or("")});
  return withIntentLock(
      JournalTable::mutation, key,
      [&] {
        std::optional<Mutation> entry = journalEntry<Mutation>(key);
        if (!entry) {
          entry = freshEntry(Mutation::Trash{id, {.baseMetadataVersion = metadata, .baseContentVersionId = content}});
        }
        requireCase<Mutation::Trash>(*entry, id);
        if (!entry->result) sendJournaled(*entry, key, stop);
        return item(id, true, stop);
      },
      stop);
}

void WorkspaceSync::deleteItem(const std::string& id, std::int64_t metadata, const std::optional<std::string>& content,
                               std::stop_token stop) const {
  const std::string key = stableIntent({"delete", id, std::to_string(metadata), content.value_or("")});
  withIntentLock(
      JournalTable::mutation, key,
      [&] {
        std::optional<Mutation> entry = journalEntry<Mutation>(key);
        if (!entry) {
          entry =
              freshEntry(Mutation::Delete{id, {.baseMetadataVersion = metadata, .baseContentVersionId = content}});
        }
        if (entry->deleted) return;
        requireCase<Mutation::Delete>(*entry, id);
        sendJournaled(*entry, key, stop);
      },
      stop);
}

std::optional<Item> WorkspaceSync::collidingItem(const std::string& parent, std::string_view name,
                                                 const std::optional<std::string>& except, std::stop_token stop) const {
  const std::string wanted = text::foldedForCollision(name);
  std::optional<std::string> token;
  SentPageTokens sentTokens;
  do {
    if (token) sentTokens.sent(*token);
    const Components::Schemas::ItemPage page = api_.children(workspaceID(), parent, token, stop);
    for (const Item& child : page.items) {
      if (except && child.id == *except) continue;
      if (text::foldedForCollision(child.name) == wanted) return child;
    }
    sentTokens.requireNew(page.nextPageToken, "The folder listing did not advance to the next page.");
    token = page.nextPageToken;
  } while (token);
  return std::nullopt;
}

// ---- The journaled send ------------------------------------------------------

void WorkspaceSync::sendJournaled(Mutation& entry, const std::string& intent, std::stop_token stop) const {
  // Stored before the send: a process killed after the service acted still
  // leaves the key, so the next attempt sends the same key again.
  storeJournalEntry(entry, intent);
  reach(EngineTestHooks::kEntryStored);
  recordOutcome(entry, sendBody(entry, stop), intent);
}

void WorkspaceSync::sendEdit(Mutation& entry, const std::string& intent, const std::string& id,
                             std::int64_t observed, bool rebase, std::stop_token stop) const {
  std::optional<SyncError> refusal;
  try {
    sendJournaled(entry, intent, stop);
    return;
  } catch (const SyncError& error) {
    if (!rebase || !isServiceError(error, SyncError::ServiceCode::stale_base)) throw;
    refusal = error;
  }
  // One rebase on the item's current version, unless the item has gone to
  // the trash or was restored after the version the caller saw. The rebased
  // entry replaces the first one, so a repetition resends the rebased request.
  const Item current = item(id, true, stop);
  if (current.trashRootId || observed < current.restoredAtVersion.value_or(0)) throw *refusal;
  entry.key = Uuid::random().wire();
  std::get<Mutation::Edit>(entry.body).request.baseMetadataVersion = current.metadataVersion;
  sendJournaled(entry, intent, stop);
}

std::optional<Item> WorkspaceSync::sendBody(const Mutation& entry, std::stop_token stop) const {
  const std::string& workspace = workspaceID();
  const std::string& key = entry.key;
  return std::visit(
      [&](const auto& body) -> std::optional<Item> {
        using Case = std::decay_t<decltype(body)>;
        return sendWritable(
            [&]() -> std::optional<Item> {
              if constexpr (std::is_same_v<Case, Mutation::Folder>) {
                return api_.createFolder(workspace, key, body.request, stop);
              } else if constexpr (std::is_same_v<Case, Mutation::Edit>) {
                return api_.editItem(workspace, body.id, key, body.request, stop);
              } else if constexpr (std::is_same_v<Case, Mutation::Trash>) {
                return api_.trashItem(workspace, body.id, key, body.request, stop);
              } else if constexpr (std::is_same_v<Case, Mutation::Restore>) {
                return api_.restoreItem(workspace, body.id, key, body.request, stop);
              } else {
                // The same base versions, and never "recursive": a folder
                // goes only when the service finds it empty of live items.
                const Components::Schemas::PermanentDelete permanent{
                    .baseMetadataVersion = body.request.baseMetadataVersion,
                    .baseContentVersionId = body.request.baseContentVersionId};
                // The receipt of a deletion carries nothing the engine uses.
                api_.deleteItem(workspace, body.id, key, permanent, stop);
                return std::nullopt;
              }
            },
            stop);
      },
      entry.body);
}

void WorkspaceSync::recordOutcome(Mutation& entry, std::optional<Item> item, const std::string& intent) const {
  reach(EngineTestHooks::kRequestAccepted);
  // Stored, another item would be this request's outcome for good: every
  // replay would hand it out as the folder made or the item changed.
  if (item) {
    const auto* folder = std::get_if<Mutation::Folder>(&entry.body);
    if (item->id != (folder ? folder->request.itemId : itemID(entry.body).value_or(""))) {
      throw anotherItemAnswered();
    }
  }
  if (std::holds_alternative<Mutation::Delete>(entry.body)) {
    entry.deleted = true;
  } else {
    entry.result = std::move(item);
  }
  storeJournalEntry(entry, intent);
}

}  // namespace vantrel
