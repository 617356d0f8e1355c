/*
 * Turns tokens into the data of one keychain item and back. query() gives the address that read(),
 * write() and remove() share, so they cannot drift apart.
 */
#include "sync/account/session_keychain.h"

#include <utility>

#include "sync/foundation/sync_error.h"

namespace vantrel {

Keychain Keychain::of(const Settings& settings, std::shared_ptr<keychain::KeychainStore> store) {
  return Keychain{settings.keychainGroup(), "TolvoSyncV1." + settings.clientID() + "." + settings.server().text(),
                  std::move(store)};
}

keychain::ItemAddress Keychain::query() const { return {group, service, "session"}; }

std::optional<Tokens> Keychain::read(std::stop_token stop) const {
  const keychain::ReadResult result = store->read(query(), std::move(stop));
  // A missing item is an ordinary answer, an item without data an error; treating both as none
  // would make a broken item look like a sign-out. Only `found` goes on to the decoder.
  switch (result.kind) {
    case keychain::ReadResult::Kind::notFound:
      return std::nullopt;
    case keychain::ReadResult::Kind::notData:
      throw SyncError::invalidResponse("The sign-in saved in the keyring is invalid.");
    case keychain::ReadResult::Kind::found:
      break;
  }
  return decodeTokens(textOf(result.data));
}

void Keychain::write(const Tokens& tokens, std::stop_token stop) const {
  store->write(query(), bytesOf(encodeTokens(tokens)), std::move(stop));
}

void Keychain::remove(std::stop_token stop) const { store->remove(query(), std::move(stop)); }

}  // namespace vantrel
