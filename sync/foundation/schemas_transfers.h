// The records of content transfers: the upload request with its target, the
// upload session, signed part and download URLs, and the abort receipt.
//
// The service never carries file bytes: it hands out signed storage URLs, which
// callers must check before use. Nothing here checks a URL or a digest.
// UploadRequest values are also kept in the sync engine's pending-upload
// journal in this same JSON form and read back as strictly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/wire_date_coding.h"

namespace vantrel::Components::Schemas {

// Upload target: a file that does not exist yet.
struct NewFile {
  enum class modePayload { create };

  modePayload mode = modePayload::create;  // required on read and always written: it tells the targets apart
  std::string itemId{};  // chosen by the caller
  std::string parentId{};
  std::string name{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("mode", &NewFile::mode), json::field("itemId", &NewFile::itemId),
                      json::field("parentId", &NewFile::parentId), json::field("name", &NewFile::name)};
  }
};

constexpr json::TextEnumCases<1> textEnumCases(NewFile::modePayload) {
  return {"Components.Schemas.NewFile.modePayload", {"create"}};
}

// Upload target: new contents of an existing file.
struct Replacement {
  enum class modePayload { replace };

  modePayload mode = modePayload::replace;
  std::string itemId{};
  std::string baseContentVersionId{};  // the contents the upload replaces
  std::optional<std::int64_t> baseMetadataVersion{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("mode", &Replacement::mode), json::field("itemId", &Replacement::itemId),
                      json::field("baseContentVersionId", &Replacement::baseContentVersionId),
                      json::field("baseMetadataVersion", &Replacement::baseMetadataVersion)};
  }
};

constexpr json::TextEnumCases<1> textEnumCases(Replacement::modePayload) {
  return {"Components.Schemas.Replacement.modePayload", {"replace"}};
}

// The body of initiateUpload.
struct UploadRequest {
  // Written as the bare object of the target it holds; read as NewFile first.
  using targetPayload = std::variant<NewFile, Replacement>;

  targetPayload target{};
  std::int64_t size = 0;  // of the complete contents, in bytes
  std::string sha256{};  // of the complete contents, hexadecimal

  static constexpr auto codingKeys() {
    return std::tuple{json::field("target", &UploadRequest::target), json::field("size", &UploadRequest::size),
                      json::field("sha256", &UploadRequest::sha256)};
  }
};

constexpr std::string_view unionName(std::type_identity<UploadRequest::targetPayload>) {
  return "Components.Schemas.UploadRequest.targetPayload";
}

// An upload session as the service reports it. Parts are numbered from 1;
// part n starts at byte (n - 1) * partSize of the contents.
struct Upload {
  enum class statePayload { pending, committed };

  // The storage's entity tag of one received part.
  struct partETagsPayloadPayload {
    std::int64_t number = 0;
    std::string etag{};

    static constexpr auto codingKeys() {
      return std::tuple{json::field("number", &partETagsPayloadPayload::number),
                        json::field("etag", &partETagsPayloadPayload::etag)};
    }
  };

  std::string uploadId{};
  statePayload state{};
  std::int64_t partSize = 0;
  std::vector<std::int64_t> completedParts{};  // required, may be empty; order counts for equality
  std::optional<std::vector<partETagsPayloadPayload>> partETags{};
  WireDate::TimePoint expiresAt{};
  std::optional<Item> publishedItem{};  // once the session is committed

  static constexpr auto codingKeys() {
    return std::tuple{json::field("uploadId", &Upload::uploadId), json::field("state", &Upload::state),
                      json::field("partSize", &Upload::partSize),
                      json::field("completedParts", &Upload::completedParts),
                      json::field("partETags", &Upload::partETags), json::field("expiresAt", &Upload::expiresAt),
                      json::field("publishedItem", &Upload::publishedItem)};
  }
};

constexpr json::TextEnumCases<2> textEnumCases(Upload::statePayload) {
  return {"Components.Schemas.Upload.statePayload", {"pending", "committed"}};
}

// The reply of getUploadPartURL: where to send one part.
struct PartURL {
  std::string url{};
  WireDate::TimePoint expiresAt{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("url", &PartURL::url), json::field("expiresAt", &PartURL::expiresAt)};
  }
};

// The reply of abortUpload.
struct AbortReceipt {
  bool aborted = false;

  static constexpr auto codingKeys() { return std::tuple{json::field("aborted", &AbortReceipt::aborted)}; }
};

// The reply of getDownload: where to fetch one content version, and what the
// fetched contents must measure.
struct Download {
  std::string url{};
  WireDate::TimePoint expiresAt{};
  std::string contentVersionId{};
  std::int64_t size = 0;
  std::string sha256{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("url", &Download::url), json::field("expiresAt", &Download::expiresAt),
                      json::field("contentVersionId", &Download::contentVersionId),
                      json::field("size", &Download::size), json::field("sha256", &Download::sha256)};
  }
};

}  // namespace vantrel::Components::Schemas
