// The file-system operations of a DomainView, as libfuse's table. Each
// operation finds its view in the FUSE context's private data.
#pragma once

#include <exception>

struct fuse_operations;

namespace vantrel::host {

const fuse_operations& viewOperations();

// The errno a file manager understands for an error of the domain or of the
// local disk.
int errnoOf(const std::exception_ptr& error);

}  // namespace vantrel::host
