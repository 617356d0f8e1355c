// Manifest: the size and SHA-256 digest of a file's bytes, the identity under
// which contents travel between this machine and the content storage.
//
// Sha256 is the streaming digest behind it, fed chunk by chunk so that no
// file is ever held in memory whole (downloads hash while they stream, the
// staging copy and the manifest read in bounded chunks).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <tuple>

#include "sync/foundation/json_coding.h"

namespace vantrel {

// An incremental SHA-256 (OpenSSL EVP). One value hashes one byte stream;
// not thread-safe.
class Sha256 {
 public:
  // Throws vantrel::Error when OpenSSL cannot set up the digest.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything fed so far: 64 lower-case hexadecimal digits,
  // two per byte ("%02x"). Ends the stream: call once.
  std::string finishHex();

 private:
  EVP_MD_CTX* context_;  // owned
};

struct Manifest {
  std::int64_t size = 0;  // bytes
  std::string sha256{};   // 64 lower-case hexadecimal digits

  // The chunk in which a file is read and checked for cancellation.
  static constexpr std::size_t kReadSize = 1'048'576;

  // Reads `file` once from its start in chunks of kReadSize and returns its
  // size and digest. A file that cannot be opened or read throws POSIXError
  // with that errno; a requested stop between two reads throws
  // CancellationError. The file is closed on every path. Holds one chunk of
  // memory whatever the file's size.
  static Manifest contentsOf(const std::filesystem::path& file, std::stop_token stop);

  // JSON form {"size": n, "sha256": "..."}.
  static constexpr auto codingKeys() {
    return std::tuple{json::field("size", &Manifest::size), json::field("sha256", &Manifest::sha256)};
  }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace vantrel
