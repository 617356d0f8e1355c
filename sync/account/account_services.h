// AccountServices: what the account layer reaches outside the process: the
// keychain, the sign-in service, the HTTP sessions it sends on, and the clocks
// it waits and reads the time on.
//
// Programs use standard(): the user's Secret Service, the sign-in service's
// own host, TLS trusted by the system only. Tests build their own with
// make(), to trust a test certificate authority, route host names to a
// loopback server and keep the keychain in memory; the policy of every HTTP
// session (no redirects, no cookies, TLS verified) is the same in both.
//
// A plain value; the sessions and the keychain it points to are thread-safe
// and shared by its copies.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "platform/keychain/keychain_store.h"
#include "sync/client/curl_session.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// The sign-in service's API host, which the token endpoint lies on.
inline constexpr const char* kSignInServiceHost = "api.workos.com";

struct AccountServices {
  // Time limits of the sign-in service's session.
  static constexpr std::chrono::milliseconds kSignInRequestTimeout{5'000};
  static constexpr std::chrono::milliseconds kSignInResourceTimeout{6'000};
  // Time limits of the push registration session.
  static constexpr std::chrono::milliseconds kPushRequestTimeout{5'000};
  static constexpr std::chrono::milliseconds kPushResourceTimeout{8'000};

  // Where the sign-in tokens are kept.
  std::shared_ptr<keychain::KeychainStore> keychain;
  // "https://" + the sign-in service's API host; the token endpoint's path is
  // appended to it.
  std::string signInServiceURL;
  // The sessions made once and shared by every request of their kind.
  std::shared_ptr<const http::CurlSession> signInSession;
  std::shared_ptr<const http::CurlSession> pushSession;
  std::shared_ptr<const http::CurlSession> apiSession;
  // Trust and routing (certificate authorities, loopback routes) that every
  // session made for a single call starts from; empty for programs.
  http::CurlSession::Options network;
  // Paces lock-file polls and retry waits. Never null.
  Clock* clock = &Clock::system();
  // The current time, against which token expiry is judged.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // The services of a program: made on first use, once per process, and kept.
  static const AccountServices& standard();

  // Makes the process's standard services (and every process-wide session,
  // http::setProcessNetwork) follow `routing`: its sign-in service URL, its
  // extra authorities and its loopback routes. A program calls it at start
  // with its bundle's routing, before the first standard(); once standard()
  // was made, a call changes nothing of it. Thread-safe.
  static void configureStandard(const ServiceRouting& routing);
  // The same with the routing keys of `bundle`; keys it refuses configure
  // nothing (Settings of that bundle refuses them too, and says why).
  static void configureStandard(const bundle::Bundle& bundle);

  // Services with `keychain` and sessions made from `network` (whose time
  // limits are replaced by each session's own). `signInServiceURL` defaults
  // to the sign-in service's host.
  static AccountServices make(std::shared_ptr<keychain::KeychainStore> keychain, http::CurlSession::Options network,
                              std::string signInServiceURL = std::string("https://") + kSignInServiceHost,
                              Clock& clock = Clock::system());

  // `network` with the given time limits, for a session of one call.
  http::CurlSession::Options sessionOptions(std::chrono::milliseconds requestTimeout,
                                            std::chrono::milliseconds resourceTimeout) const;
};

}  // namespace vantrel
