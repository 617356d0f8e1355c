// The download grant (getDownload): a signed storage URL for one content
// version of a workspace, with its size and digest.
//
// Every content version stored in the workspace stays downloadable by its
// id, through any item the caller can see in the view asked for. The grant
// faults of TransferState rewrite the reply's version, size or digest.
#include <algorithm>
#include <cctype>

#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_transfer_routes.h"
#include "testing/fake_service/fake_transfers.h"
#include "testing/fake_service/fake_wire.h"

namespace vantrel::fake {

namespace {

loopback::ScriptedReply getDownload(RouteContext& context) {
  context.allowQuery({"view", "disposition"});
  if (const auto disposition = context.queryValue("disposition"); disposition && *disposition != "attachment") {
    throw FakeError(ErrorCode::invalid_request, "Unknown disposition " + *disposition + ".");
  }
  const FakeWorkspace& space = context.memberWorkspace(false);
  visibleItem(context.state, space.id, context.pathParameters.at(1), isProviderView(context));
  const auto version = space.contents.find(context.pathParameters.at(2));
  if (version == space.contents.end()) throw FakeError(ErrorCode::not_found, "No such content version.");
  const ContentVersion& content = version->second;

  const TransferState& transfer = transfers(context.state);
  const WallClock::time_point expiresAt =
      std::chrono::floor<std::chrono::seconds>(context.state.now() + transfer.urlLifetime);
  Schemas::Download grant{
      .url = signedStorageURL(context.state, context.service.baseURL(FakeHost::storage), "GET",
                              "/obj/" + content.id, expiresAt),
      .expiresAt = std::chrono::floor<std::chrono::microseconds>(expiresAt),
      .contentVersionId = transfer.grantNamesVersion.value_or(content.id),
      .size = transfer.grantSize.value_or(content.size),
      .sha256 = content.sha256};
  if (transfer.grantDigestUpperCase) {
    std::transform(grant.sha256.begin(), grant.sha256.end(), grant.sha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return jsonReply(grant);
}

}  // namespace

void addDownloadRoutes(FakeService& service) {
  service.addRoute(FakeHost::api, "GET", "/v1/workspaces/{}/items/{}/versions/{}/download", getDownload);
}

}  // namespace vantrel::fake
