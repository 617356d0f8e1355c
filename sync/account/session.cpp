/*
 * Carries out the reads, renewals, replacements and deletions of the stored sign-in while lock_ is
 * held. token() narrows tokens(), which picks the rule that applies and leaves the network call
 * and the store to renewed(). signOutPending(), account() and exchange() take no lock; the last
 * two only talk to a service, and their caller passes the result on to install().
 */
#include "sync/account/session.h"

#include <utility>

#include "sync/account/shared_files.h"
#include "sync/client/curl_transport.h"
#include "sync/client/sync_api.h"
#include "platform/base/atomic_file.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

// services.clock is dereferenced and must not be null. The initialisers read the parameters, not
// the members, so they do not depend on the order of declaration.
Session::Session(const Settings& settings, const AccountServices& services)
    : settings_(settings),
      services_(services),
      keychain_(Keychain::of(settings, services.keychain)),
      lock_(settings.directory() / kLockFile, *services.clock),
      workOS_(settings.clientID(), services) {}

bool Session::signOutPending() const { return vantrel::signOutPending(settings_); }

std::string Session::token(const std::optional<std::string>& rejected, const Validation& validating,
                           std::stop_token stop) const {
  return tokens(rejected, validating, false, std::move(stop)).accessToken;
}

Tokens Session::tokens(const std::optional<std::string>& rejected, const Validation& validating, bool requireProfile,
                       std::stop_token stop) const {
  return lock_.withLock(
      [&]() -> Tokens {
        if (signOutPending()) throw SyncError::signInRequired();
        if (validating) validating();
        const std::optional<Tokens> stored = keychain_.read(stop);
        if (!stored) throw SyncError::signInRequired();
        // Expiry and rejection are tested before the profile. With the profile first, a refused
        // renewal of an expired token that also lacks a profile would keep an item that is of no
        // more use.
        if (accessTokenNeedsRefresh(stored->accessToken, services_.now())) {
          return renewed(*stored, OnRefusal::deleteItem, stop);
        }
        if (rejected && *rejected == stored->accessToken) return renewed(*stored, OnRefusal::deleteItem, stop);
        if (requireProfile && !stored->profile) return renewed(*stored, OnRefusal::keepItem, stop);
        return *stored;
      },
      stop);
}

// The caller must hold lock_: this sends the refresh token and replaces the item without taking
// the lock itself.
Tokens Session::renewed(const Tokens& stored, OnRefusal onRefusal, std::stop_token stop) const {
  std::optional<Tokens> fresh;
  try {
    fresh = workOS_.refresh(stored.refreshToken, stop);
  } catch (const SyncError& error) {
    if (error.kind() == SyncError::Case::signInRequired && onRefusal == OnRefusal::deleteItem) {
      // If this throws, its error leaves the handler in place of the refusal and the rethrow below
      // is not reached.
      keychain_.remove(stop);
    }
    throw;
  }
  // Stored before it is returned, so a caller gets no tokens that the next holder of the lock
  // would not find.
  keychain_.write(*fresh, stop);
  return *fresh;
}

void Session::install(const Tokens& tokens, std::stop_token stop) const {
  lock_.withLock(
      [&] {
        // Tested under the lock that beginSignOut() writes the marker under, so a sign-in
        // finishing late cannot slip in behind it.
        if (signOutPending()) throw SyncError::signInRequired();
        keychain_.write(tokens, stop);
      },
      stop);
}

void Session::beginSignOut(std::stop_token stop) const {
  lock_.withLock([&] { replaceFileAtomically(settings_.directory() / kSignOutMarkerFile, ""); }, stop);
}

void Session::finishSignOut(std::stop_token stop) const {
  lock_.withLock(
      [&] {
        // Item first: if the deletion fails, the marker still blocks tokens() and the sign-out can
        // be repeated.
        keychain_.remove(stop);
        removeFile(settings_.directory() / kSignOutMarkerFile);
      },
      stop);
}

Components::Schemas::Identity Session::account(const Tokens& tokens, std::stop_token stop) const {
  // Holds its own copy of the access token, so it does not depend on the lifetime of `tokens`.
  const TokenSource onlyThese = [accessToken = tokens.accessToken](const std::optional<std::string>& rejected,
                                                                   std::stop_token) -> std::string {
    if (rejected) throw SyncError::signInRequired();
    return accessToken;
  };
  const SyncAPI api(settings_.server(), onlyThese, std::make_shared<http::CurlTransport>(services_.apiSession),
                    *services_.clock);
  return api.identity(std::move(stop));
}

Tokens Session::exchange(const std::string& code, const std::string& verifier, std::stop_token stop) const {
  return workOS_.authenticate({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}},
                              std::move(stop));
}

}  // namespace vantrel
