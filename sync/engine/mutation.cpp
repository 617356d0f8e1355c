/*
 * Converts journal entries to and from JSON, using the variant's alternative index as the link
 * between a body and its case key. Reading looks for the single known case key and passes its
 * index and payload to a switch that builds the matching alternative; writing takes the name from
 * the index of the body it holds.
 */
#include "sync/engine/mutation.h"

#include <array>
#include <utility>


namespace vantrel {

namespace {

// Position i names alternative i of Mutation::Body, and the switch in bodyOf uses the same
// numbers: "trash" is at 3, as Trash is. Reordering one of the three alone would make stored rows
// read as another request.
constexpr std::array<std::string_view, 5> kCaseNames{"folder", "edit", "delete", "trash", "restore"};

}  // namespace

std::string_view caseName(const Mutation::Body& body) noexcept { return kCaseNames[body.index()]; }

std::optional<std::string> itemID(const Mutation::Body& body) {
  return std::visit(
      [](const auto& held) -> std::optional<std::string> {
        // Folder has no id member, so the branch must be dropped at compile time; an ordinary if
        // would not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, Mutation::Folder>) {
          return std::nullopt;
        } else {
          return held.id;
        }
      },
      body);
}

}  // namespace vantrel

namespace vantrel::json {

namespace {

// The payload {"id": text, "_1": Request} of the item cases.
template <class Case>
Case itemCase(const Json& payload, const Path& path) {
  requireObject(payload, path);
  Case decoded;
  decoded.id = requiredMember<std::string>(payload, "id", path);
  // The record type follows the case's own member: Edit and Restore read an Edit, Delete and Trash
  // a Delete.
  decoded.request = requiredMember<decltype(decoded.request)>(payload, "_1", path);
  return decoded;
}

Mutation::Body bodyOf(std::size_t index, const Json& payload, const Path& path) {
  switch (index) {
    case 0: {
      requireObject(payload, path);
      return Mutation::Folder{requiredMember<Components::Schemas::CreateFolder>(payload, "_0", path)};
    }
    case 1:
      return itemCase<Mutation::Edit>(payload, path);
    case 2:
      return itemCase<Mutation::Delete>(payload, path);
    case 3:
      return itemCase<Mutation::Trash>(payload, path);
    // Reached for index 4 alone, as the caller passes a position in kCaseNames. A sixth name
    // without its own label here would be read as Restore.
    default:
      return itemCase<Mutation::Restore>(payload, path);
  }
}

}  // namespace

Mutation::Body JsonCoding<Mutation::Body>::decode(const Json& value, const Path& path) {
  requireObject(value, path);
  std::optional<std::size_t> found;
  int count = 0;
  for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
    // Tests presence only: a case key counts even when its payload is null or empty, and unknown
    // keys are not counted.
    if (!member(value, kCaseNames[i])) continue;
    found = i;
    ++count;
  }
  if (count != 1) {
    throw DecodingError(DecodingError::Kind::typeMismatch, path.codingPath(),
                        "Invalid number of keys found, expected one.");
  }
  // The count of one guarantees that found is set. Adding the name to the path makes payload
  // errors point below the case.
  const std::string_view name = kCaseNames[*found];
  return bodyOf(*found, *member(value, name), path.key(name));
}

OrderedJson JsonCoding<Mutation::Body>::encode(const Mutation::Body& body) {
  OrderedJson payload = OrderedJson::object();
  std::visit(
      [&payload](const auto& held) {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, Mutation::Folder>) {
          payload["_0"] = encodeValue(held.request);
        } else {
          payload["id"] = held.id;
          payload["_1"] = encodeValue(held.request);
        }
      },
      body);
  OrderedJson object = OrderedJson::object();
  object[std::string(caseName(body))] = std::move(payload);
  return object;
}

Mutation JsonCoding<Mutation>::decode(const Json& value, const Path& path) {
  requireObject(value, path);
  Mutation mutation;
  mutation.key = requiredMember<std::string>(value, "key", path);
  mutation.body = requiredMember<Mutation::Body>(value, "body", path);
  mutation.result = optionalMember<Components::Schemas::Item>(value, "result", path);
  mutation.deleted = requiredMember<bool>(value, "deleted", path);
  return mutation;
}

OrderedJson JsonCoding<Mutation>::encode(const Mutation& mutation) {
  OrderedJson object = OrderedJson::object();
  object["key"] = mutation.key;
  object["body"] = encodeValue(mutation.body);
  if (mutation.result) object["result"] = encodeValue(*mutation.result);
  object["deleted"] = mutation.deleted;
  return object;
}

}  // namespace vantrel::json
