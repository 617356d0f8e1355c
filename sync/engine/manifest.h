// Manifest: the size and SHA-256 digest of a file's bytes, the identity under
// which contents travel between this machine and the content storage.
//
// The digest is streamed (platform/base/sha256.h), so that no file is ever
// held in memory whole (downloads hash while they stream, the staging copy and
// the manifest read in bounded chunks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <tuple>

#include "platform/base/sha256.h"
#include "sync/foundation/json_coding.h"

namespace vantrel {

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
