/*
 * Keeps the transfer state of the fake service and signs and checks the URLs of its content
 * storage. A signed URL carries its expiry and an HMAC over method, path and expiry; the check
 * computes the same HMAC from the request it got, so nothing about issued URLs is stored. Both
 * sides reach the key through the TransferState held in FakeState, which is why they must work on
 * the same state. The remaining functions find upload sessions, build storage faults and add files
 * whose bytes the fake does not hold.
 */
#include "testing/fake_service/fake_transfers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/base/hex.h"
#include "platform/base/sha256.h"

namespace vantrel::fake {

namespace {

// The key is drawn once and then kept: a new one would break the signature of every URL already
// handed out.
const std::string& signingKey(TransferState& transfer) {
  if (transfer.signingKey.empty()) {
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
      throw std::runtime_error("fake service: no random bytes for the storage key");
    }
    transfer.signingKey = std::move(key);
  }
  return transfer.signingKey;
}

// The line breaks keep the three fields apart, so that no two different combinations of method,
// path and expiry run together into one message. The result is 64 lower-case hexadecimal digits,
// two for each of the 32 bytes of a SHA-256 MAC.
std::string signature(TransferState& transfer, std::string_view method, const std::string& path,
                      std::int64_t expiry) {
  const std::string& key = signingKey(transfer);
  const std::string message = std::string(method) + "\n" + path + "\n" + std::to_string(expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length)) {
    throw std::runtime_error("fake service: HMAC failed");
  }
  return hex::lower(std::span<const std::uint8_t>(mac, length));
}

// Fractions of a second are dropped, so an expiry of 100.9 s is signed as 100 and the URL ends
// when the clock reaches second 100.
std::int64_t unixSeconds(WallClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// A name that occurs twice counts as missing, so a caller cannot pick one of two contradicting
// values.
std::optional<std::string> onlyValue(const std::vector<QueryItem>& query, std::string_view name) {
  std::optional<std::string> found;
  for (const QueryItem& item : query) {
    if (item.name != name) continue;
    if (found) return std::nullopt;
    found = item.value;
  }
  return found;
}

}  // namespace

// Rounds up without floating point: 13 bytes in parts of 4 give (13 + 3) / 4 = 4, and 0 bytes give
// 3 / 4 = 0. The guard keeps a session without a part size from dividing by zero.
std::int64_t FakeUpload::partCount() const {
  if (partSize <= 0) return 0;
  return (request.size + partSize - 1) / partSize;
}

// The reference stays good while other uploads come and go, as std::map does not move its entries;
// it ends when this upload is erased.
FakeUpload& TransferState::upload(const std::string& uploadId) {
  const auto found = uploads.find(uploadId);
  if (found == uploads.end()) throw FakeError(ErrorCode::not_found, "No such upload.");
  return found->second;
}

void TransferState::expireUpload(const std::string& uploadId) { upload(uploadId).expiredOnDemand = true; }

StorageFault StorageFault::of(StorageFaultKind kind, std::string path, std::size_t times) {
  StorageFault fault;
  fault.kind = kind;
  fault.path = std::move(path);
  fault.times = times;
  return fault;
}

StorageFault StorageFault::failure(int status, std::string path, std::size_t times) {
  StorageFault fault = of(StorageFaultKind::status, std::move(path), times);
  fault.status = status;
  return fault;
}

StorageFault StorageFault::redirect(int status, std::string location, std::string path) {
  StorageFault fault = of(StorageFaultKind::redirect, std::move(path));
  fault.status = status;
  fault.location = std::move(location);
  return fault;
}

void TransferState::addStorageFault(StorageFault fault) { storageFaults.push_back(std::move(fault)); }

TransferState& transfers(FakeState& state) { return state.extension<TransferState>(); }

std::string signedStorageURL(FakeState& state, std::string_view origin, std::string_view method,
                             const std::string& path, WallClock::time_point expiresAt) {
  const std::int64_t expiry = unixSeconds(expiresAt);
  return std::string(origin) + path + "?exp=" + std::to_string(expiry) +
         "&sig=" + signature(transfers(state), method, path, expiry);
}

// The signature is compared before the clock is looked at, so `expired` is reported just for a URL
// whose signature is right; a forged or altered one is `invalid` whatever its expiry.
SignatureCheck checkStorageSignature(FakeState& state, std::string_view method, const std::string& path,
                                     const std::vector<QueryItem>& query) {
  if (query.size() != 2) return SignatureCheck::invalid;
  const auto expText = onlyValue(query, "exp");
  const auto given = onlyValue(query, "sig");
  if (!expText || !given) return SignatureCheck::invalid;
  std::int64_t expiry = 0;
  const char* end = expText->data() + expText->size();
  // The number must fill the whole value: "12x" stops at the x and is refused, as are an empty
  // value and one too large for 64 bits.
  if (const auto [stop, error] = std::from_chars(expText->data(), end, expiry); error != std::errc() || stop != end) {
    return SignatureCheck::invalid;
  }
  const std::string expected = signature(transfers(state), method, path, expiry);
  // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides.
  if (given->size() != expected.size() || CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    return SignatureCheck::invalid;
  }
  // The expiry second itself is already too late: with exp=100 the URL is good up to second 99.
  return unixSeconds(state.now()) >= expiry ? SignatureCheck::expired : SignatureCheck::valid;
}

// Reads the body in pieces of 1 MiB, the last one shorter, so the memory used does not grow with
// the file. An empty body skips the loop and gets the digest of no bytes.
Schemas::Item addGeneratedFile(FakeState& state, const std::string& workspaceId, const std::string& parentId,
                               std::string name, std::shared_ptr<const loopback::StreamedBody> body) {
  Sha256 digest;
  std::vector<char> chunk(1 << 20);
  for (std::size_t offset = 0; offset < body->size; offset += chunk.size()) {
    const std::size_t length = std::min(chunk.size(), body->size - offset);
    body->read(offset, chunk.data(), length);
    digest.update(chunk.data(), length);
  }

  // Added empty at first, because the content version id under which the body is registered exists
  // only after addFile.
  const Schemas::Item added = state.addFile(workspaceId, parentId, std::move(name), {});
  // Read before the next line moves `body` away.
  const auto size = static_cast<std::int64_t>(body->size);
  transfers(state).generatedContents[*added.contentVersionId] = std::move(body);
  return declareContents(state, workspaceId, added.id, size, digest.finishHex());
}

// The item must be a file with a stored content version: value() and at() throw otherwise. The
// version bump comes last so that the item it returns already has the new size.
Schemas::Item declareContents(FakeState& state, const std::string& workspaceId, const std::string& itemId,
                              std::int64_t size, std::string sha256) {
  Schemas::Item& item = state.item(workspaceId, itemId);
  ContentVersion& content = state.workspace(workspaceId).contents.at(item.contentVersionId.value());
  content.size = size;
  content.sha256 = std::move(sha256);
  item.size = size;
  return state.bumpMetadataVersion(workspaceId, itemId);
}

}  // namespace vantrel::fake
