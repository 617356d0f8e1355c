// The content-transfer state of the fake service: upload sessions, the
// switches of the download grant, the signed URLs of the content storage and
// the storage's faults.
//
// It lives in FakeState as an extension (FakeState::extension<TransferState>())
// and so behind the state's mutex: every member and function here requires
// that the caller holds it (FakeService::state(), or a route handler).
//
// Signed URLs. The storage host serves GET "/obj/<contentVersionId>" and
// PUT "/up/<uploadId>/<partNumber>", each with the query
// "exp=<unix seconds>&sig=<hex HMAC-SHA256 of method, path and exp>" under a
// key drawn per service. A URL is good until the fake's wall clock reaches
// `exp`; a changed method, path or expiry breaks the signature.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_transfers.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_state.h"
#include "testing/loopback/loopback_server.h"

namespace vantrel::fake {

// One upload session.
struct FakeUpload {
  std::string uploadId{};
  std::string workspaceId{};
  std::string userId{};  // the user who initiated it; nobody else sees it
  Schemas::UploadRequest request{};
  std::int64_t partSize = 0;  // as announced; finalize assembles by it
  std::map<std::int64_t, std::string> parts{};  // received bytes by part number ("" when discarded)
  std::map<std::int64_t, std::string> etags{};  // by part number
  // The lengths of the parts whose bodies were discarded (discardPartBodies).
  std::map<std::int64_t, std::int64_t> discardedLengths{};
  WallClock::time_point expiresAt{};
  bool expiredOnDemand = false;
  std::optional<Schemas::Item> publishedItem{};  // set when committed
  // Replaces the received part numbers in resume replies (any values).
  std::optional<std::vector<std::int64_t>> reportedParts{};
  // Replaces the state in resume replies, whatever the published item says.
  std::optional<Schemas::Upload::statePayload> reportedState{};

  // ceil(size / partSize); 0 for an empty upload.
  std::int64_t partCount() const;
  bool committed() const noexcept { return publishedItem.has_value(); }
};

enum class StorageFaultKind {
  expiredSignature,  // 403, as for an expired URL
  unauthorized,      // 401
  redirect,          // `status` (a 3xx) with "Location: <location>"
  status,            // `status` with an empty body
  flippedByte,       // GET: the byte at `bytes` (modulo the length) flipped
  truncated,         // GET: the body less its last `bytes` bytes (a complete reply)
  extraBytes,        // GET: `bytes` more bytes after the body
  closeAfter,        // the whole length announced, `bytes` of the body sent, then the connection closed
  stall,             // nothing sent for `stall`
  garbage,           // a reply head that no HTTP client accepts
};

// A fault of the storage host. It fires on the next `times` storage
// requests whose path (without query) equals `path` ("" any). Faults that
// alter or cut a reply leave the request handled: a PUT's part is stored.
struct StorageFault {
  StorageFaultKind kind = StorageFaultKind::status;
  std::string path;
  std::size_t times = 1;
  int status = 503;
  std::string location = "https://elsewhere.vantrel.test/moved";
  std::size_t bytes = 1;
  std::chrono::milliseconds stall{30'000};

  // `kind` with its defaults, on `path` ("" any), for `times` requests.
  static StorageFault of(StorageFaultKind kind, std::string path = {}, std::size_t times = 1);
  static StorageFault failure(int status, std::string path = {}, std::size_t times = 1);
  static StorageFault redirect(int status, std::string location, std::string path = {});
};

// Where name collisions of a new file are checked: at initiate and again at
// finalize, or at finalize only.
enum class NewFileCollisionCheck { initiateAndFinalize, finalizeOnly };

struct TransferState {
  // ---- Uploads ---------------------------------------------------------------
  std::map<std::string, FakeUpload> uploads;  // by id
  std::int64_t partSize = 8'388'608;           // announced by the next initiates
  WallClock::duration uploadLifetime = std::chrono::hours(24);
  NewFileCollisionCheck collisionCheck = NewFileCollisionCheck::initiateAndFinalize;
  // For uploads too large to hold (benchmarks); set before any part arrives.
  // A part's body is dropped once its length and ETag (the quoted first 32
  // hexadecimal digits of its SHA-256, as always) are recorded; finalize then
  // checks the parts' presence and lengths but cannot check the announced
  // digest, and publishes a version of the announced size and digest that
  // holds no bytes (not for download). Whoever sets this checks the contents
  // through the parts' ETags.
  bool discardPartBodies = false;

  // ---- Download grant faults (until cleared) ---------------------------------
  std::optional<std::string> grantNamesVersion;  // "contentVersionId" of every grant
  std::optional<std::int64_t> grantSize;         // "size" of every grant
  bool grantDigestUpperCase = false;             // "sha256" in upper case

  // ---- Content storage ---------------------------------------------------------
  WallClock::duration urlLifetime = std::chrono::minutes(15);
  std::string signingKey;  // drawn on first use
  std::deque<StorageFault> storageFaults;
  // Storage requests that carried "Authorization" or "Cookie": credentials
  // meant for the API. Such a request is refused with 400 while
  // `refuseCredentials` holds.
  std::vector<loopback::RecordedRequest> credentialLeaks;
  bool refuseCredentials = true;
  // Contents served from a generator instead of memory, by content version
  // id (addGeneratedFile). The faults that alter a body leave them alone.
  std::map<std::string, std::shared_ptr<const loopback::StreamedBody>> generatedContents;

  // The upload `uploadId`; FakeError not_found when there is none.
  FakeUpload& upload(const std::string& uploadId);
  // Makes the upload answer upload_expired from now on.
  void expireUpload(const std::string& uploadId);
  // Fires on the next storage request to `path` ("" any).
  void addStorageFault(StorageFault fault);
};

// The transfer state of `state`.
TransferState& transfers(FakeState& state);

// A file of the workspace whose contents, `body->size` bytes, are never held
// in memory: the storage streams them from `body` (large downloads). Its
// digest is computed here by reading the body through once. The file is
// added as by FakeState::addFile and then gets its size in one more change.
Schemas::Item addGeneratedFile(FakeState& state, const std::string& workspaceId, const std::string& parentId,
                               std::string name, std::shared_ptr<const loopback::StreamedBody> body);

// Gives file `itemId`'s current content version the size and digest of
// contents the fake does not hold (generated or discarded ones), with the
// item's size, as one more change of the item. Returns the item after it.
Schemas::Item declareContents(FakeState& state, const std::string& workspaceId, const std::string& itemId,
                              std::int64_t size, std::string sha256);

// "<origin>/<path>?exp=<seconds>&sig=<hex>" for `method` ("GET" or "PUT").
std::string signedStorageURL(FakeState& state, std::string_view origin, std::string_view method,
                             const std::string& path, WallClock::time_point expiresAt);

// The verdict on the query of a storage request.
enum class SignatureCheck { valid, expired, invalid };
SignatureCheck checkStorageSignature(FakeState& state, std::string_view method, const std::string& path,
                                     const std::vector<QueryItem>& query);

}  // namespace vantrel::fake
