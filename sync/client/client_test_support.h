// Test support for the typed client: valid 200 bodies of the service
// records, error bodies, and the name of an output's case. Used by tests only.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "sync/client/http_message.h"
#include "sync/foundation/responses.h"

namespace vantrel::testing {

// Smallest valid JSON of each 200 record.
inline constexpr const char* kIdentityJSON = R"({"userId":"u1","workspaces":[]})";
// The same text as kIdentityJSON, so a body alone does not show which of the two records a test
// meant.
inline constexpr const char* kCatalogJSON = R"({"userId":"u1","workspaces":[]})";
inline constexpr const char* kItemJSON = R"({"id":"i1","name":"a.txt","kind":"file","metadataVersion":3})";
inline constexpr const char* kItemPageJSON = R"({"items":[],"watermark":"w1"})";
inline constexpr const char* kChangePageJSON = R"({"changes":[],"cursor":"c2"})";
inline constexpr const char* kShareLinkJSON = R"({"id":"s1"})";
inline constexpr const char* kReceiptJSON = R"({"itemId":"i1"})";
// The expiry has milliseconds here and whole seconds in kPartURLJSON and kDownloadJSON, so a date
// reader used with all three bodies must take both forms.
inline constexpr const char* kUploadJSON =
    R"({"uploadId":"u1","state":"pending","partSize":8,"completedParts":[],"expiresAt":"2024-01-01T00:00:00.000Z"})";
inline constexpr const char* kAbortReceiptJSON = R"({"aborted":true})";
inline constexpr const char* kPartURLJSON = R"({"url":"https://s.test/p","expiresAt":"2024-01-01T00:00:00Z"})";
inline constexpr const char* kDownloadJSON =
    R"({"url":"https://s.test/d","expiresAt":"2024-01-01T00:00:00Z","contentVersionId":"v1","size":1,"sha256":"ab"})";

// A service error body with `code`.
inline std::string errorJSON(const std::string& code) {
  // The code goes in without JSON escaping, so it must hold no quote, backslash or control
  // character. For "gone" the result is {"code":"gone","message":"ignored"}.
  return R"({"code":")" + code + R"(","message":"ignored"})";
}

inline http::HeaderFields jsonHeaders() { return {{"Content-Type", "application/json"}}; }

// The argument carries only a type, from which Status is deduced; no ErrorReply object is made. A
// type that is not an ErrorReply matches no overload and fails to compile.
template <int Status>
constexpr const char* errorCaseName(std::type_identity<Components::Responses::ErrorReply<Status>>) {
  // A new error status needs its own case here, or tests see "?" as its name.
  switch (Status) {
    case 400: return "badRequest";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "notFound";
    case 409: return "conflict";
    case 410: return "gone";
    case 422: return "unprocessableContent";
    case 503: return "serviceUnavailable";
    default: return "?";
  }
}

// "ok", the error case's name, or "undocumented(<status>)".
template <class Output>
std::string caseName(const Output& output) {
  // Each alternative of the output's variant gets its own instance of the lambda, with Held as its
  // plain type.
  return std::visit(
      [](const auto& held) -> std::string {
        using Held = std::decay_t<decltype(held)>;
        // The branches must be if constexpr: statusCode is then asked only of Undocumented, and
        // errorCaseName is called only for the remaining types. An undocumented 418 gives
        // "undocumented(418)".
        if constexpr (std::is_same_v<Held, typename Output::Ok>) {
          return "ok";
        } else if constexpr (std::is_same_v<Held, typename Output::Undocumented>) {
          return "undocumented(" + std::to_string(held.statusCode) + ")";
        } else {
          return errorCaseName(std::type_identity<Held>{});
        }
      },
      output.value());
}

}  // namespace vantrel::testing
