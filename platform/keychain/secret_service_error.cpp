#include "platform/keychain/secret_service_error.h"

#include <libsecret/secret.h>

#include <string>
#include <string_view>

namespace vantrel::keychain {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

std::int32_t statusOf(const GError& error) {
  if (error.domain == SECRET_ERROR) {
    if (error.code == SECRET_ERROR_IS_LOCKED) return errSecInteractionNotAllowed;
    if (error.code == SECRET_ERROR_NO_SUCH_OBJECT) return errSecNoSuchKeychain;
    return errSecInternalComponent;
  }
  if (error.domain == G_DBUS_ERROR) {
    // The service is there but the collection (an object of it) is not.
    if (error.code == G_DBUS_ERROR_UNKNOWN_OBJECT || error.code == G_DBUS_ERROR_UNKNOWN_METHOD) {
      return errSecNoSuchKeychain;
    }
    // No owner of the service name, a service that could not be started, a
    // refused or dropped connection.
    return errSecNotAvailable;
  }
  if (error.domain == G_IO_ERROR) {
    // Our own cancellations never get here, so a cancelled call is a prompt
    // that was dismissed.
    if (error.code == G_IO_ERROR_CANCELLED) return errSecUserCanceled;
    // The service answered with an error of its own.
    if (error.code == G_IO_ERROR_DBUS_ERROR) return errSecInternalComponent;
    // Connecting or talking to the bus failed.
    return errSecNotAvailable;
  }
  return errSecInternalComponent;
}

std::string withoutSecret(std::string text, std::span<const std::uint8_t> secret) {
  if (secret.empty()) return text;
  const std::string_view needle(reinterpret_cast<const char*>(secret.data()), secret.size());
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + kRedacted.size())) {
    text.replace(at, needle.size(), kRedacted);
  }
  return text;
}

}  // namespace

KeychainError secretServiceError(const GError& error, std::span<const std::uint8_t> secret) {
  const std::int32_t status = statusOf(error);
  std::string description = statusDescription(status);
  if (error.message != nullptr && *error.message != '\0') {
    description += std::string(" (") + error.message + ")";
  }
  const char* domain = g_quark_to_string(error.domain);
  return KeychainError(status, withoutSecret(std::move(description), secret),
                       {{"GErrorDomain", domain != nullptr ? domain : ""},
                        {"GErrorCode", std::to_string(error.code)}});
}

}  // namespace vantrel::keychain
