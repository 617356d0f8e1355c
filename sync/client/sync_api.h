// SyncAPI: the handle on the service API that the rest of the system holds.
//
// One value stands for one server and one token source. It owns the typed
// client of the 18 operations, configured with the one middleware
// APIAuthorization over the token source and a transport over the
// process-wide API session. Six reads have methods here; each runs its one
// attempt through withRetry (so up to three sends) and returns the 200 record.
// The other operations are sent through client() directly.
//
// A method throws what withRetry throws, never http::ClientError: the
// SyncError of APIAuthorization, the token source's own error, URL errors,
// decoding errors of a 200 body, CancellationError.
//
// Immutable; copies are cheap and share the transport and the token source.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/url.h"
#include "sync/client/api_authorization.h"
#include "sync/client/client.h"
#include "sync/client/retry.h"

namespace vantrel {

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

  // The typed client, for the operations without a method here.
  const Client& client() const noexcept { return client_; }

  // Runs `attempt` (one send of an operation without a method here) through
  // withRetry, waiting between attempts on this client's retry clock.
  template <class Attempt>
  auto withRetry(Attempt&& attempt, std::stop_token stop) const -> std::invoke_result_t<Attempt&> {
    return vantrel::withRetry(*retryClock_, std::forward<Attempt>(attempt), std::move(stop));
  }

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

 private:
  Client client_;
  Clock* retryClock_;  // not owned; Clock::system() unless a test gives its own
};

}  // namespace vantrel
