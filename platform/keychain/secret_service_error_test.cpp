/*
 * Checks the mapping on GLib errors built by hand, so no bus or running service is involved. One
 * test walks a table of domain and code pairs and compares the whole resulting KeychainError; the
 * other puts the call's data into the message and expects it to be gone from the description and
 * the user info.
 */
#include "platform/keychain/secret_service_error.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/base/bytes.h"

namespace vantrel::keychain {
namespace {

// The mapping only borrows the error by reference, so the test keeps ownership and frees it.
struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, FreeError>;

TEST(SecretServiceError, StatusClassifiesAndUserInfoKeepsTheGLibError) {
  struct Case {
    GQuark domain;
    int code;
    std::int32_t status;
  };
  // Several codes share a domain on purpose, since the domain alone does not decide the status.
  // The last row uses a domain the mapping has no branch for and so reaches its final fallback.
  const Case cases[] = {
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, errSecNotAvailable},  // no bus socket
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, errSecNotAvailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, errSecNotAvailable},  // no Secret Service on the bus
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, errSecInteractionNotAllowed},
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, errSecNoSuchKeychain},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, errSecNoSuchKeychain},  // "Object does not exist at path"
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, errSecUserCanceled},  // a dismissed prompt
      {G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, errSecInternalComponent},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, errSecInternalComponent},
      {G_FILE_ERROR, G_FILE_ERROR_NOENT, errSecInternalComponent},
  };
  for (const auto& c : cases) {
    const std::string domainName = g_quark_to_string(c.domain);
    SCOPED_TRACE(domainName + " " + std::to_string(c.code));
    // The literal variant takes the message as it is, without reading it as a printf format.
    const ErrorPtr error(g_error_new_literal(c.domain, c.code, "what GLib said"));

    const KeychainError mapped = secretServiceError(*error);

    EXPECT_EQ(mapped.domain(), kOSStatusErrorDomain);
    EXPECT_EQ(mapped.status(), c.status);
    EXPECT_EQ(mapped.description(), statusDescription(c.status) + " (what GLib said)");
    EXPECT_EQ(mapped.userInfo(), (std::map<std::string, std::string>{
                                     {"GErrorDomain", domainName}, {"GErrorCode", std::to_string(c.code)}}));
  }
}

TEST(SecretServiceError, TheSecretIsCutFromWhateverTheServiceSays) {
  const std::string secret = R"({"refresh_token":"r-123"})";
  // The secret appears twice, so a replacement that stopped after the first match would fail. The
  // text around both places must survive.
  const ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, "refused %s; again: %s!", secret.c_str(),
                                   secret.c_str()));

  const KeychainError mapped = secretServiceError(*error, bytesOf(secret));

  EXPECT_EQ(mapped.description(), statusDescription(errSecInternalComponent) + " (refused <redacted>; again: <redacted>!)");
  // Looks for the token alone rather than the whole JSON, so a partial leak would show up too.
  for (const auto& [key, value] : mapped.userInfo()) EXPECT_EQ(value.find("r-123"), std::string::npos) << key;
}

}  // namespace
}  // namespace vantrel::keychain
