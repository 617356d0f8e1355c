/*
 * Maps keychain status codes to English sentences and builds the error that carries code and text
 * together.
 */
#include "platform/keychain/keychain_error.h"

#include <utility>

namespace vantrel::keychain {

std::string statusDescription(std::int32_t status) {
  switch (status) {
    case errSecParam: return "The keychain item's attributes are not valid.";
    case errSecUserCanceled: return "The keychain unlock was cancelled.";
    case errSecInternalComponent: return "The Secret Service reported an error.";
    case errSecNotAvailable: return "No keychain is available: the Secret Service cannot be reached.";
    case errSecNoSuchKeychain: return "The keychain collection does not exist.";
    case errSecItemNotFound: return "The keychain item could not be found.";
    case errSecInteractionNotAllowed:
      return "The keychain is locked and cannot be unlocked without user interaction.";
    // Any other number still gets a usable text: -1 becomes "Keychain error -1."
    default: return "Keychain error " + std::to_string(status) + ".";
  }
}

// The status is handed to the base class as its code, which is where status() reads it back. A
// caller's own description replaces the standard text completely; it is not appended.
KeychainError::KeychainError(std::int32_t status, std::string description,
                             std::map<std::string, std::string> userInfo)
    : Error(std::string(kOSStatusErrorDomain), status,
            description.empty() ? statusDescription(status) : std::move(description),
            std::move(userInfo)) {}

}  // namespace vantrel::keychain
