/*
 * Appends a folder's line to the user's GTK bookmarks by reading the whole file and replacing it
 * atomically. The marker is checked first and written last, so a failure in between leaves the
 * next call free to try again.
 */
#include "host/fuse/file_manager_bookmark.h"

#include <cstdlib>

#include "host/client/safe_text.h"
#include "platform/base/atomic_file.h"
#include "platform/base/percent_encode.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

std::filesystem::path bookmarksFile() {
  // An empty or relative value is passed over in favour of HOME.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "gtk-3.0" / "bookmarks";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "gtk-3.0" / "bookmarks";
}

}  // namespace

void bookmarkOnce(const std::filesystem::path& folder, const std::string& label, const std::filesystem::path& marker) {
  try {
    if (readFileIfExists(marker)) return;
    const std::filesystem::path file = bookmarksFile();
    std::string bookmarks = readFileIfExists(file).value_or("");
    const std::string uri = "file://" + percentEncode(folder.string(), true);
    // The character after the address ends it: without it, a bookmark of /a/bc would pass for one
    // of /a/b.
    if (bookmarks.find(uri + " ") == std::string::npos && bookmarks.find(uri + "\n") == std::string::npos) {
      if (!bookmarks.empty() && bookmarks.back() != '\n') bookmarks += '\n';
      // The label comes from the service: a line feed in it would add a line of its own.
      bookmarks += uri + " " + replacingControlCharacters(label, ' ') + "\n";
      std::filesystem::create_directories(file.parent_path());
      replaceFileAtomically(file, bookmarks);
    }
    // Also written when the folder was listed already, so removing that line later is respected
    // too.
    replaceFileAtomically(marker, "");
  } catch (const std::exception& error) {
    static const log::Logger* logger = new log::Logger("com.vantrel.host", "view");
    logger->notice("The file manager's bookmark was not added: %{public}s", {error.what()});
  }
}

}  // namespace vantrel::host
