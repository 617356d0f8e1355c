/*
 * Gives route handlers their shared checks on a request: its query items, its JSON body, the
 * calling user and that user's workspace membership. A check that fails throws a FakeError
 * carrying the code and message for the client, so handlers need no error branches of their own.
 * memberWorkspace builds on userId, which needs the route's bearer check to have set the user
 * first.
 */
#include <algorithm>
#include <string>

#include "testing/fake_service/fake_service.h"

namespace vantrel::fake {

namespace {

// The coding path of the first null inside `value`, if any.
std::optional<std::string> firstNull(const json::Json& value, const std::string& path) {
  // A body that is itself null gives an empty path, not an empty optional, so callers must test
  // the optional and not the text.
  if (value.is_null()) return path;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Members are joined by dots and elements by brackets: {"a": [1, null]} descends with "a"
      // and reports "a[1]".
      if (auto found = firstNull(member, path.empty() ? key : path + "." + key)) return found;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto found = firstNull(value[i], path + "[" + std::to_string(i) + "]")) return found;
    }
  }
  return std::nullopt;
}

bool isJsonMediaType(std::string_view field) {
  // Parameters after the semicolon do not count, nor do case and blanks: "Application/JSON;
  // charset=utf-8" is accepted.
  std::string type(field.substr(0, field.find(';')));
  std::erase_if(type, [](char c) { return c == ' ' || c == '\t'; });
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "application/json";
}

}  // namespace

loopback::ScriptedReply errorReply(ErrorCode code, std::string_view message) {
  return jsonReply(Schemas::_Error{code, std::string(message)}, statusOf(code));
}

std::optional<std::string> RouteContext::queryValue(std::string_view name) const {
  std::optional<std::string> value;
  for (const QueryItem& item : query) {
    if (item.name != name) continue;
    // A second match is refused even when both values are equal, so no handler depends on which
    // one wins.
    if (value) throw FakeError(ErrorCode::invalid_request, "The query item " + item.name + " is repeated.");
    value = item.value;
  }
  return value;
}

void RouteContext::allowQuery(std::initializer_list<std::string_view> allowed) const {
  for (const QueryItem& item : query) {
    if (std::find(allowed.begin(), allowed.end(), item.name) == allowed.end()) {
      throw FakeError(ErrorCode::invalid_request, "Unknown query item " + item.name + ".");
    }
  }
}

json::Json RouteContext::parsedBody() const {
  // A missing Content-Type is treated as an empty one and refused.
  if (!isJsonMediaType(request.header("Content-Type").value_or(""))) {
    throw FakeError(ErrorCode::invalid_request, "The body must be application/json.");
  }
  json::Json body;
  try {
    body = json::parse(request.body);
  } catch (const DecodingError& error) {
    refuseBody(error);
  }
  if (const auto path = firstNull(body, "")) {
    throw FakeError(ErrorCode::invalid_request, "Null is not a value (at \"" + *path + "\").");
  }
  return body;
}

void RouteContext::refuseBody(const DecodingError& error) {
  throw FakeError(ErrorCode::invalid_request, std::string(kindName(error.kind())) + " at \"" +
                                                  codingPathText(error.codingPath()) +
                                                  "\": " + error.debugDescription());
}

void RouteContext::requireNoBody() const {
  if (!request.body.empty()) throw FakeError(ErrorCode::invalid_request, "This operation takes no body.");
}

const std::string& RouteContext::userId() const {
  // This is a mistake in how the route was registered, not in the request, so it is no FakeError.
  if (!user) throw std::logic_error("fake service: a route without the bearer check asked for its user");
  return user->userId;
}

FakeWorkspace& RouteContext::memberWorkspace(bool writable) const {
  const std::string& workspaceId = pathParameters.at(0);
  const Membership* membership = state.membership(userId(), workspaceId);
  // Membership comes before the workspace lookup, so a caller without one learns nothing more than
  // that.
  if (!membership) throw FakeError(ErrorCode::forbidden, "You are not a member of this workspace.");
  if (writable && membership->role == Role::reader) {
    throw FakeError(ErrorCode::forbidden, "Readers cannot change this workspace.");
  }
  return state.workspace(workspaceId);
}

}  // namespace vantrel::fake
