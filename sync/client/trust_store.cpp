#include "sync/client/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <new>
#include <string>
#include <system_error>

#include "platform/base/url_error.h"

namespace vantrel::http {

namespace {

// OpenSSL's reason for the last failure on this thread, clearing the queue so
// that it is not reported again by a later, unrelated call.
std::string takeOpenSSLReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

[[noreturn]] void throwUnloadable(const std::string& what, const std::filesystem::path& file) {
  std::error_code ignored;
  const std::string reason =
      std::filesystem::exists(file, ignored) ? takeOpenSSLReason() : "the file does not exist";
  ERR_clear_error();
  throw URLError(URLError::secureConnectionFailed,
                 what + " could not be loaded from \"" + file.string() + "\" (" + reason +
                     "), so no server can be verified and no secure connection can be made.",
                 {{"NSFilePath", file.string()}});
}

}  // namespace

TrustStore::SystemLocation TrustStore::systemLocation() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  SystemLocation location;
  location.bundle = info->cainfo != nullptr ? info->cainfo : X509_get_default_cert_file();
  if (info->capath != nullptr) location.folder = info->capath;
  return location;
}

TrustStore::TrustStore(const SystemLocation& system, const std::filesystem::path& extra)
    : store_(X509_STORE_new()) {
  if (store_ == nullptr) throw std::bad_alloc();
  try {
    if (X509_STORE_load_file(store_, system.bundle.c_str()) != 1) {
      throwUnloadable("The system's certificate trust store", system.bundle);
    }
    // The folder is searched by certificate hash when a chain needs it, so
    // adding it reads nothing now.
    if (!system.folder.empty() && X509_STORE_load_path(store_, system.folder.c_str()) != 1) {
      ERR_clear_error();
    }
    if (!extra.empty() && X509_STORE_load_file(store_, extra.c_str()) != 1) {
      throwUnloadable("The extra certificate authorities", extra);
    }
  } catch (...) {
    X509_STORE_free(store_);
    throw;
  }
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

void TrustStore::installInto(ssl_ctx_st* context) const { SSL_CTX_set1_cert_store(context, store_); }

}  // namespace vantrel::http
