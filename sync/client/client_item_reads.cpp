// Request rendering of the item read operations.
#include "sync/client/client.h"
#include "sync/client/request_renderer.h"

namespace vantrel {

using http::Method;

// A view that isn't set adds nothing, not even a bare "?": the path stays /workspaces/w/items/i.
// When set, it ends in ?view=provider.
http::RenderedRequest Client::serializeGetItem(const Operations::getItem::Input& input) {
  return RequestRenderer(Method::GET, "/workspaces/{}/items/{}", {input.path.workspaceId, input.path.itemId})
      .query("view", rawValueOf(input.query.view))
      .accept(input.headers.accept)
      .rendered();
}

// The token is percent-encoded as a query value, so "p=1&x" is sent as p%3D1%26x and can't be
// taken for a second item.
http::RenderedRequest Client::serializeListChildren(const Operations::listChildren::Input& input) {
  return RequestRenderer(Method::GET, "/workspaces/{}/items/{}/children",
                         {input.path.workspaceId, input.path.itemId})
      .query("pageToken", input.query.pageToken)
      .accept(input.headers.accept)
      .rendered();
}

// The query() calls set the order in the URL, here pageToken before view. The tests compare whole
// URLs, so reordering the calls breaks them.
http::RenderedRequest Client::serializeBootstrap(const Operations::bootstrap::Input& input) {
  return RequestRenderer(Method::GET, "/workspaces/{}/bootstrap", {input.path.workspaceId})
      .query("pageToken", input.query.pageToken)
      .query("view", rawValueOf(input.query.view))
      .accept(input.headers.accept)
      .rendered();
}

// Both items are optional and independent: with a page token alone the query is just ?pageToken=p.
http::RenderedRequest Client::serializeGetChanges(const Operations::getChanges::Input& input) {
  return RequestRenderer(Method::GET, "/workspaces/{}/changes", {input.path.workspaceId})
      .query("cursor", input.query.cursor)
      .query("pageToken", input.query.pageToken)
      .accept(input.headers.accept)
      .rendered();
}

http::RenderedRequest Client::serializeGetDownload(const Operations::getDownload::Input& input) {
  const auto& path = input.path;
  // Three values fill three placeholders from left to right: "w", "i" and "v" give
  // /workspaces/w/items/i/versions/v/download.
  return RequestRenderer(Method::GET, "/workspaces/{}/items/{}/versions/{}/download",
                         {path.workspaceId, path.itemId, path.versionId})
      .query("view", rawValueOf(input.query.view))
      .query("disposition", rawValueOf(input.query.disposition))
      .accept(input.headers.accept)
      .rendered();
}

}  // namespace vantrel
