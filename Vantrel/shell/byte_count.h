// The byte count of a file size as the desktop's file views write it, in
// decimal units: "0 bytes", "1 byte", "999 bytes", "12 KB", "1.5 MB",
// "2.25 GB", "1.2 TB" (no trailing zeros after the point).
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

std::string formatFileByteCount(std::int64_t bytes);

}  // namespace vantrel
