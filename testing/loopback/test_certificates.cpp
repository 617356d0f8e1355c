/*
 * Builds a throwaway authority and a server certificate signed by it, both held in memory, and
 * writes the authority's certificate to a temporary folder. Each certificate goes through the same
 * steps: key, basic fields, issuer name, extensions, signature. The order matters, since the
 * signature covers what was set before it and the server's extensions read from the authority. A
 * step that is checked and fails throws, and smart pointers free the keys and certificates made so
 * far.
 */
#include "testing/loopback/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace vantrel::loopback {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test certificates: " + what);
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

Key newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation");
  return key;
}

// Adds each (NID, OpenSSL configuration text) extension in order.
void addExtensions(X509* certificate, X509* issuer,
                   const std::vector<std::pair<int, std::string>>& extensions) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context lets values such as "hash" and "keyid:always" be worked out from the subject's key
  // and the issuer's extensions. So the subject needs its public key first, and the issuer its key
  // identifier.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    const bool added = extension && X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext() stores a copy, so this one is freed here, before fail() can throw. Freeing
    // null does nothing.
    X509_EXTENSION_free(extension);
    if (!added) fail("extension " + value);
  }
}

// A certificate for `commonName` and `key`, not yet signed; the issuer name
// is set by the caller.
Certificate newCertificate(const std::string& commonName, EVP_PKEY* key) {
  Certificate certificate(X509_new());
  if (!certificate) fail("X509_new");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  if (!serialSet) fail("serial");
  X509_set_version(certificate.get(), X509_VERSION_3);
  // Both offsets count from now: from 3,600 seconds back to 86,400 ahead, 25 hours in all. The
  // hour back allows for a clock that runs somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  if (X509_set_pubkey(certificate.get(), key) != 1) fail("public key");
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* issuerKey) {
  // X509_sign() returns the signature's size, so success is any value but zero, not just 1.
  if (X509_sign(certificate, issuerKey, EVP_sha256()) == 0) fail("signing");
}

std::string subjectAltNames(const std::vector<std::string>& hostNames) {
  std::string names = "IP:127.0.0.1";
  for (const auto& host : hostNames) names += ",DNS:" + host;
  return names;
}

std::filesystem::path makePrivateFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-loopback-XXXXXX").string();
  // mkdtemp() writes the final name over the Xs in `pattern` and makes the folder open to its
  // owner only.
  if (!mkdtemp(pattern.data())) fail("temporary folder");
  return pattern;
}

void writePEM(const std::filesystem::path& file, X509* certificate) {
  BIO* out = BIO_new_file(file.c_str(), "w");
  const bool written = out && PEM_write_bio_X509(out, certificate) == 1;
  BIO_free(out);
  if (!written) fail("writing " + file.string());
}

}  // namespace

struct TestCertificates::Material {
  Key authorityKey;
  Certificate authority;
  Key serverKey;
  Certificate server;
};

std::vector<std::string> TestCertificates::defaultHostNames() {
  return {"localhost", "api.vantrel.test", "signin.vantrel.test", "storage.vantrel.test"};
}

TestCertificates::TestCertificates(std::vector<std::string> hostNames)
    : hostNames_(std::move(hostNames)), material_(std::make_unique<Material>()) {
  Material& m = *material_;
  m.authorityKey = newKey();
  m.authority = newCertificate("Vantrel Test Authority", m.authorityKey.get());
  // Subject and issuer are the same, which together with signing by its own key makes this
  // certificate self-signed.
  X509_set_issuer_name(m.authority.get(), X509_get_subject_name(m.authority.get()));
  addExtensions(m.authority.get(), m.authority.get(),
                {{NID_basic_constraints, "critical,CA:TRUE"},
                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                 {NID_subject_key_identifier, "hash"}});
  sign(m.authority.get(), m.authorityKey.get());

  m.serverKey = newKey();
  m.server = newCertificate("127.0.0.1", m.serverKey.get());
  X509_set_issuer_name(m.server.get(), X509_get_subject_name(m.authority.get()));
  // The names come from `hostNames_`, as the parameter `hostNames` has been moved from.
  addExtensions(m.server.get(), m.authority.get(),
                {{NID_basic_constraints, "critical,CA:FALSE"},
                 {NID_key_usage, "critical,digitalSignature"},
                 {NID_ext_key_usage, "serverAuth"},
                 {NID_authority_key_identifier, "keyid:always"},
                 {NID_subject_alt_name, subjectAltNames(hostNames_)}});
  sign(m.server.get(), m.authorityKey.get());

  folder_ = makePrivateFolder();
  authorityFile_ = folder_ / "authority.pem";
  // The destructor does not run when a constructor throws, so the folder is removed here. The
  // error_code overload keeps a failed removal from replacing the first error.
  try {
    writePEM(authorityFile_, m.authority.get());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

// Errors in the removal are dropped, since an exception leaving a destructor would end the
// process.
TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

X509* TestCertificates::serverCertificate() const noexcept { return material_->server.get(); }
EVP_PKEY* TestCertificates::serverKey() const noexcept { return material_->serverKey.get(); }

}  // namespace vantrel::loopback
