/*
 * Checks the content type before the body, so a reply failing both reports the type.
 */
#include "sync/client/operation_output.h"

#include "sync/client/content_type.h"

namespace vantrel::detail {

const std::string& jsonReplyText(const http::HeaderFields& headers, const http::Body& body) {
  http::requireJSONContentType(headers);
  return http::requireBody(body);
}

}  // namespace vantrel::detail
