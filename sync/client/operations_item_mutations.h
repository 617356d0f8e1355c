// The item mutation operations of the service API. Each sends its record as
// a JSON body under the caller's "Idempotency-Key", has no query, and
// documents 400, 401, 403, 404, 409 and 503.
//
//   editItem         PATCH /workspaces/{}/items/{}             Edit            -> Item
//   manageShareLink  POST  /workspaces/{}/items/{}/share-link  ShareLinkEdit   -> ShareLinkResult
//   createFolder     POST  /workspaces/{}/folders              CreateFolder    -> Item
//   deleteItem       POST  /workspaces/{}/items/{}/delete      PermanentDelete -> Receipt
//   trashItem        POST  /workspaces/{}/items/{}/trash       Delete          -> Item
//   restoreItem      POST  /workspaces/{}/items/{}/restore     Edit            -> Item
#pragma once

#include <string_view>

#include "sync/client/operation_inputs.h"
#include "sync/client/operation_output.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_mutations.h"
#include "sync/foundation/schemas_share_links.h"

namespace vantrel::Operations {

// The output of a mutation returning `Record`.
template <class Record>
using MutationOutput = OperationOutput<Record, 400, 401, 403, 404, 409, 503>;

namespace editItem {
inline constexpr std::string_view id = "editItem";
using AcceptableContentType = vantrel::AcceptableContentType;
using Input = IdempotentInputWithBody<ItemPath, Components::Schemas::Edit>;
using Output = MutationOutput<Components::Schemas::Item>;
}  // namespace editItem

namespace manageShareLink {
inline constexpr std::string_view id = "manageShareLink";
using AcceptableContentType = vantrel::AcceptableContentType;
using Input = IdempotentInputWithBody<ItemPath, Components::Schemas::ShareLinkEdit>;
using Output = MutationOutput<Components::Schemas::ShareLinkResult>;
}  // namespace manageShareLink

namespace createFolder {
inline constexpr std::string_view id = "createFolder";
using AcceptableContentType = vantrel::AcceptableContentType;
using Input = IdempotentInputWithBody<WorkspacePath, Components::Schemas::CreateFolder>;
using Output = MutationOutput<Components::Schemas::Item>;
}  // namespace createFolder

namespace deleteItem {
inline constexpr std::string_view id = "deleteItem";
using AcceptableContentType = vantrel::AcceptableContentType;
using Input = IdempotentInputWithBody<ItemPath, Components::Schemas::PermanentDelete>;
using Output = MutationOutput<Components::Schemas::Receipt>;
}  // namespace deleteItem

namespace trashItem {
inline constexpr std::string_view id = "trashItem";
using AcceptableContentType = vantrel::AcceptableContentType;
using Input = IdempotentInputWithBody<ItemPath, Components::Schemas::Delete>;
using Output = MutationOutput<Components::Schemas::Item>;
}  // namespace trashItem

namespace restoreItem {
inline constexpr std::string_view id = "restoreItem";
using AcceptableContentType = vantrel::AcceptableContentType;
using Input = IdempotentInputWithBody<ItemPath, Components::Schemas::Edit>;
using Output = MutationOutput<Components::Schemas::Item>;
}  // namespace restoreItem

}  // namespace vantrel::Operations
