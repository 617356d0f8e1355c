// The account operations of the service API: who the token belongs to, and
// the account's workspace catalog.
//
//   getIdentity          GET /me              -> Identity
//   getWorkspaceCatalog  GET /me/workspaces   -> WorkspaceCatalog
//                        query "view", header "Vantrel-Catalog-View" (both optional)
// Both document 400, 401, 403, 404 and 503.
#pragma once

#include <optional>
#include <string_view>

#include "sync/client/operation_inputs.h"
#include "sync/client/operation_output.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel::Operations {

namespace getIdentity {
inline constexpr std::string_view id = "getIdentity";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Input {
  using Headers = AcceptHeaders;
  Headers headers{};
  friend bool operator==(const Input&, const Input&) = default;
};
using Output = OperationOutput<Components::Schemas::Identity, 400, 401, 403, 404, 503>;
}  // namespace getIdentity

namespace getWorkspaceCatalog {
inline constexpr std::string_view id = "getWorkspaceCatalog";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Input {
  struct Query {
    using viewPayload = ProviderViewPayload;
    std::optional<viewPayload> view{};
    friend bool operator==(const Query&, const Query&) = default;
  };
  struct Headers {
    using Vantrel_hyphen_Catalog_hyphen_ViewPayload = ProviderViewPayload;
    std::optional<Vantrel_hyphen_Catalog_hyphen_ViewPayload> Vantrel_hyphen_Catalog_hyphen_View{};
    AcceptList accept = defaultAcceptList();
    friend bool operator==(const Headers&, const Headers&) = default;
  };
  Query query{};
  Headers headers{};
  friend bool operator==(const Input&, const Input&) = default;
};
using Output = OperationOutput<Components::Schemas::WorkspaceCatalog, 400, 401, 403, 404, 503>;
}  // namespace getWorkspaceCatalog

}  // namespace vantrel::Operations
