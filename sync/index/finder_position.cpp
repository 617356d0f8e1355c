/*
 * Builds, compares and stores as JSON the record of what a Finder container had shown. A position
 * made from live state goes through the public constructor, which settles the two optional fields
 * and delegates to the private one. A position read from JSON goes straight to the private one, so
 * its optionals stay as they were written. Encoding emits the members in the same order in which
 * decoding asks for them.
 */
#include "sync/index/finder_position.h"

#include <utility>

#include "sync/foundation/stored_json.h"
#include "sync/index/finder_json.h"

namespace vantrel {

using Components::Schemas::CatalogEntry;

// An empty map becomes an absent optional before it is stored, so a position built without
// revisions equals the one read back from its own JSON, where the key is left out.
FinderPosition::FinderPosition(Uuid session, const fp::ItemIdentifier& container, std::vector<CatalogEntry> entries,
                               std::map<std::string, Anchor> contents, std::map<std::string, Uuid> revisions)
    : FinderPosition(session, container.rawValue(), std::move(entries), std::move(contents), true,
                     revisions.empty() ? std::nullopt : std::optional(std::move(revisions))) {}

FinderPosition::FinderPosition(Uuid session, std::string container, std::vector<CatalogEntry> entries,
                               std::map<std::string, Anchor> contents, std::optional<bool> accountRootProjected,
                               std::optional<std::map<std::string, Uuid>> workspaceRevisions)
    : session_(session),
      container_(std::move(container)),
      entries_(std::move(entries)),
      contents_(std::move(contents)),
      accountRootProjected_(accountRootProjected),
      workspaceRevisions_(std::move(workspaceRevisions)) {}

bool operator==(const FinderPosition& a, const FinderPosition& b) {
  // Entries go through json::equal, the other fields through their own ==. A new field has to be
  // added here too, or positions that differ only in it would compare equal.
  return a.session_ == b.session_ && a.container_ == b.container_ && json::equal(a.entries_, b.entries_) &&
         a.contents_ == b.contents_ && a.accountRootProjected_ == b.accountRootProjected_ &&
         a.workspaceRevisions_ == b.workspaceRevisions_;
}

}  // namespace vantrel

namespace vantrel::json {

FinderPosition JsonCoding<FinderPosition>::decode(const Json& value, const Path& path) {
  // Checked before any member lookup, so an array or a number is reported as the wrong type at
  // path and not as a missing session.
  requireObject(value, path);
  // One member after the other, so the first failing key in field order is the one reported.
  Uuid session = finder_json::required<Uuid>(value, "session", path);
  std::string container = finder_json::required<std::string>(value, "container", path);
  auto entries = finder_json::required<std::vector<CatalogEntry>>(value, "entries", path);
  auto contents = finder_json::required<std::map<std::string, Anchor>>(value, "contents", path);
  auto accountRootProjected = finder_json::optional<bool>(value, "accountRootProjected", path);
  auto revisions = finder_json::optional<std::map<std::string, Uuid>>(value, "workspaceRevisions", path);
  return FinderPosition(session, std::move(container), std::move(entries), std::move(contents),
                        accountRootProjected, std::move(revisions));
}

OrderedJson JsonCoding<FinderPosition>::encode(const FinderPosition& position) {
  OrderedJson object = OrderedJson::object();
  object["session"] = encodeValue(position.session());
  object["container"] = position.container();
  object["entries"] = encodeValue(position.entries());
  object["contents"] = finder_json::encodeAny(position.contents());
  finder_json::writeOptional(object, "accountRootProjected", position.accountRootProjected());
  finder_json::writeOptional(object, "workspaceRevisions", position.workspaceRevisions());
  return object;
}

}  // namespace vantrel::json
