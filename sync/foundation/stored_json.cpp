/*
 * Turns stored JSON text into UUIDs and URLs, and reports text that does not parse as corrupted
 * data at the path of the value.
 */
#include "sync/foundation/stored_json.h"

#include <optional>
#include <utility>

namespace vantrel::json {

Uuid JsonCoding<Uuid>::decode(const Json& value, const Path& path) {
  const std::string_view text = decodeText(value, path);
  if (const std::optional<Uuid> uuid = Uuid::parse(text)) return *uuid;
  throwDataCorrupted(path, "Attempted to decode UUID from invalid UUID string.");
}

Url decodeUrl(std::string_view text, const Path& path) {
  // Moves the URL out of the local optional instead of copying it.
  if (std::optional<Url> url = Url::parse(text)) return *std::move(url);
  throwDataCorrupted(path, "Invalid URL string.");
}

}  // namespace vantrel::json
