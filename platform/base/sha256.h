// SHA-256 (OpenSSL EVP, which uses the processor's SHA instructions when it
// has them): the one digest of contents, anchors and persisted identifiers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

struct evp_md_ctx_st;

namespace vantrel {

// An incremental SHA-256. One value hashes one byte stream, fed chunk by
// chunk so that no file is ever held in memory whole; not thread-safe.
class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;  // bytes of a digest

  // Throws vantrel::Error when OpenSSL cannot set up the digest.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Throws vantrel::Error when OpenSSL fails (it does not in practice).
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed so far: kSize bytes. Ends the stream: call
  // one of the finish functions once.
  Bytes finish();
  // The same digest as 64 lower-case hexadecimal digits.
  std::string finishHex();

  // The digest of `bytes` at once, as bytes or as lower-case hexadecimal text.
  static Bytes of(std::string_view bytes);
  static std::string hexOf(std::string_view bytes);

 private:
  evp_md_ctx_st* context_;  // owned
};

}  // namespace vantrel
