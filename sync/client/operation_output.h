// The output of a typed operation, and how a reply becomes one.
//
// An output is one of: `ok` with the 200 record; one case per error status
// the operation documents, carrying that status's Components::Responses
// value; or `undocumented` with the status and the reply left unread.
//
// Reply handling (decode):
// - 200 decodes the operation's record; a documented status decodes
//   Components::Schemas::_Error; any other status (other 2xx included) gives
//   `undocumented` without reading the body;
// - before a body is read, its Content-Type must admit JSON (see
//   acceptsAsJSON), else UnexpectedContentTypeError;
// - no body is MissingBodyError; a body that does not decode is the
//   decoder's DecodingError. The body is read whole, without a size limit.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sync/client/http_message.h"
#include "sync/client/reply_errors.h"
#include "sync/foundation/json_coding.h"
#include "sync/foundation/responses.h"
#include "sync/foundation/schemas_error.h"

namespace vantrel {

// The head and the unread body of a reply whose status the operation does
// not document. The body compares by identity, never by content.
struct RawReply {
  http::HeaderFields headerFields;
  http::Body body;

  friend bool operator==(const RawReply& a, const RawReply& b) {
    return a.headerFields == b.headerFields && a.body == b.body;  // shared_ptr ==: same buffer
  }
};

namespace detail {
// The text of a reply body that must be read as JSON: checks the
// Content-Type first, then that there is a body. Throws
// UnexpectedContentTypeError or MissingBodyError.
const std::string& jsonReplyText(const http::HeaderFields& headers, const http::Body& body);
}  // namespace detail

// Reads a JSON reply body as T, with the checks of jsonReplyText.
template <class T>
T decodeJSONReply(const http::HeaderFields& headers, const http::Body& body) {
  return json::decode<T>(detail::jsonReplyText(headers, body));
}

template <class Record, int... DocumentedStatuses>
class OperationOutput {
 public:
  template <int Status>
  using ErrorCase = Components::Responses::ErrorReply<Status>;

  struct Ok {
    // The one form of a 200 body: JSON.
    struct Body {
      Record json{};
      friend bool operator==(const Body&, const Body&) = default;
    };
    Body body{};
    friend bool operator==(const Ok&, const Ok&) = default;
  };

  struct Undocumented {
    int statusCode = 0;
    RawReply rawReply;
    friend bool operator==(const Undocumented&, const Undocumented&) = default;
  };

  using Case = std::variant<Ok, ErrorCase<DocumentedStatuses>..., Undocumented>;

  template <int Status>
  static constexpr bool documents = ((Status == DocumentedStatuses) || ...);

  OperationOutput(Ok ok) : case_(std::move(ok)) {}
  template <int Status>
    requires documents<Status>
  OperationOutput(ErrorCase<Status> reply) : case_(std::move(reply)) {}
  OperationOutput(Undocumented undocumented) : case_(std::move(undocumented)) {}

  const Case& value() const noexcept { return case_; }

  // Each accessor returns its case, or throws http::UnexpectedStatusError
  // naming the accessor and carrying the whole output. Error accessors exist
  // only for the statuses the operation documents.
  const Ok& ok() const { return as<Ok>("ok"); }
  const ErrorCase<400>& badRequest() const requires documents<400> { return as<ErrorCase<400>>("badRequest"); }
  const ErrorCase<401>& unauthorized() const requires documents<401> { return as<ErrorCase<401>>("unauthorized"); }
  const ErrorCase<403>& forbidden() const requires documents<403> { return as<ErrorCase<403>>("forbidden"); }
  const ErrorCase<404>& notFound() const requires documents<404> { return as<ErrorCase<404>>("notFound"); }
  const ErrorCase<409>& conflict() const requires documents<409> { return as<ErrorCase<409>>("conflict"); }
  const ErrorCase<410>& gone() const requires documents<410> { return as<ErrorCase<410>>("gone"); }
  const ErrorCase<422>& unprocessableContent() const requires documents<422> {
    return as<ErrorCase<422>>("unprocessableContent");
  }
  const ErrorCase<503>& serviceUnavailable() const requires documents<503> {
    return as<ErrorCase<503>>("serviceUnavailable");
  }

  // The reply handling described at the top of this file.
  static OperationOutput decode(const http::Response& response, const http::Body& body) {
    if (response.status == 200) return Ok{{decodeJSONReply<Record>(response.headers, body)}};
    std::optional<OperationOutput> documented;
    static_cast<void>(
        ((response.status == DocumentedStatuses &&
          (documented.emplace(ErrorCase<DocumentedStatuses>{
               {decodeJSONReply<Components::Schemas::_Error>(response.headers, body)}}),
           true)) ||
         ...));
    if (documented) return std::move(*documented);
    return Undocumented{response.status, RawReply{response.headers, body}};
  }

  friend bool operator==(const OperationOutput&, const OperationOutput&) = default;

 private:
  template <class C>
  const C& as(std::string_view name) const {
    if (const C* found = std::get_if<C>(&case_)) return *found;
    throw http::UnexpectedStatusError(std::string(name), std::any(*this));
  }

  Case case_;
};

}  // namespace vantrel
