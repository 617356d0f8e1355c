// TrustStore: the certificate authorities a session's TLS connections verify
// servers against, loaded once and shared by every connection of the session.
//
// It holds the system's trusted authorities (the bundle file, and the folder
// of hashed certificates when the system has one) and a session's extra
// authorities (tests add their own). Reading the system's bundle parses a few
// hundred certificates; doing it once per session instead of once per
// connection keeps a new connection's cost to its handshake.
//
// Thread-safe after construction: the underlying store is only read, and
// OpenSSL locks it for its lookups. Contexts it was installed into keep it
// alive by reference count.
#pragma once

#include <filesystem>

struct ssl_ctx_st;
struct x509_store_st;

namespace vantrel::http {

class TrustStore {
 public:
  // Where the system keeps its trusted authorities: the bundle and the folder
  // libcurl was built to use (the folder may be empty: none).
  struct SystemLocation {
    std::filesystem::path bundle;
    std::filesystem::path folder;
  };
  static SystemLocation systemLocation();

  // Loads the system's authorities from `system` and those in `extra` (a PEM
  // file; empty for none). Throws URLError secureConnectionFailed whose
  // description says that the trust store could not be loaded and names the
  // file, when the system's bundle is missing, unreadable or holds no
  // certificate, or when `extra` cannot be loaded: verification would then
  // fail for every server, and the user should learn why.
  TrustStore(const SystemLocation& system, const std::filesystem::path& extra);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes `context` verify peers against this store, replacing the store it
  // had. The store is shared, not copied.
  void installInto(ssl_ctx_st* context) const;

 private:
  x509_store_st* store_ = nullptr;  // owned reference
};

}  // namespace vantrel::http
