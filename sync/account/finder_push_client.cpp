/*
 * Turns a registration or removal into one PUT or DELETE. Both public calls end in send, which
 * takes the process lock, settles the installation id, fills the body, obtains the bearer token
 * and hands the request to the transport. That order matters: a removal without an installation
 * id, or a registration of an unlisted domain, returns before a token is asked for. The
 * constructor fixes the mount session and legacy workspace once, so what changes between calls is
 * the installation file, read and written under the lock.
 */
#include "sync/account/finder_push_client.h"

#include <stdexcept>
#include <tuple>
#include <utility>

#include "platform/fileprovider/item_identifier.h"
#include "sync/account/tokens.h"
#include "sync/client/curl_transport.h"
#include "platform/base/atomic_file.h"
#include "sync/foundation/process_lock.h"
#include "sync/foundation/schemas_push.h"
#include "sync/foundation/stored_json.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using ServiceCode = SyncError::ServiceCode;

// Goes behind the API server's own path: with a server address ending in /v1 the target is
// /v1/file-provider/push-registrations.
constexpr const char* kPath = "/file-provider/push-registrations";

using Registration = Components::Schemas::PushRegistration;

// Judges by the status alone and ignores the reply's body, so an unfollowed 302 and a 500 both
// become temporary_failure.
void requireNoContent(const http::Response& response) {
  const int status = response.status;
  if (status == 0) throw SyncError::invalidResponse("Invalid Finder push registration response.");
  if (status == 204) return;
  const ServiceCode code = status == 401   ? ServiceCode::invalid_token
                           : status == 403 ? ServiceCode::forbidden
                                           : ServiceCode::temporary_failure;
  throw SyncError::api(status, code, "Finder push registration returned HTTP " + std::to_string(status) + ".");
}

}  // namespace

FinderPushClient::FinderPushClient(Settings settings, std::string domain, const std::optional<AccountMount>& account,
                                   const std::optional<Mount>& legacy, std::shared_ptr<fp::Manager> manager,
                                   const AccountServices& services)
    : settings_(std::move(settings)),
      domain_(std::move(domain)),
      singleWorkspace_(!account),
      manager_(std::move(manager)),
      services_(services) {
  // Tests the member, because the parameter has already been moved from.
  if (!manager_) throw std::invalid_argument("FinderPushClient needs a File Provider manager");
  if (account) mountSession_ = account->sessionID();
  // An adopted workspace wins over `legacy`, which still counts when the account adopted none.
  if (account && account->legacyWorkspaceID()) {
    legacyWorkspaceID_ = account->legacyWorkspaceID();
  } else if (legacy) {
    legacyWorkspaceID_ = legacy->workspace.id;
  }
}

void FinderPushClient::registerToken(const std::string& token, const std::string& environment,
                                     const Authorization& authorization, std::stop_token stop) const {
  send(Action::registration, token, environment, authorization, std::move(stop));
}

void FinderPushClient::unregister(const std::optional<std::string>& token, const Authorization& authorization,
                                  std::stop_token stop) const {
  send(Action::removal, token, std::nullopt, authorization, std::move(stop));
}

void FinderPushClient::send(Action action, const std::optional<std::string>& token,
                            const std::optional<std::string>& environment, const Authorization& authorization,
                            std::stop_token stop) const {
  // Held until the reply is judged, so a second caller waits for the whole request, token
  // included.
  const ProcessLock lock(settings_.directory() / kLockFile, *services_.clock);
  lock.withLock(
      [&] {
        const std::optional<Uuid> installationID = installation(action);
        if (!installationID) return;
        Registration body{.installation = *installationID,
                          .mountSession = mountSession_.value_or(*installationID),
                          .domain = domain_,
                          .token = token};
        if (action == Action::registration) {
          // Runs after the installation id is settled, so an unlisted domain can still leave a new
          // installation file. Removals skip this check, which lets them clean up after a domain
          // is gone.
          if (!domainIsRegistered(stop)) return;
          body.environment = environment;
          body.topic = settings_.finderPushTopic();
          body.workingSet = fp::ItemIdentifier::workingSet().rawValue();
          body.legacyWorkspaceId = legacyWorkspaceID_;
          if (singleWorkspace_) body.workspaceId = legacyWorkspaceID_;
        }
        http::Request request{action == Action::registration ? http::Method::PUT : http::Method::DELETE, kPath,
                              {{"Content-Type", "application/json"}}};
        request.headers.set("Authorization", "Bearer " + authorization(stop));
        const http::Body encoded = http::makeBody(dumpSecretJSON(json::encode(body)));
        const http::CurlTransport transport(services_.pushSession);
        requireNoContent(transport.send(request, encoded, settings_.server().text(), "pushRegistration", stop).response);
      },
      stop);
}

std::optional<Uuid> FinderPushClient::installation(Action action) const {
  const std::filesystem::path file = settings_.directory() / kInstallationFile;
  if (const std::optional<std::string> stored = readFileIfExists(file)) return json::decode<Uuid>(*stored);
  if (action == Action::removal) return std::nullopt;
  // Stored before it is used: if the write throws, no request goes out under an id that would be
  // forgotten.
  const Uuid made = Uuid::random();
  replaceFileAtomically(file, json::encodeText(made));
  return made;
}

bool FinderPushClient::domainIsRegistered(std::stop_token stop) const {
  for (const fp::Domain& registered : manager_->domains(std::move(stop))) {
    if (registered.identifier == domain_) return true;
  }
  return false;
}

}  // namespace vantrel
