/*
 * Checks the way from a file name to its extension, from there to a registered type, and how types
 * conform to each other. The lookups use the machine's own shared-mime-info database, so the
 * expected types depend on what it registers.
 */
#include "platform/fileprovider/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::fp {
namespace {

TEST(ContentType, AFileNamesTypeFollowsItsPathExtension) {
  struct Row {
    const char* filename;
    const char* extension;
    const char* type;
  };
  const Row rows[] = {
      {"notes.txt", "txt", "text/plain"},
      {"Photo.JPG", "JPG", "image/jpeg"},  // the database's patterns ignore case
      {"archive.tar.gz", "gz", "application/gzip"},
      {"main.c", "c", "text/x-csrc"},
      {"page.html", "html", "text/html"},  // registered, though the database is unsure of it
      {".bashrc", "", "application/octet-stream"},  // a hidden file, not an extension
      {"Makefile", "", "application/octet-stream"},
      {"draft.", "", "application/octet-stream"},
      {"report.zzqqx", "zzqqx", "application/octet-stream"},  // unknown: plain data
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.filename);
    // Checking the extension separately shows whether a failing row went wrong in the split or in
    // the lookup.
    EXPECT_EQ(pathExtension(row.filename), row.extension);
    EXPECT_EQ(ContentType::forFilename(row.filename).identifier(), row.type);
  }
}

TEST(ContentType, ExtensionLookupAnswersOnlyConformingRegisteredTypes) {
  const ContentType text("text/plain");
  EXPECT_EQ(ContentType::fromFilenameExtension("c", text), ContentType("text/x-csrc"));
  // The extension is registered, but image/jpeg is no kind of text/plain; the next line finds it
  // under data().
  EXPECT_EQ(ContentType::fromFilenameExtension("jpg", text), std::nullopt);
  EXPECT_EQ(ContentType::fromFilenameExtension("jpg", ContentType::data()), ContentType("image/jpeg"));
  // The length of 5 keeps the NUL and the x; without it the string would end at "txt" and be
  // found.
  for (const std::string& extension : std::vector<std::string>{"", "zzqqx", "a/txt", std::string("txt\0x", 5)}) {
    SCOPED_TRACE(extension);
    EXPECT_EQ(ContentType::fromFilenameExtension(extension, ContentType::data()), std::nullopt);
  }
}

TEST(ContentType, FilesConformToDataAndFoldersOnlyToFolders) {
  EXPECT_TRUE(ContentType("text/x-csrc").conformsTo(ContentType("text/plain")));
  EXPECT_TRUE(ContentType("image/jpeg").conformsTo(ContentType::data()));
  EXPECT_TRUE(ContentType::data().conformsTo(ContentType::data()));
  // Conformance runs one way: text/plain is a kind of data, not the reverse.
  EXPECT_FALSE(ContentType::data().conformsTo(ContentType("text/plain")));
  EXPECT_TRUE(ContentType::folder().conformsTo(ContentType::folder()));
  // Because of this, forFilename(), which filters by data(), cannot answer the folder type.
  EXPECT_FALSE(ContentType::folder().conformsTo(ContentType::data()));
  EXPECT_FALSE(ContentType::data().conformsTo(ContentType::folder()));
}

}  // namespace
}  // namespace vantrel::fp
