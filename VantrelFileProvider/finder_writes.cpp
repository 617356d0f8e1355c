/*
 * Shared steps of Finder write requests. Upload reports are scaled to the request's own units and
 * held below completion. A failed write is turned into a collision error carrying the existing
 * item where one is found, and the workspace root is described and recognised from the catalog
 * entry without a request.
 */
#include "VantrelFileProvider/finder_writes.h"

#include <algorithm>
#include <utility>

#include "VantrelFileProvider/finder_item.h"
#include "platform/fileprovider/error.h"
#include "sync/engine/engine_errors.h"

namespace vantrel {

namespace {

// Wide enough for the product of two 64-bit counts.
__extension__ typedef __int128 WideCount;

}  // namespace

void FinderUploadProgress::operator()(std::int64_t sent, std::int64_t expected) const {
  if (expected < 1) return;
  const std::int64_t total = progress_->totalUnitCount();
  // With total 100, 50 of 200 bytes gives 25; 200 of 200 gives 100, which the next line holds at
  // 99.
  const auto scaled = static_cast<WideCount>(sent) * total / expected;
  const auto candidate = static_cast<std::int64_t>(std::min<WideCount>(scaled, total - 1));
  if (candidate > progress_->completedUnitCount()) progress_->setCompletedUnitCount(candidate);
}

void rethrowWithCollidingItem(const ExtensionContext& context, std::exception_ptr failure, const std::string& parent,
                              const std::string& name, const std::optional<std::string>& except,
                              std::stop_token stop) {
  if (!isServiceError(failure, SyncError::ServiceCode::name_collision)) std::rethrow_exception(failure);
  std::optional<Components::Schemas::Item> colliding = context.sync().collidingItem(parent, name, except, stop);
  if (!colliding) std::rethrow_exception(failure);
  throw fp::Error::forCollision(context.item(std::move(*colliding)));
}

Components::Schemas::Item catalogRootRecord(const Components::Schemas::CatalogEntry& entry) {
  return entry.rootMetadata ? *entry.rootMetadata : folderRecord(entry.workspace.rootId, entry.slug);
}

// A context without a catalog entry answers false for every id.
bool isCatalogRoot(const ExtensionContext& context, const std::string& id) {
  return context.entry() && id == context.entry()->workspace.rootId;
}

}  // namespace vantrel
