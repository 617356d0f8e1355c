/*
 * Assembles the keychain, HTTP sessions and clock that account code works with. make() builds a
 * set from explicit parts; standard() builds one set for the process on first use.
 * configureStandard leaves its routing in two places, the process network and a mutex-guarded URL,
 * and standard() reads both just once, so configuration has to come first.
 */
#include "sync/account/account_services.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/keychain/secret_service_keychain.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

// Reads services.network through sessionOptions, so the network must be assigned before this is
// called.
std::shared_ptr<const http::CurlSession> sessionWith(const AccountServices& services,
                                                     std::chrono::milliseconds requestTimeout,
                                                     std::chrono::milliseconds resourceTimeout) {
  return std::make_shared<const http::CurlSession>(services.sessionOptions(requestTimeout, resourceTimeout));
}

// A local static is created on first use, so it is ready even for callers that run during static
// initialization.
std::mutex& standardSignInMutex() {
  static std::mutex mutex;
  return mutex;
}

// The sign-in service of the standard services; empty: its own host.
std::string& standardSignInServiceURL() {
  static std::string url;
  return url;
}

}  // namespace

void AccountServices::configureStandard(const ServiceRouting& routing) {
  http::CurlSession::Options network;
  network.extraCertificateAuthorities = routing.trustedAuthorities;
  for (const auto& [host, port] : routing.loopbackRoutes) network.loopbackRoutes.push_back({host, port});
  http::setProcessNetwork(std::move(network));
  std::lock_guard lock(standardSignInMutex());
  // Routing without a URL clears one set earlier, which brings back the default host.
  standardSignInServiceURL() = routing.signInServiceURL ? routing.signInServiceURL->text() : "";
}

void AccountServices::configureStandard(const bundle::Bundle& bundle) {
  // Declared outside the try block so that only errors of reading the routing are swallowed, not
  // those of applying it.
  std::optional<ServiceRouting> routing;
  try {
    routing = Settings::readServiceRouting(bundle);
  } catch (const SyncError&) {
    return;
  }
  configureStandard(*routing);
}

const AccountServices& AccountServices::standard() {
  // Made once, also under concurrent first use, and never destroyed: threads
  // may still use the sessions and the keychain while the process exits.
  static const auto* const services = new AccountServices([] {
    std::string signInServiceURL = std::string("https://") + kSignInServiceHost;
    {
      // Held just for the copy, so the sessions and the keychain are made without the lock.
      std::lock_guard lock(standardSignInMutex());
      if (!standardSignInServiceURL().empty()) signInServiceURL = standardSignInServiceURL();
    }
    AccountServices made = make(std::make_shared<keychain::SecretServiceKeychain>(), http::processNetwork(),
                                std::move(signInServiceURL));
    // Replaces the session make() created, so that account requests share the process-wide API
    // session.
    made.apiSession = http::apiSession();
    return made;
  }());
  return *services;
}

AccountServices AccountServices::make(std::shared_ptr<keychain::KeychainStore> keychain,
                                      http::CurlSession::Options network, std::string signInServiceURL,
                                      Clock& clock) {
  AccountServices services;
  services.keychain = std::move(keychain);
  services.signInServiceURL = std::move(signInServiceURL);
  services.network = std::move(network);
  // Kept as a pointer: the clock must outlive these services and their copies.
  services.clock = &clock;
  // The sessions come after the network assignment; made earlier, they would lack its authorities
  // and routes.
  services.signInSession = sessionWith(services, kSignInRequestTimeout, kSignInResourceTimeout);
  services.pushSession = sessionWith(services, kPushRequestTimeout, kPushResourceTimeout);
  // The API session has no limits of its own here and takes those of default options.
  const http::CurlSession::Options apiDefaults;
  services.apiSession = sessionWith(services, apiDefaults.requestTimeout, apiDefaults.resourceTimeout);
  return services;
}

http::CurlSession::Options AccountServices::sessionOptions(std::chrono::milliseconds requestTimeout,
                                                           std::chrono::milliseconds resourceTimeout) const {
  // Works on a copy, so `network` keeps its own time limits while the caller's replace them in the
  // result.
  http::CurlSession::Options options = network;
  options.requestTimeout = requestTimeout;
  options.resourceTimeout = resourceTimeout;
  return options;
}

}  // namespace vantrel
