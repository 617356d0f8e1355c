// The item read operations of the service API. Every query item is optional
// and sent in the order listed; none sends a body.
//
//   getItem       GET /workspaces/{}/items/{}                       view           -> Item
//   listChildren  GET /workspaces/{}/items/{}/children              pageToken      -> ItemPage
//   bootstrap     GET /workspaces/{}/bootstrap                      pageToken, view -> ItemPage
//   getChanges    GET /workspaces/{}/changes                        cursor, pageToken -> ChangePage
//   getDownload   GET /workspaces/{}/items/{}/versions/{}/download  view, disposition -> Download
// All document 400, 401, 403, 404 and 503; the three paging operations also 410.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/client/operation_inputs.h"
#include "sync/client/operation_output.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_listing.h"
#include "sync/foundation/schemas_transfers.h"

namespace vantrel::Operations {

namespace getItem {
inline constexpr std::string_view id = "getItem";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Query {
  using viewPayload = ProviderViewPayload;
  std::optional<viewPayload> view{};
  friend bool operator==(const Query&, const Query&) = default;
};
using Input = PathQueryInput<ItemPath, Query>;
using Output = OperationOutput<Components::Schemas::Item, 400, 401, 403, 404, 503>;
}  // namespace getItem

namespace listChildren {
inline constexpr std::string_view id = "listChildren";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Query {
  std::optional<std::string> pageToken{};
  friend bool operator==(const Query&, const Query&) = default;
};
using Input = PathQueryInput<ItemPath, Query>;
using Output = OperationOutput<Components::Schemas::ItemPage, 400, 401, 403, 404, 410, 503>;
}  // namespace listChildren

namespace bootstrap {
inline constexpr std::string_view id = "bootstrap";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Query {
  using viewPayload = ProviderViewPayload;
  std::optional<std::string> pageToken{};
  std::optional<viewPayload> view{};
  friend bool operator==(const Query&, const Query&) = default;
};
using Input = PathQueryInput<WorkspacePath, Query>;
using Output = OperationOutput<Components::Schemas::ItemPage, 400, 401, 403, 404, 410, 503>;
}  // namespace bootstrap

namespace getChanges {
inline constexpr std::string_view id = "getChanges";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Query {
  std::optional<std::string> cursor{};
  std::optional<std::string> pageToken{};
  friend bool operator==(const Query&, const Query&) = default;
};
using Input = PathQueryInput<WorkspacePath, Query>;
using Output = OperationOutput<Components::Schemas::ChangePage, 400, 401, 403, 404, 410, 503>;
}  // namespace getChanges

namespace getDownload {
inline constexpr std::string_view id = "getDownload";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Path {
  std::string workspaceId{};
  std::string itemId{};
  std::string versionId{};
  friend bool operator==(const Path&, const Path&) = default;
};
struct Query {
  using viewPayload = ProviderViewPayload;
  enum class dispositionPayload { attachment };
  std::optional<viewPayload> view{};
  std::optional<dispositionPayload> disposition{};
  friend bool operator==(const Query&, const Query&) = default;
};
constexpr json::TextEnumCases<1> textEnumCases(Query::dispositionPayload) {
  return {"Operations.getDownload.Input.Query.dispositionPayload", {"attachment"}};
}
using Input = PathQueryInput<Path, Query>;
using Output = OperationOutput<Components::Schemas::Download, 400, 401, 403, 404, 503>;
}  // namespace getDownload

}  // namespace vantrel::Operations
