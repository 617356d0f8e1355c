// SyncAPI: the one facade of the service API that the rest of the system
// holds.
//
// One value stands for one server and one token source. Inside, it keeps the
// typed client of the service's operations, configured with the one
// middleware APIAuthorization over the token source and a transport over the
// process-wide API session; nothing outside this class sees that client or
// an operation's input shape. Every operation has a method here that builds
// the operation's input from plain values and service records, runs its one
// attempt through withRetry (so up to three sends, waiting on this value's
// retry clock) and returns the 200 record.
//
// Path values (workspace, item, upload and version ids) travel as single
// percent-encoded path segments, so an id holding "/", "?" or "%" never
// changes the resource a request addresses; an empty value, "." and ".." are
// refused with URLError badURL before anything is sent.
//
// A method throws what withRetry throws, never http::ClientError: the
// SyncError of APIAuthorization (every reply but 200 becomes one), the token
// source's own error, URL errors, decoding errors of a 200 body,
// CancellationError. Nothing is logged or stored here.
//
// Immutable; copies are cheap and share the typed client, the transport and
// the token source. Any number of threads may call one value at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/url.h"
#include "sync/client/api_authorization.h"
#include "sync/client/transport.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_listing.h"
#include "sync/foundation/schemas_mutations.h"
#include "sync/foundation/schemas_share_links.h"
#include "sync/foundation/schemas_transfers.h"

namespace vantrel {

class Client;

class SyncAPI {
 public:
  // Where a read of the change feed starts: a feed cursor (query item
  // "cursor") or the page token of a read in progress ("pageToken").
  struct ChangePosition {
    enum class Case { cursor, page };
    Case kind;
    std::string value;

    static ChangePosition cursor(std::string value) { return {Case::cursor, std::move(value)}; }
    static ChangePosition page(std::string value) { return {Case::page, std::move(value)}; }
    friend bool operator==(const ChangePosition&, const ChangePosition&) = default;
  };

  // A client of `server` (kept unchanged; its path is "/v1") over the
  // process-wide API session (made now if it does not exist yet). Sends
  // nothing. Throws std::invalid_argument when `token` is empty.
  SyncAPI(const Url& server, TokenSource token);
  // The same over `transport`, waiting between retries on `retryClock`,
  // which must outlive every copy (tests: a loopback session, a ManualClock).
  SyncAPI(const Url& server, TokenSource token, std::shared_ptr<const http::Transport> transport,
          Clock& retryClock = Clock::system());

  // The transport every request of this value leaves through (shared by
  // copies); for inspection only.
  const http::Transport& transport() const noexcept { return *transport_; }

  // ---- Reads ----------------------------------------------------------------

  // getIdentity: GET /me.
  Components::Schemas::Identity identity(std::stop_token stop) const;
  // getWorkspaceCatalog: GET /me/workspaces with "Vantrel-Catalog-View:
  // provider" and no "view" query item.
  Components::Schemas::WorkspaceCatalog workspaceCatalog(std::stop_token stop) const;
  // getItem: "view=provider" only when `forProvider`.
  Components::Schemas::Item item(const std::string& workspaceId, const std::string& itemId,
                                 bool forProvider, std::stop_token stop) const;
  // bootstrap: "pageToken" when `page` is given, then "view=provider" when
  // `forProvider`.
  Components::Schemas::ItemPage bootstrap(const std::string& workspaceId,
                                          const std::optional<std::string>& page, bool forProvider,
                                          std::stop_token stop) const;
  // getChanges: exactly one of "cursor" and "pageToken".
  Components::Schemas::ChangePage changes(const std::string& workspaceId, const ChangePosition& from,
                                          std::stop_token stop) const;
  // listChildren: "pageToken" when `page` is given.
  Components::Schemas::ItemPage children(const std::string& workspaceId, const std::string& itemId,
                                         const std::optional<std::string>& page,
                                         std::stop_token stop) const;

  // ---- Item mutations ---------------------------------------------------------
  // Each carries `key` as "Idempotency-Key", unchanged, on every send of the
  // call: the retries of one call repeat the same request.

