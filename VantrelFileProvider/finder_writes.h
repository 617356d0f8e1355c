// What the create, modify and delete requests share: the upload progress
// they report, the collision answer, and the account domain's workspace
// root as its catalog entry describes it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "VantrelFileProvider/extension_context.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/item_fields.h"
#include "platform/fileprovider/progress.h"
#include "sync/engine/workspace_sync.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel {

// The answer of a create or modify request's body: the item as the service
// now has it (a FinderItem of the request's context), the fields still
// pending and whether the system should fetch the contents again.
struct FinderWriteAnswer {
  std::shared_ptr<const fp::Item> item;
  fp::ItemFields pending;
  bool shouldFetch = false;
};

// The upload progress of a create or modify request, handed to the engine
// as its upload callback. For each report of (sent, expected) bytes with
// expected >= 1, the request's completed count becomes sent * total /
// expected (computed without overflow), at most total - 1, and only ever
// grows: the request reaches its full count only when the frame completes it
// after success. Reports with expected < 1 change nothing. The engine calls
// it from one transfer thread at a time; the progress must outlive it.
class FinderUploadProgress {
 public:
  explicit FinderUploadProgress(fp::Progress& progress) noexcept : progress_(&progress) {}

  void operator()(std::int64_t sent, std::int64_t expected) const;

  // This progress as the engine's callback.
  WorkspaceSync::UploadCallback callback() const { return *this; }

 private:
  fp::Progress* progress_;  // not owned
};

// The answer to `failure`, an error of a creation, rename or move of an item
// named `name` in `parent`: when it is the service's name_collision, the
// child of `parent` that collides with `name` (collidingItem, skipping
// `except`) becomes fp::Error::forCollision carrying it as the context's
// FinderItem; without such a child `failure` itself. Any other error is
// rethrown unchanged; so is a failure of the lookup. Always throws.
[[noreturn]] void rethrowWithCollidingItem(const ExtensionContext& context, std::exception_ptr failure,
                                           const std::string& parent, const std::string& name,
                                           const std::optional<std::string>& except, std::stop_token stop);

// The record of an account domain's workspace root from its catalog entry,
// without asking the service: the entry's rootMetadata, else a folder named
// by the entry's slug (folderRecord).
Components::Schemas::Item catalogRootRecord(const Components::Schemas::CatalogEntry& entry);

// Whether `id` is the workspace root of a context that has a catalog entry
// (an account domain's workspace folder).
bool isCatalogRoot(const ExtensionContext& context, const std::string& id);

}  // namespace vantrel
