// A certificate authority and a server certificate made for one test run.
//
// Keys are generated in memory (ECDSA P-256) when the value is built; none is
// ever committed or written out. Only the authority's certificate is written,
// to a fresh private temporary folder, so that an HTTP client can be told to
// trust it; the folder is removed with the value.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace vantrel::loopback {

class TestCertificates {
 public:
  // The host names the server certificate covers besides 127.0.0.1.
  static std::vector<std::string> defaultHostNames();

  // Makes the authority and a server certificate for 127.0.0.1 and
  // `hostNames`, valid from an hour ago for a day. Throws std::runtime_error
  // when OpenSSL or the file system fails.
  explicit TestCertificates(std::vector<std::string> hostNames = defaultHostNames());
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The authority's certificate (PEM), in the private temporary folder.
  const std::filesystem::path& authorityFile() const noexcept { return authorityFile_; }
  const std::vector<std::string>& hostNames() const noexcept { return hostNames_; }

  // Owned by this value; valid while it lives.
  X509* serverCertificate() const noexcept;
  EVP_PKEY* serverKey() const noexcept;

 private:
  struct Material;

  std::vector<std::string> hostNames_;
  std::unique_ptr<Material> material_;
  std::filesystem::path folder_;
  std::filesystem::path authorityFile_;
};

}  // namespace vantrel::loopback
