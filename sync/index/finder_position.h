// FinderPosition: what one account-level container (root, working set or
// trash) of an account domain had shown Finder at one moment.
//
// The extension stores a position in FinderAnchors and hands the system the
// token as the container's sync anchor; later FinderProjection turns the move
// from an old position to the current one into updates. The extension also
// compares positions by equality to decide whether the system must enumerate
// again, so equality is exact: nothing is normalised and an absent optional
// equals only an absent one.
//
// JSON form, keys in field order when not sorted:
//   "session"               UUID text (written upper case)
//   "container"             the container identifier's raw text
//   "entries"               array of catalog entries
//   "contents"              object: workspace id -> Anchor object
//   "accountRootProjected"  boolean, written only when present
//   "workspaceRevisions"    object: workspace id -> UUID text, written only when present
// Reading requires the first four, takes a missing or null optional member as
// absent, and ignores keys it does not know.
//
// An immutable value, safe to share between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/uuid.h"
#include "platform/fileprovider/item_identifier.h"
#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_items.h"
#include "sync/index/index_anchor.h"

namespace vantrel {

class FinderPosition;

}  // namespace vantrel

namespace vantrel::json {

template <>
struct JsonCoding<FinderPosition> {
  static FinderPosition decode(const Json& value, const Path& path);
  static OrderedJson encode(const FinderPosition& position);
};

}  // namespace vantrel::json

namespace vantrel {

class FinderPosition final {
 public:
  // A position taken now under `session` (the AccountMount's sessionID) for
  // `container`: `entries` are the shown workspaces in catalog order,
  // `contents` the anchor each shown workspace was reported up to (empty for
  // the root container, which shows only workspace folders), `revisions` the
  // Finder selection revision of each shown workspace that has one. The
  // account root counts as projected; empty `revisions` are stored as absent.
  FinderPosition(Uuid session, const fp::ItemIdentifier& container,
                 std::vector<Components::Schemas::CatalogEntry> entries, std::map<std::string, Anchor> contents,
                 std::map<std::string, Uuid> revisions);

  const Uuid& session() const noexcept { return session_; }
  // The raw text of the container's item identifier.
  const std::string& container() const noexcept { return container_; }
  const std::vector<Components::Schemas::CatalogEntry>& entries() const noexcept { return entries_; }
  const std::map<std::string, Anchor>& contents() const noexcept { return contents_; }
  // True in every position made by the constructor; absent in a decoded
  // position that lacks the key (one written before the account root was
  // reported with the working set).
  const std::optional<bool>& accountRootProjected() const noexcept { return accountRootProjected_; }
  // Absent when no shown workspace has a stored preference; a decoded
  // position may hold an empty dictionary, which is not equal to absent.
  const std::optional<std::map<std::string, Uuid>>& workspaceRevisions() const noexcept {
    return workspaceRevisions_;
  }

  // All six fields equal: session, container (byte-wise), entries in order by
  // the catalog entry's own equality, contents (same keys, equal anchors),
  // and both optionals (absent equal only to absent).
  friend bool operator==(const FinderPosition& a, const FinderPosition& b);

 private:
  friend struct json::JsonCoding<FinderPosition>;
  FinderPosition(Uuid session, std::string container, std::vector<Components::Schemas::CatalogEntry> entries,
                 std::map<std::string, Anchor> contents, std::optional<bool> accountRootProjected,
                 std::optional<std::map<std::string, Uuid>> workspaceRevisions);

  Uuid session_;                                                 // sessionID the position was taken under
  std::string container_;                                        // raw container identifier
  std::vector<Components::Schemas::CatalogEntry> entries_;       // shown workspaces, catalog order
  std::map<std::string, Anchor> contents_;                       // workspace id -> reported anchor
  std::optional<bool> accountRootProjected_;                     // absent only when decoded without it
  std::optional<std::map<std::string, Uuid>> workspaceRevisions_;  // never empty when constructed
};

}  // namespace vantrel
