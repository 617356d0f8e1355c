// writeAll: writes a whole buffer to a file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/base/error.h"

namespace vantrel {

// Writes all `size` bytes of `data` to `fd`, across short writes and
// interrupted calls. Throws POSIXError ("write") when a write fails.
inline void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw POSIXError(errno, "write");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace vantrel
