// FinderPushClient: registers a File Provider domain's push token at the
// service (PUT) and removes the registration (DELETE), so that the service
// can wake the domain instead of its poll.
//
// Both requests go to "<API server>/file-provider/push-registrations" with a
// bearer token and a JSON body, on the services' push session (5 s without
// traffic, 8 s in all, no redirects, no cookies); they carry no
// Idempotency-Key and are not retried here (the extension's registrar retries
// a failed registration itself). Only 204 is success.
//
// The body names this installation by a UUID kept in "finder-push-installation"
// in the configuration folder (a JSON string), made by the installation's
// first registration and shared by both programs; the domain; the account
// record's sessionID (the installation id for a legacy single-workspace
// domain); and, for a registration, the push environment, topic and working
// set. Every registration and removal of both programs runs under the lock
// file "finder-push.lock" in the configuration folder, so they never
// interleave and the installation file is made once.
//
// A plain value; any number of threads may use one at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/base/uuid.h"
#include "platform/fileprovider/manager.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_services.h"
#include "sync/account/mount.h"
#include "sync/foundation/settings.h"

namespace vantrel {

class FinderPushClient {
 public:
  static constexpr const char* kInstallationFile = "finder-push-installation";
  static constexpr const char* kLockFile = "finder-push.lock";

  // Yields the access token of the signed-in session.
  using Authorization = std::function<std::string(std::stop_token stop)>;

  // The client of domain `domain`: with an account record, its sessionID is
  // the mount session and its adopted workspace (if any) the legacy
  // workspace; without one, the domain is a legacy single-workspace location
  // and the legacy workspace is `legacy`'s (if given). `manager` lists the
  // domains the program registered and must not be null.
  FinderPushClient(Settings settings, std::string domain, const std::optional<AccountMount>& account,
                   const std::optional<Mount>& legacy, std::shared_ptr<fp::Manager> manager,
                   const AccountServices& services = AccountServices::standard());

  const Settings& settings() const noexcept { return settings_; }
  const std::string& domain() const noexcept { return domain_; }
  const std::optional<Uuid>& mountSession() const noexcept { return mountSession_; }
  const std::optional<std::string>& legacyWorkspaceID() const noexcept { return legacyWorkspaceID_; }
  bool singleWorkspace() const noexcept { return singleWorkspace_; }

  // Registers push token `token` (hexadecimal text) for `environment`
  // ("development" or "production"). Makes the installation id first if
  // there is none. Sends nothing, successfully, when the manager does not
  // list the domain. Throws the installation file's read or DecodingError
  // and write error, the manager's error, the authorization's error, the
  // transport's URLError, SyncError::invalidResponse "Invalid Finder push
  // registration response." for an answer without status, and for any status
  // but 204 SyncError::api(status, invalid_token for 401, forbidden for 403,
  // temporary_failure otherwise, "Finder push registration returned HTTP
  // <status>."). A requested stop throws CancellationError.
  void registerToken(const std::string& token, const std::string& environment, const Authorization& authorization,
                     std::stop_token stop) const;

  // Removes the registration of this installation and domain (only the one
  // of `token` when given). Sends nothing, successfully, before the
  // installation's first registration. Throws as registerToken does.
  void unregister(const std::optional<std::string>& token, const Authorization& authorization,
                  std::stop_token stop) const;

 private:
  enum class Action { registration, removal };

  void send(Action action, const std::optional<std::string>& token, const std::optional<std::string>& environment,
            const Authorization& authorization, std::stop_token stop) const;
  // The installation id; made and stored for a registration when missing,
  // none for a removal.
  std::optional<Uuid> installation(Action action) const;
  bool domainIsRegistered(std::stop_token stop) const;

  Settings settings_;
  std::string domain_;
  std::optional<Uuid> mountSession_;
  std::optional<std::string> legacyWorkspaceID_;
  bool singleWorkspace_;
  std::shared_ptr<fp::Manager> manager_;
  AccountServices services_;
};

}  // namespace vantrel
