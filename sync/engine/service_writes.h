// The request steps of the service's write and transfer operations.
//
// Each step builds its operation's input from the values the engine prepared
// (path values unchanged, the caller's Idempotency-Key where the operation
// has one, the default Accept header, the row's query items, the body), sends
// it with the typed client and returns the 200 record. A reply other than 200
// never gets that far: the client's authorization step has turned it into a
// SyncError, thrown inside the runtime's http::ClientError (withRetry, which
// every caller wraps around a step, unwraps it); any other output throws the
// runtime's unexpected-status error naming "ok". The steps retry nothing, log
// nothing and store nothing.
//
// Path values travel as single percent-encoded path segments, so an id holding
// "/", "?" or "%" never changes the resource a request addresses.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "sync/client/client.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_mutations.h"
#include "sync/foundation/schemas_share_links.h"
#include "sync/foundation/schemas_transfers.h"

namespace vantrel::writes {

namespace Schemas = Components::Schemas;

// POST /workspaces/{workspace}/folders under `key`.
Schemas::Item createFolder(const Client& client, const std::string& workspace, const std::string& key,
                           const Schemas::CreateFolder& body, std::stop_token stop);

// PATCH /workspaces/{workspace}/items/{item} under `key`.
Schemas::Item editItem(const Client& client, const std::string& workspace, const std::string& item,
                       const std::string& key, const Schemas::Edit& body, std::stop_token stop);

// POST /workspaces/{workspace}/items/{item}/trash under `key`.
Schemas::Item trashItem(const Client& client, const std::string& workspace, const std::string& item,
                        const std::string& key, const Schemas::Delete& body, std::stop_token stop);

// POST /workspaces/{workspace}/items/{item}/restore under `key`.
Schemas::Item restoreItem(const Client& client, const std::string& workspace, const std::string& item,
                          const std::string& key, const Schemas::Edit& body, std::stop_token stop);

// POST /workspaces/{workspace}/items/{item}/delete under `key`, with a
// PermanentDelete of the same base versions and never a "recursive" member.
Schemas::Receipt deleteItem(const Client& client, const std::string& workspace, const std::string& item,
                            const std::string& key, const Schemas::Delete& body, std::stop_token stop);

// POST /workspaces/{workspace}/uploads under `key`.
Schemas::Upload initiateUpload(const Client& client, const std::string& workspace, const std::string& key,
                               const Schemas::UploadRequest& body, std::stop_token stop);

// GET /workspaces/{workspace}/uploads/{upload}; never asks for "include".
Schemas::Upload resumeUpload(const Client& client, const std::string& workspace, const std::string& upload,
                             std::stop_token stop);

// GET /workspaces/{workspace}/uploads/{upload}/parts/{partNumber}.
Schemas::PartURL getUploadPartURL(const Client& client, const std::string& workspace, const std::string& upload,
                                  std::int64_t partNumber, std::stop_token stop);

// POST /workspaces/{workspace}/uploads/{upload}/finalize under `key`, no body.
Schemas::Item finalizeUpload(const Client& client, const std::string& workspace, const std::string& upload,
                             const std::string& key, std::stop_token stop);

// GET /workspaces/{workspace}/items/{item}/versions/{version}/download, with
// "view=provider" only for `forProvider`; never "disposition".
Schemas::Download getDownload(const Client& client, const std::string& workspace, const std::string& item,
                              const std::string& version, bool forProvider, std::stop_token stop);

// POST /workspaces/{workspace}/items/{item}/share-link under `key`.
Schemas::ShareLinkResult manageShareLink(const Client& client, const std::string& workspace,
                                         const std::string& item, const std::string& key,
                                         const Schemas::ShareLinkEdit& body, std::stop_token stop);

}  // namespace vantrel::writes
