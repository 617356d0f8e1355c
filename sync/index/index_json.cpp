// The JSON forms of Anchor, Scope and PagePosition: values the system keeps
// for us as sync anchors and page markers and hands back later.
#include <array>

#include "sync/index/index_anchor.h"
#include "sync/index/index_scope.h"

namespace vantrel::json {

namespace {

// Turns anchors, scopes and page positions into JSON objects and back, and hashes anchors. A scope
// is written as an object with one key that names its kind; one table gives the key for writing
// and the kind for reading, so both directions agree. A page position nests the other two forms
// through the same codings. Every decoder first requires an object and passes its path down, so an
// error can name the member that caused it.
struct ScopeCase {
  std::string_view key;
  Scope::Kind kind;
};

constexpr std::array<ScopeCase, 4> kScopeCases{{
    {"workingSet", Scope::Kind::workingSet},
    {"trash", Scope::Kind::trash},
    {"children", Scope::Kind::children},
    {"item", Scope::Kind::item},
}};

// Falls through to an empty key for a kind without a table row, so a new kind needs a row here as
// well as a case in scopeOf.
std::string_view keyOf(Scope::Kind kind) {
  for (const ScopeCase& scopeCase : kScopeCases) {
    if (scopeCase.kind == kind) return scopeCase.key;
  }
  return {};
}

// The working set and the trash need no more than an object as payload; the other two kinds must
// carry their id in "_0".
Scope scopeOf(Scope::Kind kind, const Json& payload, const Path& path) {
  requireObject(payload, path);
  switch (kind) {
    case Scope::Kind::workingSet:
      return Scope::workingSet();
    case Scope::Kind::trash:
      return Scope::trash();
    case Scope::Kind::children:
      return Scope::children(requiredMember<std::string>(payload, "_0", path));
    case Scope::Kind::item:
      break;
  }
  return Scope::item(requiredMember<std::string>(payload, "_0", path));
}

}  // namespace

Anchor JsonCoding<Anchor>::decode(const Json& value, const Path& path) {
  requireObject(value, path);
  return Anchor{.generation = requiredMember<std::string>(value, "generation", path),
                .sequence = requiredMember<std::int64_t>(value, "sequence", path)};
}

OrderedJson JsonCoding<Anchor>::encode(const Anchor& anchor) {
  OrderedJson object = OrderedJson::object();
  object["generation"] = anchor.generation;
  object["sequence"] = anchor.sequence;
  return object;
}

Scope JsonCoding<Scope>::decode(const Json& value, const Path& path) {
  requireObject(value, path);
  const ScopeCase* found = nullptr;
  int count = 0;
  for (const ScopeCase& scopeCase : kScopeCases) {
    // Unknown keys are not counted: an "item" beside an "other" still gives 1, while {} gives 0
    // and two known keys give 2, both rejected below.
    if (!member(value, scopeCase.key)) continue;
    found = &scopeCase;
    ++count;
  }
  if (count != 1) {
    throw DecodingError(DecodingError::Kind::typeMismatch, path.codingPath(),
                        "Invalid number of keys found, expected one.");
  }
  // A count of 1 means that found is set. Its key joins the path, so a missing id is reported at
  // children._0.
  return scopeOf(found->kind, *member(value, found->key), path.key(found->key));
}

OrderedJson JsonCoding<Scope>::encode(const Scope& scope) {
  // Kinds without an id still write {}, because decoding requires an object.
  OrderedJson payload = OrderedJson::object();
  if (scope.kind() == Scope::Kind::children || scope.kind() == Scope::Kind::item) {
    payload["_0"] = scope.id();
  }
  OrderedJson object = OrderedJson::object();
  object[std::string(keyOf(scope.kind()))] = std::move(payload);
  return object;
}

PagePosition JsonCoding<PagePosition>::decode(const Json& value, const Path& path) {
  requireObject(value, path);
  return PagePosition{.anchor = requiredMember<Anchor>(value, "anchor", path),
                      .scope = requiredMember<Scope>(value, "scope", path),
                      .afterID = requiredMember<std::string>(value, "afterID", path)};
}

OrderedJson JsonCoding<PagePosition>::encode(const PagePosition& position) {
  OrderedJson object = OrderedJson::object();
  object["anchor"] = encodeValue(position.anchor);
  object["scope"] = encodeValue(position.scope);
  object["afterID"] = position.afterID;
  return object;
}

}  // namespace vantrel::json

std::size_t std::hash<vantrel::Anchor>::operator()(const vantrel::Anchor& anchor) const noexcept {
  vantrel::json::Hasher hasher;
  hasher.combine(std::hash<std::string>{}(anchor.generation));
  hasher.combine(std::hash<std::int64_t>{}(anchor.sequence));
  return hasher.finalize();
}
