// The file-system operations of a DomainView, as libfuse's table. Each
// operation finds its view in the FUSE context's private data.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>

struct fuse_operations;

namespace vantrel::host {

class DomainView;

const fuse_operations& viewOperations();

// What the kernel is answered now for the names in `folder` (a path below
// the mount), as KernelCache's stamps; none when the folder is not there.
// Reads what the replica holds: never lists a folder or waits for the service.
std::optional<std::map<std::string, std::string>> stampsIn(DomainView& view, const std::string& folder);

// The errno a file manager understands for an error of the domain or of the
// local disk.
int errnoOf(const std::exception_ptr& error);

}  // namespace vantrel::host
