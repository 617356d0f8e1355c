// Request rendering of the item mutation operations: the key, "Accept", then
// the JSON body with its "Content-Type".
#include <string_view>

#include "sync/client/client.h"
#include "sync/client/request_renderer.h"

namespace vantrel {

namespace {

using http::Method;

// Input needs headers with the key and the accept list, and a body with a json member; a type
// without them doesn't compile. The path values are views into the input, so the input must
// outlive the call.
template <class Input>
http::RenderedRequest renderMutation(Method method, std::string_view pathTemplate,
                                     std::initializer_list<std::string_view> pathValues,
                                     const Input& input) {
  return RequestRenderer(method, pathTemplate, pathValues)
      .header("Idempotency-Key", input.headers.Idempotency_hyphen_Key)
      .accept(input.headers.accept)
      .jsonBody(input.body.json)
      .rendered();
}

// A mutation of one item, whose path names the workspace and the item.
template <class Input>
http::RenderedRequest renderItemMutation(Method method, std::string_view pathTemplate, const Input& input) {
  // The order has to follow the placeholders: "w" and "i" give /workspaces/w/items/i. Both are
  // text, so swapping them would still compile and would address the wrong item.
  return renderMutation(method, pathTemplate, {input.path.workspaceId, input.path.itemId}, input);
}

}  // namespace

// The only PATCH among these mutations; the others are POST and mostly name their action in the
// last path segment.
http::RenderedRequest Client::serializeEditItem(const Operations::editItem::Input& input) {
  return renderItemMutation(Method::PATCH, "/workspaces/{}/items/{}", input);
}

http::RenderedRequest Client::serializeManageShareLink(const Operations::manageShareLink::Input& input) {
  return renderItemMutation(Method::POST, "/workspaces/{}/items/{}/share-link", input);
}

// Calls renderMutation directly, because the path names only the workspace. The new folder's id
// travels in the JSON body.
http::RenderedRequest Client::serializeCreateFolder(const Operations::createFolder::Input& input) {
  return renderMutation(Method::POST, "/workspaces/{}/folders", {input.path.workspaceId}, input);
}

http::RenderedRequest Client::serializeDeleteItem(const Operations::deleteItem::Input& input) {
  return renderItemMutation(Method::POST, "/workspaces/{}/items/{}/delete", input);
}

http::RenderedRequest Client::serializeTrashItem(const Operations::trashItem::Input& input) {
  return renderItemMutation(Method::POST, "/workspaces/{}/items/{}/trash", input);
}

http::RenderedRequest Client::serializeRestoreItem(const Operations::restoreItem::Input& input) {
  return renderItemMutation(Method::POST, "/workspaces/{}/items/{}/restore", input);
}

// The upload start is a mutation of the same shape.
http::RenderedRequest Client::serializeInitiateUpload(const Operations::initiateUpload::Input& input) {
  // As with createFolder, there is a single path value; the file to be written is described in the
  // body's target.
  return renderMutation(Method::POST, "/workspaces/{}/uploads", {input.path.workspaceId}, input);
}

}  // namespace vantrel
