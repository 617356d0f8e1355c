/*
 * Builds a request in steps on one rendered_ value: the constructor fills the path template, then
 * the chained calls add query items, headers and a body. Query items are appended to the path's
 * own string, so the path must be complete first, which the constructor ensures.
 */
#include "sync/client/request_renderer.h"

#include <stdexcept>
#include <utility>

#include "platform/base/url_error.h"
#include "sync/client/content_type.h"
#include "sync/client/url_rendering.h"

namespace vantrel {

namespace {

constexpr std::string_view kPlaceholder = "{}";

// Eats the template from the left, so "{}" inside a value is never taken for a placeholder. With
// "/a/{}/b" and the value x, the first pass appends "/a/" and x, and the rest "/b" is added after
// the loop.
std::string renderPath(std::string_view pathTemplate, std::initializer_list<std::string_view> values) {
  std::string path;
  auto value = values.begin();
  while (true) {
    const auto placeholder = pathTemplate.find(kPlaceholder);
    if (placeholder == std::string_view::npos) break;
    if (value == values.end()) throw std::invalid_argument("A path template has more placeholders than values.");
    // Compares the whole raw value before encoding, so "a..b" or "..." passes.
    if (value->empty() || *value == "." || *value == "..") {
      throw URLError(URLError::badURL, "A path parameter cannot be empty, \".\" or \"..\".");
    }
    path += pathTemplate.substr(0, placeholder);
    path += http::percentEncode(*value++);
    pathTemplate.remove_prefix(placeholder + kPlaceholder.size());
  }
  if (value != values.end()) throw std::invalid_argument("A path template has fewer placeholders than values.");
  path += pathTemplate;
  return path;
}

}  // namespace

RequestRenderer::RequestRenderer(http::Method method, std::string_view pathTemplate,
                                 std::initializer_list<std::string_view> pathValues) {
  rendered_.request.method = method;
  rendered_.request.pathAndQuery = renderPath(pathTemplate, pathValues);
}

RequestRenderer& RequestRenderer::query(std::string_view name, const std::optional<std::string>& value) {
  http::appendQueryItem(rendered_.request.pathAndQuery, name, value);
  return *this;
}

RequestRenderer& RequestRenderer::header(std::string_view name, const std::optional<std::string>& value) {
  // An empty string is still a value and sets the header; only nullopt skips it.
  if (value) rendered_.request.headers.set(name, http::percentEncode(*value));
  return *this;
}

RequestRenderer& RequestRenderer::accept(const AcceptList& list) {
  rendered_.request.headers.set("Accept", renderAcceptList(list));
  return *this;
}

RequestRenderer& RequestRenderer::jsonBodyText(std::string text) {
  rendered_.request.headers.set("Content-Type", http::kJSONRequestContentType);
  rendered_.body = http::makeBody(std::move(text));
  return *this;
}

}  // namespace vantrel
