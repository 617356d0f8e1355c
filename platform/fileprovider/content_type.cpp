#include "platform/fileprovider/content_type.h"

#include <gio/gio.h>

#include <memory>

namespace vantrel::fp {

namespace {

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

bool isUsableExtension(std::string_view extension) {
  return !extension.empty() && extension.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

const ContentType& ContentType::folder() {
  static const auto* const type = new ContentType("inode/directory");  // never destroyed
  return *type;
}

const ContentType& ContentType::data() {
  static const auto* const type = new ContentType("application/octet-stream");  // never destroyed
  return *type;
}

std::optional<ContentType> ContentType::fromFilenameExtension(std::string_view extension,
                                                              const ContentType& conformingTo) {
  if (!isUsableExtension(extension)) return std::nullopt;
  // The database maps names to types by patterns; a name that is only the
  // extension after a dot asks for exactly the extension's pattern.
  const std::string name = "x." + std::string(extension);
  gboolean uncertain = FALSE;
  const GText guessed(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  if (!guessed) return std::nullopt;
  ContentType type(guessed.get());
  // With no pattern for the name, the database answers the data type, unsure.
  if (uncertain && type == data()) return std::nullopt;
  if (!type.conformsTo(conformingTo)) return std::nullopt;
  return type;
}

ContentType ContentType::forFilename(std::string_view filename) {
  return fromFilenameExtension(pathExtension(filename), data()).value_or(data());
}

bool ContentType::conformsTo(const ContentType& other) const {
  return *this == other || g_content_type_is_a(identifier_.c_str(), other.identifier_.c_str());
}

std::string_view pathExtension(std::string_view filename) noexcept {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) return {};
  return filename.substr(dot + 1);
}

}  // namespace vantrel::fp
