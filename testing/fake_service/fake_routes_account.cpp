// GET /me and GET /me/workspaces: who the bearer is and the catalog.
#include "testing/fake_service/fake_routes.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_wire.h"

namespace vantrel::fake {

namespace {

// Joins facts of the workspace with the role from one membership, so two users can get different
// records for the same workspace.
Schemas::Workspace workspaceRecord(FakeState& state, const Membership& membership) {
  const FakeWorkspace& space = state.workspace(membership.workspaceId);
  return Schemas::Workspace{space.id, space.name, space.rootId, membership.role};
}

loopback::ScriptedReply identity(RouteContext& context) {
  context.allowQuery({});
  // userId() throws when the route has no user, which is why the loop below can dereference
  // context.user.
  Schemas::Identity identity{.userId = context.userId()};
  for (const Membership& membership : context.user->memberships) {
    identity.workspaces.push_back(workspaceRecord(context.state, membership));
  }
  return jsonReply(identity);
}

// The catalog's provider view is asked for by the query item or the header;
// both accept only "provider".
bool catalogProviderView(const RouteContext& context) {
  context.allowQuery({"view"});
  // Both sources are checked before either decides, so an unknown header value is refused even
  // when the query item already asks for the view.
  const bool byQuery = isProviderView(context);
  const auto header = context.request.header("Vantrel-Catalog-View");
  if (header && *header != "provider") {
    throw FakeError(ErrorCode::invalid_request, "Unknown catalog view " + *header + ".");
  }
  // Only "provider" gets past the check above, so the header's mere presence is enough here.
  return byQuery || header.has_value();
}

loopback::ScriptedReply catalog(RouteContext& context) {
  const bool providerView = catalogProviderView(context);
  Schemas::WorkspaceCatalog catalog{.userId = context.userId()};
  for (const Membership& membership : context.user->memberships) {
    const FakeWorkspace& space = context.state.workspace(membership.workspaceId);
    Schemas::CatalogEntry entry{.workspace = workspaceRecord(context.state, membership),
                                .slug = space.slug,
                                .generation = membership.generation,
                                .avatarRevision = space.avatarRevision};
    // The root's metadata needs both the provider view and the state's switch; otherwise the entry
    // goes out without it, which lets a test exercise either form of the catalog.
    if (providerView && context.state.catalogRootMetadataInProviderView) {
      // at() throws if the workspace's items lack its root.
      entry.rootMetadata = space.items.at(space.rootId);
    }
    catalog.workspaces.push_back(std::move(entry));
  }
  return jsonReply(catalog);
}

}  // namespace

void addAccountRoutes(FakeService& service) {
  service.addRoute(FakeHost::api, "GET", "/v1/me", identity);
  service.addRoute(FakeHost::api, "GET", "/v1/me/workspaces", catalog);
}

}  // namespace vantrel::fake
