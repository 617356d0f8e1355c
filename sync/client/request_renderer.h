// Rendering an operation's input into a request: the request serializer
// shared by every typed operation.
//
// Path values, query names and values, and header parameter values are
// percent-encoded (see percentEncode), so a value never adds a path segment,
// a query item or a header line. Header fields are set in call order, so an
// operation sets its header parameters, then "Accept", then the body's
// "Content-Type".
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "sync/client/accept_entry.h"
#include "sync/client/runtime_client.h"
#include "sync/foundation/json_coding.h"

namespace vantrel {

class RequestRenderer {
 public:
  // A request with `method` and `pathTemplate`, each "{}" replaced in turn by
  // the next of `pathValues`, percent-encoded.
  // Throws URLError badURL when a value is empty or exactly "." or "..":
  // sent as is, such a segment would address another resource (an empty one
  // turns "/uploads/{}/parts/1" into "/uploads//parts/1"). Throws
  // std::invalid_argument when the number of values and placeholders differ.
  RequestRenderer(http::Method method, std::string_view pathTemplate,
                  std::initializer_list<std::string_view> pathValues);

  // Appends name=value in form style; an absent value adds nothing.
  RequestRenderer& query(std::string_view name, const std::optional<std::string>& value);
  // Sets the header parameter `name` to the percent-encoded value; an absent
  // value sets nothing.
  RequestRenderer& header(std::string_view name, const std::optional<std::string>& value);
  // Sets "Accept" (throws as renderAcceptList).
  RequestRenderer& accept(const AcceptList& list);

  // Sets "Content-Type: application/json; charset=utf-8" and the body: the
  // record with sorted keys, pretty printed. Throws what the encoder throws.
  template <class Record>
  RequestRenderer& jsonBody(const Record& record) {
    return jsonBodyText(json::encodeSortedPretty(record));
  }

  http::RenderedRequest rendered() const { return rendered_; }

 private:
  RequestRenderer& jsonBodyText(std::string text);

  http::RenderedRequest rendered_;
};

// The raw value of a present text enumeration value.
template <json::TextEnum E>
std::optional<std::string> rawValueOf(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return std::string(json::rawValue(*value));
}

}  // namespace vantrel
