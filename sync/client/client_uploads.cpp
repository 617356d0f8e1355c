// Request rendering of the upload operations other than the upload start
// (rendered with the mutations, which it resembles).
#include <string>

#include "sync/client/client.h"
#include "sync/client/request_renderer.h"

namespace vantrel {

using http::Method;

// The path values stand in the order of the {} marks, workspace first and upload second; swapping
// them would still compile.
http::RenderedRequest Client::serializeResumeUpload(const Operations::resumeUpload::Input& input) {
  return RequestRenderer(Method::GET, "/workspaces/{}/uploads/{}", {input.path.workspaceId, input.path.uploadId})
      .query("include", rawValueOf(input.query.include))
      .accept(input.headers.accept)
      .rendered();
}

// A POST that sets neither a body nor an Idempotency-Key, unlike finalize below.
http::RenderedRequest Client::serializeAbortUpload(const Operations::abortUpload::Input& input) {
  return RequestRenderer(Method::POST, "/workspaces/{}/uploads/{}/abort",
                         {input.path.workspaceId, input.path.uploadId})
      .accept(input.headers.accept)
      .rendered();
}

http::RenderedRequest Client::serializeGetUploadPartURL(const Operations::getUploadPartURL::Input& input) {
  // Path values are given as text, so part 7 becomes "7". The named string lives until the whole
  // chain below has run.
  const std::string partNumber = std::to_string(input.path.partNumber);
  return RequestRenderer(Method::GET, "/workspaces/{}/uploads/{}/parts/{}",
                         {input.path.workspaceId, input.path.uploadId, partNumber})
      .accept(input.headers.accept)
      .rendered();
}

http::RenderedRequest Client::serializeFinalizeUpload(const Operations::finalizeUpload::Input& input) {
  // Of the four operations here only this one sends an Idempotency-Key. The key comes from the
  // caller, so a repeat of the same finalize must pass the same one again.
  return RequestRenderer(Method::POST, "/workspaces/{}/uploads/{}/finalize",
                         {input.path.workspaceId, input.path.uploadId})
      .header("Idempotency-Key", input.headers.Idempotency_hyphen_Key)
      .accept(input.headers.accept)
      .rendered();
}

}  // namespace vantrel
