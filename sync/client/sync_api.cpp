/*
 * Turns each service operation into one typed call: build the input, send it through client_, take
 * the record of the ok output, and repeat the send under withRetry when the failure is transient.
 * Inputs are built outside the retried lambda, so each run sends the same values. The lambdas
 * capture by reference, which works because withRetry finishes all runs before the method returns.
 * Failures reach the caller as withRetry throws them, without the ClientError wrapper.
 */
#include "sync/client/sync_api.h"

#include <utility>

#include "sync/client/client.h"
#include "sync/client/curl_transport.h"
#include "sync/client/retry.h"

namespace vantrel {

namespace Schemas = Components::Schemas;
using Operations::IdempotentHeaders;
using Operations::ItemPath;
using Operations::ProviderViewPayload;
using Operations::UploadPath;
using Operations::WorkspacePath;

namespace {

// For false the view is absent, not set to some other value, so the request carries no view item
// at all.
std::optional<ProviderViewPayload> providerViewIf(bool forProvider) {
  return forProvider ? std::optional(ProviderViewPayload::provider) : std::nullopt;
}

// The key comes from the caller and is passed on unchanged; a caller that repeats a whole call
// after an error decides whether it counts as the same request by reusing the key.
IdempotentHeaders keyed(const std::string& key) { return IdempotentHeaders{.Idempotency_hyphen_Key = key}; }

// The record of an operation's `ok` output; any other output throws the
// runtime's unexpected-status error naming "ok" (APIAuthorization lets only
// 200 through, so that does not arise in practice).
template <class Output>
auto okRecord(const Output& output) {
  return output.ok().body.json;
}

}  // namespace

// Delegates, so that the middleware and retry set-up is written only once.
SyncAPI::SyncAPI(const Url& server, TokenSource token)
    : SyncAPI(server, std::move(token), std::make_shared<http::CurlTransport>(http::apiSession())) {}

// Keeps the transport twice, in transport_ and inside the client. Members are initialised in the
// order they are declared, not in the order written here, so transport_ must be declared before
// client_; otherwise it could copy a pointer that has already been moved from. The retry clock is
// held by address and has to outlive this object.
SyncAPI::SyncAPI(const Url& server, TokenSource token, std::shared_ptr<const http::Transport> transport,
                 Clock& retryClock)
    : transport_(transport),
      client_(std::make_shared<const Client>(server.text(), std::move(transport),
                                             http::Middlewares{std::make_shared<const APIAuthorization>(std::move(token))})),
      retryClock_(&retryClock) {}

// The return type is deduced, so this definition must stay above the methods that call it.
template <class Attempt>
auto SyncAPI::retried(Attempt&& attempt, std::stop_token stop) const {
  // stop is this function's own copy. Moving it does not empty the caller's token, which the
  // attempt lambda still uses by reference on each run.
  return withRetry(*retryClock_, std::forward<Attempt>(attempt), std::move(stop));
}

// ---- Reads ----------------------------------------------------------------------

Schemas::Identity SyncAPI::identity(std::stop_token stop) const {
  // The token is needed in two places: the client call takes it for the attempt itself, and
  // retried takes it for the waits between runs.
  return retried([&] { return okRecord(client_->getIdentity({}, stop)); }, stop);
}

Schemas::WorkspaceCatalog SyncAPI::workspaceCatalog(std::stop_token stop) const {
  Operations::getWorkspaceCatalog::Input input;
  // This operation takes its view as a header, not as a query item, and the provider view is
  // requested on every call, with no forProvider choice.
  input.headers.Vantrel_hyphen_Catalog_hyphen_View = ProviderViewPayload::provider;
  return retried([&] { return okRecord(client_->getWorkspaceCatalog(input, stop)); }, stop);
}

Schemas::Item SyncAPI::item(const std::string& workspaceId, const std::string& itemId, bool forProvider,
                            std::stop_token stop) const {
  // The path fields are filled by position and both are strings, so swapped ids would still
  // compile. Keep the order the same as in the path type.
  const Operations::getItem::Input input{.path = {workspaceId, itemId},
                                         .query = {.view = providerViewIf(forProvider)}};
  return retried([&] { return okRecord(client_->getItem(input, stop)); }, stop);
}

Schemas::ItemPage SyncAPI::bootstrap(const std::string& workspaceId, const std::optional<std::string>& page,
                                     bool forProvider, std::stop_token stop) const {
  // Fetches a single page. Without a page token the query item is left out; following the token to
  // further pages is up to the caller.
  const Operations::bootstrap::Input input{.path = {workspaceId},
                                           .query = {.pageToken = page, .view = providerViewIf(forProvider)}};
  return retried([&] { return okRecord(client_->bootstrap(input, stop)); }, stop);
}

Schemas::ChangePage SyncAPI::changes(const std::string& workspaceId, const ChangePosition& from,
                                     std::stop_token stop) const {
  // Not const, because the next statement fills one of two query fields. The conditional yields
  // the field itself, so the assignment writes into it: kind cursor with value "c7" sets
  // query.cursor to "c7" and leaves pageToken untouched, and any other kind does the reverse.
  Operations::getChanges::Input input{.path = {workspaceId}};
  (from.kind == ChangePosition::Case::cursor ? input.query.cursor : input.query.pageToken) = from.value;
  return retried([&] { return okRecord(client_->getChanges(input, stop)); }, stop);
}

Schemas::ItemPage SyncAPI::children(const std::string& workspaceId, const std::string& itemId,
                                    const std::optional<std::string>& page, std::stop_token stop) const {
  // Unlike item and bootstrap, this read has no provider view to choose.
  const Operations::listChildren::Input input{.path = {workspaceId, itemId}, .query = {.pageToken = page}};
  return retried([&] { return okRecord(client_->listChildren(input, stop)); }, stop);
}

// ---- Item mutations -------------------------------------------------------------

Schemas::Item SyncAPI::createFolder(const std::string& workspaceId, const std::string& key,
                                    const Schemas::CreateFolder& body, std::stop_token stop) const {
  // The key is part of the input, so a second or third run repeats it. That matters when the first
  // run was carried out but its reply was lost, as after timedOut: with the same key the service
  // can recognise the repeat and need not create a second folder.
  const Operations::createFolder::Input input{.path = WorkspacePath{workspaceId}, .headers = keyed(key), .body = {body}};
  return retried([&] { return okRecord(client_->createFolder(input, stop)); }, stop);
}

Schemas::Item SyncAPI::editItem(const std::string& workspaceId, const std::string& itemId, const std::string& key,
                                const Schemas::Edit& body, std::stop_token stop) const {
  const Operations::editItem::Input input{.path = ItemPath{workspaceId, itemId}, .headers = keyed(key), .body = {body}};
  return retried([&] { return okRecord(client_->editItem(input, stop)); }, stop);
}

Schemas::Item SyncAPI::trashItem(const std::string& workspaceId, const std::string& itemId, const std::string& key,
                                 const Schemas::Delete& body, std::stop_token stop) const {
  // Takes a Delete body and returns the Item, whereas deleteItem takes a PermanentDelete body and
  // returns a Receipt. The two are not interchangeable.
  const Operations::trashItem::Input input{.path = ItemPath{workspaceId, itemId}, .headers = keyed(key), .body = {body}};
  return retried([&] { return okRecord(client_->trashItem(input, stop)); }, stop);
}

Schemas::Item SyncAPI::restoreItem(const std::string& workspaceId, const std::string& itemId, const std::string& key,
                                   const Schemas::Edit& body, std::stop_token stop) const {
  // Uses the same Edit body type as editItem, so only the operation called tells the two apart;
  // the compiler would not notice a mix-up.
  const Operations::restoreItem::Input input{
      .path = ItemPath{workspaceId, itemId}, .headers = keyed(key), .body = {body}};
  return retried([&] { return okRecord(client_->restoreItem(input, stop)); }, stop);
}

Schemas::Receipt SyncAPI::deleteItem(const std::string& workspaceId, const std::string& itemId,
                                     const std::string& key, const Schemas::PermanentDelete& body,
                                     std::stop_token stop) const {
  const Operations::deleteItem::Input input{.path = ItemPath{workspaceId, itemId}, .headers = keyed(key), .body = {body}};
  return retried([&] { return okRecord(client_->deleteItem(input, stop)); }, stop);
}

Schemas::ShareLinkResult SyncAPI::manageShareLink(const std::string& workspaceId, const std::string& itemId,
                                                  const std::string& key, const Schemas::ShareLinkEdit& body,
                                                  std::stop_token stop) const {
  // A single operation serves all share link changes; the ShareLinkEdit body says which one is
  // wanted.
  const Operations::manageShareLink::Input input{
      .path = ItemPath{workspaceId, itemId}, .headers = keyed(key), .body = {body}};
  return retried([&] { return okRecord(client_->manageShareLink(input, stop)); }, stop);
}

// ---- Uploads and downloads ------------------------------------------------------

Schemas::Upload SyncAPI::initiateUpload(const std::string& workspaceId, const std::string& key,
                                        const Schemas::UploadRequest& body, std::stop_token stop) const {
  // Addressed by workspace only, as the upload has no id yet. The later upload calls need an
  // uploadId in their path.
  const Operations::initiateUpload::Input input{
      .path = WorkspacePath{workspaceId}, .headers = keyed(key), .body = {body}};
  return retried([&] { return okRecord(client_->initiateUpload(input, stop)); }, stop);
}

Schemas::Upload SyncAPI::resumeUpload(const std::string& workspaceId, const std::string& uploadId,
                                      std::stop_token stop) const {
  // Sends neither a key nor a body: the upload id alone names the target, also when a run is
  // repeated.
  const Operations::resumeUpload::Input input{.path = UploadPath{workspaceId, uploadId}};
  return retried([&] { return okRecord(client_->resumeUpload(input, stop)); }, stop);
}

Schemas::AbortReceipt SyncAPI::abortUpload(const std::string& workspaceId, const std::string& uploadId,
                                           std::stop_token stop) const {
  // Has no idempotency key but is still retried, so after a lost reply the service may get the
  // same abort up to three times.
  const Operations::abortUpload::Input input{.path = UploadPath{workspaceId, uploadId}};
  return retried([&] { return okRecord(client_->abortUpload(input, stop)); }, stop);
}

Schemas::PartURL SyncAPI::uploadPartURL(const std::string& workspaceId, const std::string& uploadId,
                                        std::int64_t partNumber, std::stop_token stop) const {
  // Each call asks for the URL of one part. The part number is passed on as given and becomes part
  // of the path.
  const Operations::getUploadPartURL::Input input{.path = {workspaceId, uploadId, partNumber}};
  return retried([&] { return okRecord(client_->getUploadPartURL(input, stop)); }, stop);
}

Schemas::Item SyncAPI::finalizeUpload(const std::string& workspaceId, const std::string& uploadId,
                                      const std::string& key, std::stop_token stop) const {
  // Carries a key but no body, unlike the other keyed calls. A repeat after a lost reply thus
  // names the same upload with the same key.
  const Operations::finalizeUpload::Input input{.path = UploadPath{workspaceId, uploadId}, .headers = keyed(key)};
  return retried([&] { return okRecord(client_->finalizeUpload(input, stop)); }, stop);
}

Schemas::Download SyncAPI::download(const std::string& workspaceId, const std::string& itemId,
                                    const std::string& versionId, bool forProvider, std::stop_token stop) const {
  // Three strings in a row, matched by position: workspace, item, version. The provider view is
  // optional, as in item.
  const Operations::getDownload::Input input{.path = {workspaceId, itemId, versionId},
                                             .query = {.view = providerViewIf(forProvider)}};
  return retried([&] { return okRecord(client_->getDownload(input, stop)); }, stop);
}

}  // namespace vantrel
