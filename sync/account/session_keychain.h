// Keychain: the one keychain item that holds the sign-in tokens of a build
// configuration, and its reads and writes.
//
// The item is a generic password of the access group `group`, the service
// "TolvoSyncV1." + client id + "." + the API server's absolute text, and the
// account "session"; its data is the JSON of Tokens. Every client id and
// server has its own item, so builds with different servers never see each
// other's tokens. Both programs address the same item.
//
// Callers serialise access through "session.lock" (Session); the store itself
// is thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/keychain/keychain_store.h"
#include "sync/account/tokens.h"
#include "sync/foundation/settings.h"

namespace vantrel {

struct Keychain {
  std::string group;
  std::string service;
  // Where the item lives. Never null.
  std::shared_ptr<keychain::KeychainStore> store;

  // The address of the sign-in item of `settings` in `store`.
  static Keychain of(const Settings& settings, std::shared_ptr<keychain::KeychainStore> store);

  // The item's address: group, service and the account "session".
  keychain::ItemAddress query() const;

  // The stored tokens; none when there is no item. Throws
  // SyncError::invalidResponse "The sign-in saved in the keyring is invalid."
  // when the item's content is not data, the DecodingError of data that are
  // not Tokens, and the store's KeychainError (NSOSStatusErrorDomain, the
  // status as code).
  std::optional<Tokens> read(std::stop_token stop) const;

  // Makes `tokens` the item's data, adding the item when there is none.
  // Throws the encoding error and the store's KeychainError.
  void write(const Tokens& tokens, std::stop_token stop) const;

  // Deletes the item; no item is no error. Throws the store's KeychainError.
  void remove(std::stop_token stop) const;
};

}  // namespace vantrel
