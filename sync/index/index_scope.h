// Scope: what an enumeration of a workspace index covers; PagePosition: where
// its next page starts.
//
// Both travel through the system as JSON (page markers), so their JSON forms
// are fixed:
//   Scope:        {"workingSet":{}}, {"trash":{}}, {"children":{"_0":id}}, {"item":{"_0":id}}
//   PagePosition: {"anchor":<Anchor>,"scope":<Scope>,"afterID":text}
// A Scope object must hold exactly one of the four case keys (other keys are
// ignored); zero or several is a typeMismatch DecodingError with the
// description "Invalid number of keys found, expected one.".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "sync/foundation/json_coding.h"
#include "sync/index/index_anchor.h"

namespace vantrel {

// The parent id under which the roots of trashed subtrees are filed.
inline constexpr std::string_view kTrashContainer = "vantrel-trash";

class Scope {
 public:
  enum class Kind {
    workingSet,  // every item that has a parent (all but the workspace root)
    trash,       // items filed under the trash container: the roots of trashed subtrees
    children,    // items whose parent is id()
    item,        // the item id() alone
  };

  static Scope workingSet() { return Scope(Kind::workingSet, {}); }
  static Scope trash() { return Scope(Kind::trash, {}); }
  static Scope children(std::string id) { return Scope(Kind::children, std::move(id)); }
  static Scope item(std::string id) { return Scope(Kind::item, std::move(id)); }

  Kind kind() const noexcept { return kind_; }
  // The item id of `children` and `item`; empty for the other kinds.
  const std::string& id() const noexcept { return id_; }

  // Same kind and, for `children` and `item`, the same id (byte-wise).
  friend bool operator==(const Scope&, const Scope&) = default;

 private:
  Scope(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}

  Kind kind_;
  std::string id_;  // empty unless kind_ is children or item
};

struct PagePosition {
  Anchor anchor{};                    // the anchor every page of the listing is read at
  Scope scope = Scope::workingSet();  // the scope as requested (never the resolved one)
  std::string afterID{};              // id of the last item of the previous page

  friend bool operator==(const PagePosition&, const PagePosition&) = default;
};

}  // namespace vantrel

namespace vantrel::json {

template <>
struct JsonCoding<Scope> {
  static Scope decode(const Json& value, const Path& path);
  static OrderedJson encode(const Scope& scope);
};

// All three keys are required; other keys are ignored.
template <>
struct JsonCoding<PagePosition> {
  static PagePosition decode(const Json& value, const Path& path);
  static OrderedJson encode(const PagePosition& position);
};

}  // namespace vantrel::json
