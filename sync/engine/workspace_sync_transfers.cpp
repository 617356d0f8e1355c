// Downloads: the engine's side of the content storage. The bytes travel on
// the process-wide storage transport, never on the API's session.
#include "sync/engine/workspace_sync.h"

namespace vantrel {

Originals WorkspaceSync::originals() const {
  return Originals(settings_, api_, workspaceID(), StorageTransport::shared(), hooks_);
}

void WorkspaceSync::materialize(const Components::Schemas::Item& item, const std::string& version,
                                const std::filesystem::path& destination,
                                const Originals::DownloadCallback& onProgress, std::stop_token stop) const {
  originals().download(item, version, destination, onProgress, stop);
}

}  // namespace vantrel
