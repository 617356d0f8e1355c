// The keychain on Linux: items in the user's Secret Service (gnome-keyring,
// KeePassXC...) through libsecret, in the default collection ("login").
// Reads of items in unlocked collections talk to the service's D-Bus
// interface directly, since libsecret's lookup keeps every reply it reads.
//
// Differences from the platform keychain that callers should know:
// - There is no per-application access group: the access group is only an
//   attribute of the item, and any process of the user's session can read it.
// - There is no plain-file fallback: without a reachable Secret Service every
//   call fails with KeychainError errSecNotAvailable.
// - A locked collection may ask the Secret Service for an unlock prompt. Every
//   call therefore has a time limit; past it the call is cancelled and fails
//   with KeychainError errSecInteractionNotAllowed, so a background program
//   never hangs on a prompt nobody answers.
//
// Items carry the attributes "group", "service" and "account" under the schema
// "com.vantrel.GenericPassword", labelled with the service; their data is
// stored as "application/octet-stream". These names are part of the stored
// format: changing them loses every stored item.
//
// GLib's D-Bus connection does not survive fork(): a child must exec before it
// uses this class if its parent already did.
#pragma once

#include <chrono>

#include "platform/keychain/keychain_store.h"

namespace vantrel::keychain {

class SecretServiceKeychain final : public KeychainStore {
 public:
  // Below D-Bus's own 25 s default, and long enough for a person to answer an
  // unlock prompt in a desktop session.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{std::chrono::seconds(20)};

  // `timeLimit` bounds each call, connecting to the session bus included.
  explicit SecretServiceKeychain(std::chrono::milliseconds timeLimit = kDefaultTimeLimit);

  ReadResult read(const ItemAddress& item, std::stop_token stop) override;
  void write(const ItemAddress& item, const Bytes& data, std::stop_token stop) override;
  RemoveResult remove(const ItemAddress& item, std::stop_token stop) override;

 private:
  std::chrono::milliseconds timeLimit_;
};

}  // namespace vantrel::keychain
