// Originals: the content-storage client of one workspace.
//
// The service API hands out short-lived signed storage URLs; Originals moves
// the bytes itself on the storage transport (never the API's session, so no
// token or cookie reaches the storage host):
// - download: one content version into a local file, checked against the
//   size and SHA-256 the API announced, and moved into place only when it
//   matches, never over an existing file;
// - uploadPart: one part of a multi-part upload, sent from memory.
// Each allows one fresh URL after the storage refused an expired one.
//
// A value type; copies share the transport. Any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/client/sync_api.h"
#include "sync/engine/engine_test_hooks.h"
#include "sync/engine/storage_transport.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_transfers.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// Progress of one part upload: reports only totals above the highest one
// reported so far, and nothing once the part has finished or failed. The
// callback runs under the object's mutex, so reports never overlap or
// arrive after finish() returned.
class UploadProgress {
 public:
  explicit UploadProgress(std::function<void(std::int64_t sent)> report) : report_(std::move(report)) {}
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  // The transfer has sent `total` bytes of the part.
  void didSend(std::int64_t total);
  void finish();

 private:
  std::function<void(std::int64_t)> report_;
  std::mutex mutex_;
  std::int64_t sent_ = 0;   // highest total reported
  bool finished_ = false;   // no report after this
};

// Progress of one download: reports (min(received, expected), expected) for
// every new count of body bytes received, but only when `expectedBytes` is at
// least 1, the count is above 0 and the reply is a 2xx.
class DownloadProgress {
 public:
  DownloadProgress(std::int64_t expectedBytes, std::function<void(std::int64_t, std::int64_t)> report)
      : expectedBytes_(expectedBytes), report_(std::move(report)) {}

  void didReceive(std::int64_t received, int status) const;

 private:
  std::int64_t expectedBytes_;
  std::function<void(std::int64_t, std::int64_t)> report_;
};

class Originals {
 public:
  // (bytes so far, bytes expected).
  using DownloadCallback = std::function<void(std::int64_t, std::int64_t)>;
  // Bytes of the part sent so far.
  using PartCallback = std::function<void(std::int64_t)>;
  // Asks the API for the URL of a part (the engine sends it through its
  // forbidden-aware wrapper).
  using PartURLRequest =
      std::function<Components::Schemas::PartURL(const std::string& uploadID, std::int64_t partNumber,
                                                  std::stop_token stop)>;

  // Named points a test may act on (EngineTestHooks::reached).
  static constexpr std::string_view kDownloadTempWritten = "download.tempWritten";

  // `transport` must not be null; `hooks` may be, and must outlive the value.
  Originals(Settings settings, SyncAPI api, std::string workspace,
            std::shared_ptr<const StorageTransport> transport = StorageTransport::shared(),
            const EngineTestHooks* hooks = nullptr);

  const Settings& settings() const noexcept { return settings_; }
  const SyncAPI& api() const noexcept { return api_; }
  const std::string& workspace() const noexcept { return workspace_; }

  // Downloads content version `version` of `item` into `destination`.
  //
  // Asks for the download (getDownload, retried by SyncAPI, in the provider
  // view exactly when the item is trashed); the answer's contentVersionId,
  // the item's contentVersionId and, when the item has one, its size must
  // agree with it, and its size must not be negative, else
  // SyncError::integrity before any byte is fetched. The storage URL is
  // checked with Settings::storageURL. The body streams into a new hidden
  // file (0600) in the destination's folder, which must have room for the
  // answer's size (else CocoaError 640, fileWriteOutOfSpace, before any byte
  // is fetched: a wrong size would fill the disk first), and is hashed
  // on the way; checkResponse decides on the status; size and digest must
  // equal the answer's exactly (a body longer than announced is cut off),
  // else SyncError::integrity. The file is then synced (fdatasync) and
  // renamed to `destination` without replacing anything: an existing
  // destination throws POSIXError EEXIST. On every failure the temporary file is removed (a failed removal
  // is only logged) and the destination keeps what it held.
  // SyncError::signedURLExpired starts the whole download once more with a
  // new getDownload; a second one is thrown. Storage 5xx is not retried.
  // `onProgress` runs on the transfer's thread (see DownloadProgress).
  void download(const Components::Schemas::Item& item, const std::string& version,
                const std::filesystem::path& destination, const DownloadCallback& onProgress,
                std::stop_token stop) const;

  // Sends part `partNumber` (from 1) of upload `uploadID`: its URL from
  // `partURL`, checked with Settings::storageURL, then a PUT of `bytes` with
  // a 60-second idle limit; checkResponse decides. SyncError::signedURLExpired
  // fetches one fresh URL and sends again with the same progress object; a
  // second one is thrown. `onProgress` (see UploadProgress) is silenced once
  // the call returns or throws.
  void uploadPart(std::span<const char> bytes, const std::string& uploadID, std::int64_t partNumber,
                  const PartCallback& onProgress, const PartURLRequest& partURL, std::stop_token stop) const;

  // The storage's status rules, in order: no HTTP status ->
  // invalidResponse "Original storage returned an invalid response."; 401 or
  // 403 -> signedURLExpired; 2xx -> accepted; other below 500 ->
  // invalidResponse "Original storage returned HTTP <n>."; 500 and above ->
  // api(n, temporary_failure, "Original storage temporarily unavailable.").
  static void checkResponse(std::optional<int> status);

 private:
  void downloadOnce(const Components::Schemas::Item& item, const std::string& version,
                    const std::filesystem::path& destination, const DownloadCallback& onProgress,
                    std::stop_token stop) const;
  void reach(std::string_view point) const {
    if (hooks_ && hooks_->reached) hooks_->reached(point);
  }

  Settings settings_;
  SyncAPI api_;
  std::string workspace_;
  std::shared_ptr<const StorageTransport> transport_;  // never null
  const EngineTestHooks* hooks_;                       // tests only; not owned
};

}  // namespace vantrel
