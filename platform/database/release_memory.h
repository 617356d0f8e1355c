// Giving back the memory that a bulk write leaves in the writer's page cache.
#pragma once

#include "platform/database/database.h"

namespace vantrel::database {

// Empties the writer connection's page cache and returns the process's free
// heap memory to the operating system.
//
// A writer configured with a large page cache for bulk writes (a snapshot
// install, the first listing of a large folder) keeps every page it touched
// cached up to that limit for as long as the connection lives, and the
// memory SQLite frees later stays with the allocator unless it is handed
// back. Call this once such a write has committed; the next writes read
// their pages again as they need them.
//
// Runs in a write of its own, so it waits for the running one. Best effort:
// when that write fails (SQLITE_BUSY, or SQLITE_MISUSE inside a write of the
// same Database on this thread) nothing is released and it returns false;
// nothing stored changes either way. Reader connections keep their caches.
bool releaseWriterCache(Database& database) noexcept;

}  // namespace vantrel::database
