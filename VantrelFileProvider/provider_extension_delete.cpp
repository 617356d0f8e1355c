// Deleting items for good (moving to the trash is a modification). An
// account domain's workspace folder is never deleted: the request is
// rejected with the folder as it now is, before the service is asked. The
// engine journals the deletion, so a repeated request sends nothing more; a
// stale base version at the service rejects the deletion.
#include <utility>

#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_error.h"
#include "VantrelFileProvider/finder_item.h"
#include "VantrelFileProvider/finder_log.h"
#include "VantrelFileProvider/finder_writes.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/fileprovider/error.h"
#include "sync/engine/engine_errors.h"
#include "sync/engine/workspace_access.h"

namespace vantrel {

namespace {

void deleteForGood(const ExtensionContext& context, const fp::ItemIdentifier& identifier,
                const fp::ItemVersion& baseVersion, std::stop_token stop) {
  const std::string id = context.itemID(identifier);
  if (isCatalogRoot(context, id)) {
    throw fp::Error::forRejectedDeletion(context.item(catalogRootRecord(*context.entry())));
  }
  requireFinderWrite(context.sync().mount().workspace, id, false);
  const DecodedVersion base = decodeVersion(baseVersion);
  finder_log::deleteItem(id, base.metadata);
  try {
    context.sync().deleteItem(id, base.metadata, base.content, std::move(stop));
  } catch (const SyncError& error) {
    if (isServiceError(error, SyncError::ServiceCode::stale_base)) throw fp::Error(fp::Error::deletionRejected);
    throw;
  }
}

}  // namespace

std::shared_ptr<fp::Progress> ProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                            const fp::ItemVersion& baseVersion,
                                                            fp::DeleteItemOptions, const fp::Request&,
                                                            DeleteCompletion completion) {
  return startRequest<Nothing>(
      identifier, true, kRequestUnits,
      [identifier, baseVersion](const ExtensionContext& context, fp::Progress&, std::stop_token stop) {
        deleteForGood(context, identifier, baseVersion, std::move(stop));
        return Nothing{};
      },
      [this, completion = std::move(completion)](std::optional<Nothing> done, std::exception_ptr error) {
        completion(finderError(error));
        if (done) signalWorkingSet();
      });
}

}  // namespace vantrel
