/*
 * Builds coding paths, renders them as text and turns a failed read into a DecodingError. The
 * constructor puts the path into both the message and the user info, and passes these to the
 * CocoaError base together with a lone underlying error. The structured path and the full error
 * list stay in the object's own members.
 */
#include "sync/foundation/decoding_error.h"

#include <map>
#include <utility>

namespace vantrel {

CodingKey CodingKey::key(std::string name) { return CodingKey{std::move(name), std::nullopt}; }

CodingKey CodingKey::index(std::size_t position) {
  return CodingKey{"Index " + std::to_string(position), position};
}

std::string codingPathText(const CodingPath& path) {
  std::string text;
  for (const CodingKey& step : path) {
    if (step.intValue) {
      // A position attaches without a dot: key changes, index 0, key item gives "changes", then
      // "changes[0]", then "changes[0].item".
      text += "[" + std::to_string(*step.intValue) + "]";
    } else {
      if (!text.empty()) text += ".";
      text += step.stringValue;
    }
  }
  return text;
}

std::string_view kindName(DecodingError::Kind kind) noexcept {
  switch (kind) {
    case DecodingError::Kind::typeMismatch: return "typeMismatch";
    case DecodingError::Kind::valueNotFound: return "valueNotFound";
    case DecodingError::Kind::keyNotFound: return "keyNotFound";
    case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
  }
  return "dataCorrupted";
}

namespace {

std::string describeFailure(DecodingError::Kind kind, const CodingPath& path, const std::string& debug) {
  const std::string where = path.empty() ? std::string("the top level") : "\"" + codingPathText(path) + "\"";
  return "The data couldn't be read (" + std::string(kindName(kind)) + " at " + where + "): " + debug;
}

std::map<std::string, std::string> userInfoFor(const CodingPath& path, const std::string& debug) {
  return {{"NSDebugDescription", debug}, {"NSCodingPath", codingPathText(path)}};
}

// The single underlying error that the platform error object carries; a list
// of several has no single representative, so it stays on the DecodingError.
std::exception_ptr singleUnderlying(const std::vector<std::exception_ptr>& errors) {
  // An empty list also gives null, so front() is never called on it.
  return errors.size() == 1 ? errors.front() : nullptr;
}

}  // namespace

// The base is initialised before the members, so its arguments read codingPath, debugDescription
// and underlyingErrors while they are still intact; the moves come after.
DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription,
                             std::vector<std::exception_ptr> underlyingErrors)
    : CocoaError(coderReadCorrupt, describeFailure(kind, codingPath, debugDescription),
                 userInfoFor(codingPath, debugDescription), singleUnderlying(underlyingErrors)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)),
      underlyingErrors_(std::move(underlyingErrors)) {}

}  // namespace vantrel
