/*
 * Turns each call into one request through the typed client and hands back the decoded record of
 * its reply. Every function follows the same path: it fills the operation's path, headers and body
 * from its arguments, sends them with the caller's stop token and passes the output to okRecord.
 * Writes take their idempotency key from the caller through keyed, while the reads send none. No
 * state is kept between calls, so an upload's id and part numbers have to be passed in again each
 * time.
 */
#include "sync/engine/service_writes.h"

#include <optional>

namespace vantrel::writes {

namespace {

using Operations::IdempotentHeaders;
using Operations::ItemPath;
using Operations::UploadPath;
using Operations::WorkspacePath;

// The record of an operation's `ok` output (the runtime's unexpected-status
// error for any other output).
template <class Output>
auto okRecord(const Output& output) {
  // The plain auto return type makes this a copy, so the record outlives the temporary output it
  // is taken from.
  return output.ok().body.json;
}

// The key goes out exactly as given. A caller that repeats a step must pass the same key again,
// since none is made here.
IdempotentHeaders keyed(const std::string& key) { return IdempotentHeaders{.Idempotency_hyphen_Key = key}; }

}  // namespace

Schemas::Item createFolder(const Client& client, const std::string& workspace, const std::string& key,
                           const Schemas::CreateFolder& body, std::stop_token stop) {
  return okRecord(client.createFolder({.path = WorkspacePath{workspace}, .headers = keyed(key), .body = {body}}, stop));
}

Schemas::Item editItem(const Client& client, const std::string& workspace, const std::string& item,
                       const std::string& key, const Schemas::Edit& body, std::stop_token stop) {
  // The path is filled by position and both values are strings, so swapping them would still
  // compile and address the wrong resource.
  return okRecord(client.editItem({.path = ItemPath{workspace, item}, .headers = keyed(key), .body = {body}}, stop));
}

Schemas::Item trashItem(const Client& client, const std::string& workspace, const std::string& item,
                        const std::string& key, const Schemas::Delete& body, std::stop_token stop) {
  return okRecord(client.trashItem({.path = ItemPath{workspace, item}, .headers = keyed(key), .body = {body}}, stop));
}

Schemas::Item restoreItem(const Client& client, const std::string& workspace, const std::string& item,
                          const std::string& key, const Schemas::Edit& body, std::stop_token stop) {
  return okRecord(
      client.restoreItem({.path = ItemPath{workspace, item}, .headers = keyed(key), .body = {body}}, stop));
}

Schemas::Receipt deleteItem(const Client& client, const std::string& workspace, const std::string& item,
                            const std::string& key, const Schemas::Delete& body, std::stop_token stop) {
  // The operation takes its own body type, so the two base versions are copied over by hand. A
  // member added to Delete later is not sent until it is copied here too.
  const Schemas::PermanentDelete permanent{.baseMetadataVersion = body.baseMetadataVersion,
                                           .baseContentVersionId = body.baseContentVersionId};
  return okRecord(
      client.deleteItem({.path = ItemPath{workspace, item}, .headers = keyed(key), .body = {permanent}}, stop));
}

Schemas::Upload initiateUpload(const Client& client, const std::string& workspace, const std::string& key,
                               const Schemas::UploadRequest& body, std::stop_token stop) {
  return okRecord(
      client.initiateUpload({.path = WorkspacePath{workspace}, .headers = keyed(key), .body = {body}}, stop));
}

Schemas::Upload resumeUpload(const Client& client, const std::string& workspace, const std::string& upload,
                             std::stop_token stop) {
  return okRecord(client.resumeUpload({.path = UploadPath{workspace, upload}}, stop));
}

Schemas::PartURL getUploadPartURL(const Client& client, const std::string& workspace, const std::string& upload,
                                  std::int64_t partNumber, std::stop_token stop) {
  // Positional again: workspace, upload, then part number. Part numbers start at 1, as the layout
  // of parts counts them.
  return okRecord(client.getUploadPartURL({.path = {workspace, upload, partNumber}}, stop));
}

Schemas::Item finalizeUpload(const Client& client, const std::string& workspace, const std::string& upload,
                             const std::string& key, std::stop_token stop) {
  // With no body, the upload is named by the path and the attempt by the key alone.
  return okRecord(client.finalizeUpload({.path = UploadPath{workspace, upload}, .headers = keyed(key)}, stop));
}

Schemas::Download getDownload(const Client& client, const std::string& workspace, const std::string& item,
                              const std::string& version, bool forProvider, std::stop_token stop) {
  Operations::getDownload::Query query;
  // Left unset, the view adds nothing to the URL, so a plain download goes out without a query
  // string.
  if (forProvider) query.view = Operations::ProviderViewPayload::provider;
  return okRecord(client.getDownload({.path = {workspace, item, version}, .query = query}, stop));
}

Schemas::ShareLinkResult manageShareLink(const Client& client, const std::string& workspace,
                                         const std::string& item, const std::string& key,
                                         const Schemas::ShareLinkEdit& body, std::stop_token stop) {
  return okRecord(
      client.manageShareLink({.path = ItemPath{workspace, item}, .headers = keyed(key), .body = {body}}, stop));
}

}  // namespace vantrel::writes
