// The file-system operations of a DomainView, as libfuse's table. Each
// operation finds its view in the FUSE context's private data.
#pragma once

struct fuse_operations;

namespace vantrel::host {

const fuse_operations& viewOperations();

}  // namespace vantrel::host