  // createFolder: POST /workspaces/{workspace}/folders.
  Components::Schemas::Item createFolder(const std::string& workspaceId, const std::string& key,
                                         const Components::Schemas::CreateFolder& body,
                                         std::stop_token stop) const;
  // editItem: PATCH /workspaces/{workspace}/items/{item}.
  Components::Schemas::Item editItem(const std::string& workspaceId, const std::string& itemId,
                                     const std::string& key, const Components::Schemas::Edit& body,
                                     std::stop_token stop) const;
  // trashItem: POST /workspaces/{workspace}/items/{item}/trash.
  Components::Schemas::Item trashItem(const std::string& workspaceId, const std::string& itemId,
                                      const std::string& key, const Components::Schemas::Delete& body,
                                      std::stop_token stop) const;
  // restoreItem: POST /workspaces/{workspace}/items/{item}/restore.
  Components::Schemas::Item restoreItem(const std::string& workspaceId, const std::string& itemId,
                                        const std::string& key, const Components::Schemas::Edit& body,
                                        std::stop_token stop) const;
  // deleteItem: POST /workspaces/{workspace}/items/{item}/delete.
  Components::Schemas::Receipt deleteItem(const std::string& workspaceId, const std::string& itemId,
                                          const std::string& key,
                                          const Components::Schemas::PermanentDelete& body,
                                          std::stop_token stop) const;
  // manageShareLink: POST /workspaces/{workspace}/items/{item}/share-link.
  Components::Schemas::ShareLinkResult manageShareLink(const std::string& workspaceId, const std::string& itemId,
                                                       const std::string& key,
                                                       const Components::Schemas::ShareLinkEdit& body,
                                                       std::stop_token stop) const;

  // ---- Uploads and downloads --------------------------------------------------

  // initiateUpload: POST /workspaces/{workspace}/uploads under `key`.
  Components::Schemas::Upload initiateUpload(const std::string& workspaceId, const std::string& key,
                                             const Components::Schemas::UploadRequest& body,
                                             std::stop_token stop) const;
  // resumeUpload: GET /workspaces/{workspace}/uploads/{upload}; never asks
  // for "include".
  Components::Schemas::Upload resumeUpload(const std::string& workspaceId, const std::string& uploadId,
                                           std::stop_token stop) const;
  // abortUpload: POST /workspaces/{workspace}/uploads/{upload}/abort, no body.
  Components::Schemas::AbortReceipt abortUpload(const std::string& workspaceId, const std::string& uploadId,
                                                std::stop_token stop) const;
  // getUploadPartURL: GET /workspaces/{workspace}/uploads/{upload}/parts/{n},
  // `partNumber` in decimal.
  Components::Schemas::PartURL uploadPartURL(const std::string& workspaceId, const std::string& uploadId,
                                             std::int64_t partNumber, std::stop_token stop) const;
  // finalizeUpload: POST /workspaces/{workspace}/uploads/{upload}/finalize
  // under `key`, no body.
  Components::Schemas::Item finalizeUpload(const std::string& workspaceId, const std::string& uploadId,
                                           const std::string& key, std::stop_token stop) const;
  // getDownload: GET /workspaces/{workspace}/items/{item}/versions/{version}/
  // download, with "view=provider" only when `forProvider`; never
  // "disposition".
  Components::Schemas::Download download(const std::string& workspaceId, const std::string& itemId,
                                         const std::string& versionId, bool forProvider,
                                         std::stop_token stop) const;

 private:
  // Runs `attempt` (one send) through withRetry on this value's retry clock.
  template <class Attempt>
  auto retried(Attempt&& attempt, std::stop_token stop) const;

  std::shared_ptr<const http::Transport> transport_;  // never null; also held by client_
  std::shared_ptr<const Client> client_;              // never null; the typed client of every operation
  Clock* retryClock_;  // not owned; Clock::system() unless a test gives its own
};

}  // namespace vantrel
