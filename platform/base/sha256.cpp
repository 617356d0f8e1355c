/*
 * Hashes a byte stream with SHA-256 through one OpenSSL context per object, set up on
 * construction, fed in chunks and closed once; the static helpers run that sequence on a
 * temporary.
 */
#include "platform/base/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "platform/base/error.h"
#include "platform/base/hex.h"

namespace vantrel {

namespace {

[[noreturn]] void throwDigestFailure() {
  throw Error(std::string(kUnknownErrorDomain), 0, "SHA-256 is unavailable.");
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    EVP_MD_CTX_free(context_);
    throwDigestFailure();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(context_, data, size) != 1) throwDigestFailure();
}

Bytes Sha256::finish() {
  // Room for the largest EVP digest; the resize below cuts it to the 32 bytes written.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1) throwDigestFailure();
  digest.resize(length);
  return digest;
}

std::string Sha256::finishHex() { return hex::lower(finish()); }

Bytes Sha256::of(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

std::string Sha256::hexOf(std::string_view bytes) { return hex::lower(of(bytes)); }

}  // namespace vantrel
