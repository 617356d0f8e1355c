#include "platform/database/release_memory.h"

#include <malloc.h>

namespace vantrel::database {

bool releaseWriterCache(Database& database) noexcept {
  try {
    // Inside a write that has changed nothing every cached page is clean, so
    // shrink_memory can drop all of them.
    database.write([](WriteTransaction& transaction) { transaction.execute("PRAGMA shrink_memory"); });
  } catch (...) {
    return false;
  }
  // SQLite frees its pages one by one into whichever arena allocated them;
  // without a trim the process's resident size stays at its peak.
  ::malloc_trim(0);
  return true;
}

}  // namespace vantrel::database
