// Keychain failures as platform errors.
//
// A keychain failure keeps the platform's domain "NSOSStatusErrorDomain" and a
// status code of the platform's keychain services, because the layers above
// decide by (domain, code): not found (-25300) ends a sign-in quietly, any
// other status is reported. No keychain error ever carries an item's data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vantrel::keychain {

inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// The statuses this layer produces, with the platform's values.
enum OSStatus : std::int32_t {
  errSecParam = -50,                    // an attribute that cannot be stored
  errSecUserCanceled = -128,            // an unlock prompt was dismissed
  errSecInternalComponent = -2070,      // the Secret Service failed otherwise
  errSecNotAvailable = -25291,          // no Secret Service could be reached
  errSecNoSuchKeychain = -25294,        // the collection does not exist
  errSecItemNotFound = -25300,          // no item has this address
  errSecInteractionNotAllowed = -25308, // locked, or no answer within the time limit
};

// The English text of a status ("Keychain error <n>." for one this layer does
// not name).
std::string statusDescription(std::int32_t status);

class KeychainError : public Error {
 public:
  // An empty `description` stands for statusDescription(status).
  explicit KeychainError(std::int32_t status, std::string description = {},
                         std::map<std::string, std::string> userInfo = {});

  std::int32_t status() const noexcept { return static_cast<std::int32_t>(code()); }
};

}  // namespace vantrel::keychain
