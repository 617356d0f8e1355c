// FinderWorkspaceSelection: which workspaces of an account the user wants to
// see in Finder, with a revision per workspace that changes with every change
// of the choice.
//
// One JSON file, "finder-workspaces.json" in the account folder
// (AccountMount::directory): an object from workspace id to
// {"enabled": bool, "revision": UUID}. The application writes it when the
// user switches a workspace on or off; both programs read it. A workspace
// without a stored choice is shown. Entries are only added or overwritten,
// never removed, so a workspace that leaves the catalog keeps its entry.
//
// A plain value: readers load it when they need it and keep no cache. The
// query functions are pure.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/uuid.h"
#include "sync/account/account_mount.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"

namespace vantrel {

class FinderWorkspaceSelection {
 public:
  // The selection file in the account's folder (AccountMount::directory).
  static constexpr std::string_view kFileName = "finder-workspaces.json";

  // No stored choices: every workspace is shown.
  FinderWorkspaceSelection() = default;

  // Reads the selection file of `account`'s folder without a lock: an empty
  // selection when the file does not exist. Throws the read error
  // (POSIXError) and the DecodingError of a file that is not an object of
  // {"enabled": bool, "revision": UUID in either case} values (other members
  // of a value are ignored).
  static FinderWorkspaceSelection load(const Settings& settings, const AccountMount& account);

  // True when no choice is stored for the workspace, else the stored choice.
  bool includes(std::string_view workspaceID) const;
  // The stored choice's revision, enabled or not; none without a stored choice.
  std::optional<Uuid> revision(std::string_view workspaceID) const;
  // The entries of `catalog` whose workspace is included, in catalog order.
  std::vector<Components::Schemas::CatalogEntry> entries(const Components::Schemas::WorkspaceCatalog& catalog) const;
  // For each of `entries` whose workspace has a stored choice (enabled or
  // not), workspace id to the choice's revision.
  std::map<std::string, Uuid> revisions(const std::vector<Components::Schemas::CatalogEntry>& entries) const;

  // Shows (`enabled`) or hides `entry`'s workspace in Finder and returns the
  // selection afterwards. Under "catalog.lock": a pending sign-out, no stored
  // account record or one of another sessionID than `account`'s throws
  // SyncError::signInRequired; the stored record's requireMembership(entry)
  // must pass (its errors are thrown); then the stored record's selection is
  // read (its errors are thrown: a damaged file is never overwritten). When
  // the stored choice already is `enabled`, or there is none and `enabled`
  // is true, nothing is written and the selection read is returned.
  // Otherwise the workspace gets `enabled` with a fresh random revision and
  // the file is replaced atomically (the account folder created, 0700, when
  // missing); its write errors are thrown and leave the previous file. Also
  // throws the lock's errors (CancellationError, POSIXError).
  static FinderWorkspaceSelection setEnabled(bool enabled, const Components::Schemas::CatalogEntry& entry,
                                             const Settings& settings, const AccountMount& account,
                                             std::stop_token stop);

  friend bool operator==(const FinderWorkspaceSelection&, const FinderWorkspaceSelection&) = default;

 private:
  struct Preference {
    bool enabled = true;
    Uuid revision;
    friend bool operator==(const Preference&, const Preference&) = default;
  };

  explicit FinderWorkspaceSelection(std::map<std::string, Preference, std::less<>> preferences)
      : preferences_(std::move(preferences)) {}

  // Replaces `file` atomically with the JSON of the preferences, creating
  // its folder when missing. The caller holds "catalog.lock".
  void save(const std::filesystem::path& file) const;

  std::map<std::string, Preference, std::less<>> preferences_;
};

}  // namespace vantrel
