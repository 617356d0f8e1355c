#include "sync/client/sync_api.h"

#include <utility>

#include "sync/client/curl_transport.h"
#include "sync/client/retry.h"

namespace vantrel {

using Operations::ProviderViewPayload;

namespace {

std::optional<ProviderViewPayload> providerViewIf(bool forProvider) {
  return forProvider ? std::optional(ProviderViewPayload::provider) : std::nullopt;
}

}  // namespace

SyncAPI::SyncAPI(const Url& server, TokenSource token)
    : SyncAPI(server, std::move(token), std::make_shared<http::CurlTransport>(http::apiSession())) {}

SyncAPI::SyncAPI(const Url& server, TokenSource token, std::shared_ptr<const http::Transport> transport,
                 Clock& retryClock)
    : client_(server.text(), std::move(transport),
              {std::make_shared<const APIAuthorization>(std::move(token))}),
      retryClock_(&retryClock) {}

Components::Schemas::Identity SyncAPI::identity(std::stop_token stop) const {
  return withRetry([&] { return client_.getIdentity({}, stop).ok().body.json; }, stop);
}

Components::Schemas::WorkspaceCatalog SyncAPI::workspaceCatalog(std::stop_token stop) const {
  Operations::getWorkspaceCatalog::Input input;
  input.headers.Vantrel_hyphen_Catalog_hyphen_View = ProviderViewPayload::provider;
  return withRetry([&] { return client_.getWorkspaceCatalog(input, stop).ok().body.json; }, stop);
}

Components::Schemas::Item SyncAPI::item(const std::string& workspaceId, const std::string& itemId,
                                        bool forProvider, std::stop_token stop) const {
  const Operations::getItem::Input input{.path = {workspaceId, itemId},
                                         .query = {.view = providerViewIf(forProvider)}};
  return withRetry([&] { return client_.getItem(input, stop).ok().body.json; }, stop);
}

Components::Schemas::ItemPage SyncAPI::bootstrap(const std::string& workspaceId,
                                                 const std::optional<std::string>& page, bool forProvider,
                                                 std::stop_token stop) const {
  const Operations::bootstrap::Input input{.path = {workspaceId},
                                           .query = {.pageToken = page, .view = providerViewIf(forProvider)}};
  return withRetry([&] { return client_.bootstrap(input, stop).ok().body.json; }, stop);
}

Components::Schemas::ChangePage SyncAPI::changes(const std::string& workspaceId, const ChangePosition& from,
                                                 std::stop_token stop) const {
  Operations::getChanges::Input input{.path = {workspaceId}};
  (from.kind == ChangePosition::Case::cursor ? input.query.cursor : input.query.pageToken) = from.value;
  return withRetry([&] { return client_.getChanges(input, stop).ok().body.json; }, stop);
}

Components::Schemas::ItemPage SyncAPI::children(const std::string& workspaceId, const std::string& itemId,
                                                const std::optional<std::string>& page,
                                                std::stop_token stop) const {
  const Operations::listChildren::Input input{.path = {workspaceId, itemId}, .query = {.pageToken = page}};
  return withRetry([&] { return client_.listChildren(input, stop).ok().body.json; }, stop);
}

}  // namespace vantrel
