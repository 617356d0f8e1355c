// ContentType: what kind of contents an item has, named as the desktop names
// it, by its shared-mime-info type ("inode/directory", "text/plain", ...).
//
// Lookups go through GIO over the machine's shared-mime-info database, so
// they follow the same associations as the file manager. Two types are
// always known: the folder type and the data type, the most general type of
// file contents, which every file type conforms to and folders do not.
//
// What a file name's extension is (pathExtension): the text after the last
// "." of the name, when that dot is neither the name's first nor its last
// character. So "notes.txt" has "txt", "archive.tar.gz" has "gz", and
// ".bashrc", "Makefile" and "draft." have none: a leading dot marks a hidden
// file, not an extension, as the desktop's own rules read it.
//
// Values are immutable and thread-safe; lookups may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::fp {

class ContentType {
 public:
  // The type named `identifier`, a shared-mime-info type name. Not checked
  // against the database: an unknown name conforms only to itself.
  explicit ContentType(std::string identifier) : identifier_(std::move(identifier)) {}

  // "inode/directory".
  static const ContentType& folder();
  // "application/octet-stream".
  static const ContentType& data();

  // The type that the database registers for names ending in
  // ".<extension>" (letter case ignored, as the database's patterns are),
  // when that type conforms to `conformingTo`. None when the extension is
  // empty, holds "/" or a NUL, is registered for no type, or its type does
  // not conform.
  static std::optional<ContentType> fromFilenameExtension(std::string_view extension,
                                                          const ContentType& conformingTo);

  // The type of a file named `filename`: the type of its path extension
  // conforming to data(), else data() itself. Never the folder type.
  static ContentType forFilename(std::string_view filename);

  const std::string& identifier() const noexcept { return identifier_; }

  // True when this type is `other` or a kind of it in the database's
  // hierarchy ("text/x-csrc" conforms to "text/plain" and to data()).
  bool conformsTo(const ContentType& other) const;

  friend bool operator==(const ContentType&, const ContentType&) = default;

 private:
  std::string identifier_;
};

// The extension of a file name by the rule above; empty when it has none.
std::string_view pathExtension(std::string_view filename) noexcept;

}  // namespace vantrel::fp
