// Request rendering of the account operations.
#include "sync/client/client.h"
#include "sync/client/request_renderer.h"

namespace vantrel {

// Only the accept list comes from the input; the method and path are fixed.
http::RenderedRequest Client::serializeGetIdentity(const Operations::getIdentity::Input& input) {
  return RequestRenderer(http::Method::GET, "/me", {}).accept(input.headers.accept).rendered();
}

// The query's view and the header's view come from separate input fields and are not compared
// here, so a caller who wants them to agree must set both.
http::RenderedRequest Client::serializeGetWorkspaceCatalog(
    const Operations::getWorkspaceCatalog::Input& input) {
  return RequestRenderer(http::Method::GET, "/me/workspaces", {})
      .query("view", rawValueOf(input.query.view))
      .header("Vantrel-Catalog-View", rawValueOf(input.headers.Vantrel_hyphen_Catalog_hyphen_View))
      .accept(input.headers.accept)
      .rendered();
}

}  // namespace vantrel
