// The upload operations of the service API (multipart uploads: the bytes
// go to signed storage URLs, never through these operations).
//
//   initiateUpload    POST /workspaces/{}/uploads               key, UploadRequest -> Upload
//   resumeUpload      GET  /workspaces/{}/uploads/{}            include=etags      -> Upload
//   abortUpload       POST /workspaces/{}/uploads/{}/abort      (no body)          -> AbortReceipt
//   getUploadPartURL  GET  /workspaces/{}/uploads/{}/parts/{n}  n in decimal       -> PartURL
//   finalizeUpload    POST /workspaces/{}/uploads/{}/finalize   key (no body)      -> Item
// All document 400, 401, 403, 404 and 503; besides, initiate and abort 409,
// resume and part URL 410, finalize 409, 410 and 422.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/client/operation_inputs.h"
#include "sync/client/operation_output.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_transfers.h"

namespace vantrel::Operations {

namespace initiateUpload {
inline constexpr std::string_view id = "initiateUpload";
using AcceptableContentType = vantrel::AcceptableContentType;
using Input = IdempotentInputWithBody<WorkspacePath, Components::Schemas::UploadRequest>;
using Output = OperationOutput<Components::Schemas::Upload, 400, 401, 403, 404, 409, 503>;
}  // namespace initiateUpload

namespace resumeUpload {
inline constexpr std::string_view id = "resumeUpload";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Query {
  enum class includePayload { etags };
  std::optional<includePayload> include{};
  friend bool operator==(const Query&, const Query&) = default;
};
constexpr json::TextEnumCases<1> textEnumCases(Query::includePayload) {
  return {"Operations.resumeUpload.Input.Query.includePayload", {"etags"}};
}
using Input = PathQueryInput<UploadPath, Query>;
using Output = OperationOutput<Components::Schemas::Upload, 400, 401, 403, 404, 410, 503>;
}  // namespace resumeUpload

namespace abortUpload {
inline constexpr std::string_view id = "abortUpload";
using AcceptableContentType = vantrel::AcceptableContentType;
using Input = PathOnlyInput<UploadPath>;
using Output = OperationOutput<Components::Schemas::AbortReceipt, 400, 401, 403, 404, 409, 503>;
}  // namespace abortUpload

namespace getUploadPartURL {
inline constexpr std::string_view id = "getUploadPartURL";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Path {
  std::string workspaceId{};
  std::string uploadId{};
  std::int64_t partNumber = 0;
  friend bool operator==(const Path&, const Path&) = default;
};
using Input = PathOnlyInput<Path>;
using Output = OperationOutput<Components::Schemas::PartURL, 400, 401, 403, 404, 410, 503>;
}  // namespace getUploadPartURL

namespace finalizeUpload {
inline constexpr std::string_view id = "finalizeUpload";
using AcceptableContentType = vantrel::AcceptableContentType;
struct Input {
  using Path = UploadPath;
  using Headers = IdempotentHeaders;
  Path path{};
  Headers headers{};
  friend bool operator==(const Input&, const Input&) = default;
};
using Output = OperationOutput<Components::Schemas::Item, 400, 401, 403, 404, 409, 410, 422, 503>;
}  // namespace finalizeUpload

}  // namespace vantrel::Operations
