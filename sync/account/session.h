// Session: the sign-in credentials of one build configuration.
//
// The access and refresh tokens of the signed-in user live in one keychain
// item (Keychain), and a sign-out under way is marked by the empty file
// "sign-out-pending" in the configuration folder. The application and the
// extension each build Session values from the same Settings and so share the
// item and the marker.
//
// Every service request takes its bearer token from token(): first with no
// rejected token and, after the service answered 401, once more with the
// token it rejected. The call renews the tokens at the sign-in service when
// the access token is about to expire or was rejected.
//
// Every operation that reads or writes the item or the marker runs under the
// lock file "session.lock" in the configuration folder, across both programs,
// and a renewal with its retries and waits runs while that lock is held. So
// concurrent callers queue on the lock: the first renews and stores the new
// tokens, the later ones find a valid token (or, after a 401, a stored token
// other than the one they rejected) and return it. At most one renewal is in
// flight at a time and a refresh token is never sent twice at once.
// "session.lock" is taken inside other lock files and takes none itself, so
// the checks passed to tokens() must take no lock file either.
//
// States:
//   signed out   no item, no marker       tokens: signInRequired; install stores
//   signed in    item, no marker          tokens: returns or renews; install replaces
//   signing out  marker (item or not)     tokens and install: signInRequired
// beginSignOut moves any state to signing out; finishSignOut moves signing
// out to signed out; a renewal the sign-in service refuses after an expired or
// rejected token deletes the item (signed in becomes signed out).
//
// A plain value; any number of threads may use one at once.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "sync/account/account_services.h"
#include "sync/account/session_keychain.h"
#include "sync/account/tokens.h"
#include "sync/account/workos_client.h"
#include "sync/foundation/process_lock.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"

namespace vantrel {

class Session {
 public:
  // The lock file, in the configuration folder.
  static constexpr const char* kLockFile = "session.lock";

  // A check that must hold while "session.lock" is held (say, that the stored
  // account record still belongs to the caller's sign-in). Takes no lock file.
  using Validation = std::function<void()>;

  // Touches no file and no keychain.
  explicit Session(const Settings& settings, const AccountServices& services = AccountServices::standard());

  const Settings& settings() const noexcept { return settings_; }
  const Keychain& keychain() const noexcept { return keychain_; }
  const ProcessLock& lock() const noexcept { return lock_; }
  const WorkOS& workOS() const noexcept { return workOS_; }

  // Whether the sign-out marker exists. Reads without the lock.
  bool signOutPending() const;

  // tokens(rejected, validating, false, stop).accessToken.
  std::string token(const std::optional<std::string>& rejected, const Validation& validating,
                    std::stop_token stop) const;

  // Under "session.lock":
  // 1. a pending sign-out throws SyncError::signInRequired;
  // 2. `validating` runs (when set); its error is thrown unchanged;
  // 3. the item is read (its errors thrown); no item throws signInRequired;
  // 4. the first rule that applies:
  //    - the access token needs a refresh (accessTokenNeedsRefresh): renew,
  //      deleting the item when the renewal is refused;
  //    - `rejected` is the stored access token: renew, deleting the item when
  //      the renewal is refused;
  //    - `requireProfile` and the stored tokens have no profile: renew,
  //      keeping the item when the renewal is refused;
  //    - otherwise the stored tokens are returned unchanged (a rejected token
  //      other than the stored one was already replaced by another caller).
  // A renewal (WorkOS::refresh) that succeeds is written to the item (a write
  // error is thrown) and returned. One refused with SyncError::signInRequired
  // throws signInRequired after the deletion the rule asks for (a failed
  // deletion throws its KeychainError instead). Any other failure of the
  // renewal is thrown unchanged and leaves the item as it was.
  // Waits for the lock without limit; a requested stop ends the wait with
  // CancellationError.
  Tokens tokens(const std::optional<std::string>& rejected, const Validation& validating, bool requireProfile,
                std::stop_token stop) const;

  // Stores `tokens` as the current sign-in, unexamined (the caller verified
  // them with account()), under "session.lock". Throws
  // SyncError::signInRequired while a sign-out is pending, and the
  // keychain's errors.
  void install(const Tokens& tokens, std::stop_token stop) const;

  // Writes the sign-out marker atomically, under "session.lock". From then
  // on every tokens() and install() of both programs fails with
  // SyncError::signInRequired. Throws the write's POSIXError.
  void beginSignOut(std::stop_token stop) const;

  // Under "session.lock": deletes the item (no item is fine; any other
  // failure throws its KeychainError and leaves the marker), then removes the
  // marker (its POSIXError is thrown, ENOENT for a missing marker).
  void finishSignOut(std::stop_token stop) const;

  // The identity the service reports for `tokens`: GET /me on the API server
  // with their access token (SyncAPI::identity, with its bounded retries).
  // The token source refuses to give a second token, so a 401 answer ends in
  // SyncError::signInRequired after one request, with no renewal; other
  // errors are thrown as SyncAPI throws them. Stores nothing.
  Components::Schemas::Identity account(const Tokens& tokens, std::stop_token stop) const;

  // The authorization-code grant of a completed browser sign-in: one attempt
  // at the sign-in service (WorkOS::authenticate). Stores nothing.
  Tokens exchange(const std::string& code, const std::string& verifier, std::stop_token stop) const;

 private:
  enum class OnRefusal { deleteItem, keepItem };

  Tokens renewed(const Tokens& stored, OnRefusal onRefusal, std::stop_token stop) const;

  Settings settings_;
  AccountServices services_;
  Keychain keychain_;
  ProcessLock lock_;
  WorkOS workOS_;
};

}  // namespace vantrel
