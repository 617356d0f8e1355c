/*
 * Reads, queries and changes the stored choice of which workspaces Finder shows. Loading turns the
 * account's JSON file into a map from workspace id to choice and revision, and the queries look
 * only at that map, where a missing id counts as shown. A change runs under the catalog lock as
 * one sequence of check, read, compare and replace, so two changes cannot lose each other's
 * entries.
 */
#include "sync/account/finder_workspace_selection.h"

#include "platform/bundle/container.h"
#include "sync/account/shared_files.h"
#include "platform/base/atomic_file.h"
#include "sync/foundation/stored_json.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using Components::Schemas::CatalogEntry;

// The JSON form of one stored choice.
struct StoredPreference {
  bool enabled{};
  Uuid revision{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("enabled", &StoredPreference::enabled),
                      json::field("revision", &StoredPreference::revision)};
  }
};

std::filesystem::path selectionFile(const Settings& settings, const AccountMount& account) {
  return account.directory(settings) / FinderWorkspaceSelection::kFileName;
}

}  // namespace

FinderWorkspaceSelection FinderWorkspaceSelection::load(const Settings& settings, const AccountMount& account) {
  const std::optional<std::string> text = readFileIfExists(selectionFile(settings, account));
  if (!text) return FinderWorkspaceSelection();
  const json::Json document = json::parse(*text);
  const json::Path root;
  json::requireObject(document, root);
  std::map<std::string, Preference, std::less<>> preferences;
  for (const auto& [workspaceID, value] : document.items()) {
    // The path carries the workspace id, so a decoding error names the entry at fault. One bad
    // entry ends the whole load; a partial selection is not returned.
    const auto stored = json::decodeKnownKeys<StoredPreference>(value, root.key(workspaceID));
    preferences[workspaceID] = Preference{stored.enabled, stored.revision};
  }
  return FinderWorkspaceSelection(std::move(preferences));
}

bool FinderWorkspaceSelection::includes(std::string_view workspaceID) const {
  const auto found = preferences_.find(workspaceID);
  // The end() test must come first, because `found` may be dereferenced only when an entry exists.
  return found == preferences_.end() || found->second.enabled;
}

std::optional<Uuid> FinderWorkspaceSelection::revision(std::string_view workspaceID) const {
  const auto found = preferences_.find(workspaceID);
  if (found == preferences_.end()) return std::nullopt;
  return found->second.revision;
}

std::vector<CatalogEntry> FinderWorkspaceSelection::entries(
    const Components::Schemas::WorkspaceCatalog& catalog) const {
  std::vector<CatalogEntry> included;
  for (const CatalogEntry& entry : catalog.workspaces) {
    if (includes(entry.workspace.id)) included.push_back(entry);
  }
  return included;
}

std::map<std::string, Uuid> FinderWorkspaceSelection::revisions(const std::vector<CatalogEntry>& entries) const {
  std::map<std::string, Uuid> result;
  for (const CatalogEntry& entry : entries) {
    // An id without a stored choice is left out, so the result can be smaller than `entries`.
    if (const auto stored = revision(entry.workspace.id)) result[entry.workspace.id] = *stored;
  }
  return result;
}

FinderWorkspaceSelection FinderWorkspaceSelection::setEnabled(bool enabled, const CatalogEntry& entry,
                                                              const Settings& settings,
                                                              const AccountMount& account, std::stop_token stop) {
  return catalogLock(settings).withLock(
      [&] {
        if (signOutPending(settings)) throw SyncError::signInRequired();
        // From here the reloaded record counts, not the caller's copy: it decides both the
        // membership check and the folder that is read and written.
        const AccountMount stored = account.reloadSession(settings);
        stored.requireMembership(entry);
        FinderWorkspaceSelection selection = load(settings, stored);
        // With a stored false, a call with false changes nothing and a call with true writes. With
        // no entry it is the reverse: true changes nothing and false writes.
        const auto found = selection.preferences_.find(entry.workspace.id);
        // Without a stored choice the workspace is shown already.
        const bool unchanged = found != selection.preferences_.end() ? found->second.enabled == enabled : enabled;
        // Leaving here keeps the old revision, so repeating a choice does not look like a new one.
        if (unchanged) return selection;
        // Only this key is added or overwritten; the other workspaces keep their revisions.
        selection.preferences_[entry.workspace.id] = Preference{enabled, Uuid::random()};
        selection.save(selectionFile(settings, stored));
        return selection;
      },
      std::move(stop));
}

void FinderWorkspaceSelection::save(const std::filesystem::path& file) const {
  json::OrderedJson document = json::OrderedJson::object();
  for (const auto& [workspaceID, preference] : preferences_) {
    document[workspaceID] = json::encode(StoredPreference{preference.enabled, preference.revision});
  }
  // The first saved choice may find no account folder, and the file can only be put into one that
  // exists.
  bundle::createPrivateDirectories(file.parent_path());
  replaceFileAtomically(file, json::dumpCompact(document));
}

}  // namespace vantrel
