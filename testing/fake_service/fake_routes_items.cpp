// Item reads: one item (plain or provider view) and the children listing.
#include "testing/fake_service/fake_routes.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_wire.h"

namespace vantrel::fake {

namespace {

loopback::ScriptedReply getItem(RouteContext& context) {
  context.allowQuery({"view"});
  const FakeWorkspace& space = context.memberWorkspace(false);
  return jsonReply(visibleItem(context.state, space.id, context.pathParameters.at(1), isProviderView(context)));
}

// Where a children page starts: the first page, or the token's position.
ChildrenPagePosition childrenStart(RouteContext& context, const FakeWorkspace& space, const std::string& parentId) {
  const auto token = context.queryValue("pageToken");
  if (!token) return ChildrenPagePosition{space.id, parentId, "", context.state.headCursor(space.id)};
  const auto found = context.state.childrenTokens.find(*token);
  if (found == context.state.childrenTokens.end()) {
    throw FakeError(ErrorCode::page_expired, "The page token has expired.");
  }
  if (found->second.workspaceId != space.id || found->second.parentId != parentId) {
    throw FakeError(ErrorCode::invalid_request, "The page token belongs to another listing.");
  }
  return found->second;
}

// Children in id order, trashed ones left out; a page lists those after the
// last id of the page before, so a change between pages neither repeats nor
// skips the children that stay.
loopback::ScriptedReply listChildren(RouteContext& context) {
  context.allowQuery({"pageToken"});
  const FakeWorkspace& space = context.memberWorkspace(false);
  const Schemas::Item& parent = visibleItem(context.state, space.id, context.pathParameters.at(1), false);
  if (parent.kind != Schemas::Item::kindPayload::folder) {
    throw FakeError(ErrorCode::invalid_request, "The item is not a folder.");
  }
  const ChildrenPagePosition start = childrenStart(context, space, parent.id);
  Schemas::ItemPage page{.watermark = start.watermark};
  const std::size_t pageSize = std::max<std::size_t>(1, context.state.paging.childrenPageSize);
  for (Schemas::Item& child : context.state.children(space.id, parent.id, false)) {
    if (child.id <= start.afterId && !start.afterId.empty()) continue;
    if (page.items.size() == pageSize) {
      const std::string token = context.state.newPageToken("l");
      context.state.childrenTokens[token] =
          ChildrenPagePosition{space.id, parent.id, page.items.back().id, start.watermark};
      page.nextPageToken = token;
      break;
    }
    page.items.push_back(std::move(child));
  }
  return jsonReply(page);
}

}  // namespace

void addItemRoutes(FakeService& service) {
  service.addRoute(FakeHost::api, "GET", "/v1/workspaces/{}/items/{}", getItem);
  service.addRoute(FakeHost::api, "GET", "/v1/workspaces/{}/items/{}/children", listChildren);
}

}  // namespace vantrel::fake
