/*
 * Turns a request method into its upper-case name.
 */
#include "sync/client/http_message.h"

namespace vantrel::http {

std::string_view methodName(Method method) {
  switch (method) {
    case Method::GET: return "GET";
    case Method::POST: return "POST";
    case Method::PATCH: return "PATCH";
    case Method::PUT: return "PUT";
    case Method::DELETE: return "DELETE";
  }
  // Reached only when a cast produced a value outside the enumerators.
  return "GET";
}

}  // namespace vantrel::http
