// The request and reply model of the HTTP client runtime.
//
// A request names no scheme or authority: its path (with the rendered query)
// is joined to the server URL only by the transport (see url_rendering.h).
// Bodies are immutable buffers shared by copies; "no body" is a null Body,
// and a transport hands back a zero-length reply body as no body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sync/client/header_fields.h"

namespace vantrel::http {

enum class Method { GET, POST, PATCH, PUT, DELETE };

// "GET", "POST", "PATCH", "PUT" or "DELETE".
std::string_view methodName(Method method);

struct Request {
  Method method = Method::GET;
  // The rendered path with its query, if any ("/me", "/workspaces/w/changes?cursor=c").
  std::string pathAndQuery;
  HeaderFields headers;

  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  int status = 0;
  HeaderFields headers;

  friend bool operator==(const Response&, const Response&) = default;
};

// A body, or none (null). Copies share one buffer, so a body compares by
// identity where identity is asked for (an unread reply body).
using Body = std::shared_ptr<const std::string>;

// A body holding `bytes`; an empty text still makes a (zero-length) body.
inline Body makeBody(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// A reply head with its body.
struct Reply {
  Response response;
  Body body;
};

}  // namespace vantrel::http
