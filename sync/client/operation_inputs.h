// Parts that several operations' inputs share: path shapes, header sets, the
// JSON request body, and the enumerated "provider" view.
//
// Each operation names them under its own Input (Operations::getItem::Input::Path
// and so on); sharing the types keeps the wire rules in one place.
#pragma once

#include <string>

#include "sync/client/accept_entry.h"
#include "sync/foundation/json_coding.h"

namespace vantrel::Operations {

// The only value of the "view" query item and of the "Vantrel-Catalog-View"
// header: "provider", matched exactly.
enum class ProviderViewPayload { provider };

constexpr json::TextEnumCases<1> textEnumCases(ProviderViewPayload) {
  return {"Operations.ProviderViewPayload", {"provider"}};
}

struct WorkspacePath {
  std::string workspaceId{};
  friend bool operator==(const WorkspacePath&, const WorkspacePath&) = default;
};

struct ItemPath {
  std::string workspaceId{};
  std::string itemId{};
  friend bool operator==(const ItemPath&, const ItemPath&) = default;
};

struct UploadPath {
  std::string workspaceId{};
  std::string uploadId{};
  friend bool operator==(const UploadPath&, const UploadPath&) = default;
};

// The headers of an operation without header parameters.
struct AcceptHeaders {
  AcceptList accept = defaultAcceptList();
  friend bool operator==(const AcceptHeaders&, const AcceptHeaders&) = default;
};

// The headers of an operation that requires an idempotency key, chosen by
// the caller and sent as "Idempotency-Key".
struct IdempotentHeaders {
  std::string Idempotency_hyphen_Key{};
  AcceptList accept = defaultAcceptList();
  friend bool operator==(const IdempotentHeaders&, const IdempotentHeaders&) = default;
};

// A request body; its one form is JSON, carrying the request record.
template <class Record>
struct JSONBody {
  Record json{};
  friend bool operator==(const JSONBody&, const JSONBody&) = default;
};

// The input of an operation that sends a record under an idempotency key.
template <class PathT, class Record>
struct IdempotentInputWithBody {
  using Path = PathT;
  using Headers = IdempotentHeaders;
  using Body = JSONBody<Record>;

  Path path{};
  Headers headers{};
  Body body{};
  friend bool operator==(const IdempotentInputWithBody&, const IdempotentInputWithBody&) = default;
};

// The input of an operation with a path and no other parameter.
template <class PathT>
struct PathOnlyInput {
  using Path = PathT;
  using Headers = AcceptHeaders;

  Path path{};
  Headers headers{};
  friend bool operator==(const PathOnlyInput&, const PathOnlyInput&) = default;
};

// The input of an operation with a path and query items.
template <class PathT, class QueryT>
struct PathQueryInput {
  using Path = PathT;
  using Query = QueryT;
  using Headers = AcceptHeaders;

  Path path{};
  Query query{};
  Headers headers{};
  friend bool operator==(const PathQueryInput&, const PathQueryInput&) = default;
};

}  // namespace vantrel::Operations
