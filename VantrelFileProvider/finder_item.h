// FinderItem: a service item as the extension shows it to the system;
// accountFolder: the root and trash folders of an account domain, which no
// service item stands behind; decodeVersion: the base version the system
// hands back with a write, read back into the engine's versions.
//
// A FinderItem answers nine properties from the service's record and the
// workspace that holds it:
//   identifier   AccountMount::identifier in an account domain, else
//                finderIdentifier (the workspace root is the root
//                container); the legacy trash folder is the trash container
//   parent       the trash container for the top of a trashed subtree, the
//                root container without a parent, else the parent's
//                identifier (items below a trashed top keep their parent)
//   filename     the catalog slug for an account domain's workspace root,
//                else the service's name, unchanged
//   contentType  the folder type for folders, else the type of the name's
//                extension conforming to data, else data
//   documentSize the service's size; none without one
//   contentPolicy  downloadLazily
//   itemVersion  content: the content version id ("" without one), metadata:
//                the metadata version in decimal; an account domain's
//                workspace root has content = its avatar revision and
//                metadata = "<slug>:<generation>:<metadata version>"
//   capabilities 1 for a reader's items and the legacy trash folder; 37 for
//                a trashed top, 33 below one; 3 for the workspace root; 63
//                otherwise
//   userInfo     "canView" (not trashed, not a container), "canShare"
//                (canView and editor), "publicLinkBlocked.inherited" only
//                when the record says true
// Immutable; any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/fileprovider/item.h"
#include "sync/account/account_mount.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel {

class FinderItem final : public fp::Item {
 public:
  // `account` and `entry` are none in a legacy single-workspace domain;
  // `isTrashContainer` only for that domain's synthetic trash folder.
  FinderItem(Components::Schemas::Item model, Components::Schemas::Workspace workspace,
             std::shared_ptr<const AccountMount> account, std::optional<Components::Schemas::CatalogEntry> entry,
             bool isTrashContainer = false);

  const Components::Schemas::Item& model() const noexcept { return model_; }
  const Components::Schemas::Workspace& workspace() const noexcept { return workspace_; }

  fp::ItemIdentifier itemIdentifier() const override;
  fp::ItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<fp::ContentType> contentType() const override;
  std::optional<std::int64_t> documentSize() const override;
  fp::ContentPolicy contentPolicy() const override;
  std::optional<fp::ItemVersion> itemVersion() const override;
  fp::Capabilities capabilities() const override;
  fp::UserInfo userInfo() const override;

 private:
  // The identifier of item `id` of the workspace in this domain.
  fp::ItemIdentifier identifierOf(const std::string& id) const;
  // The account domain's workspace root (with its catalog entry).
  bool isCatalogRoot() const noexcept { return entry_ && model_.id == workspace_.rootId; }

  Components::Schemas::Item model_;
  Components::Schemas::Workspace workspace_;
  std::shared_ptr<const AccountMount> account_;  // null in a legacy domain
  std::optional<Components::Schemas::CatalogEntry> entry_;
  bool isTrashContainer_;
};

// A folder record: `id`, no parent, `name`, metadata version 1, nothing else.
Components::Schemas::Item folderRecord(std::string id, std::string name);

// The root ("Vantrel") or trash ("Trash") folder of an account domain:
// parent the root container, folder type, capabilities 1, version with an
// empty content part and the UTF-8 of `catalogUserID` as metadata.
std::shared_ptr<const fp::Item> accountFolder(const fp::ItemIdentifier& identifier, const std::string& catalogUserID);

// The engine's versions of a base version the system handed back.
struct DecodedVersion {
  std::int64_t metadata = 0;
  std::optional<std::string> content;  // none for an empty content version

  friend bool operator==(const DecodedVersion&, const DecodedVersion&) = default;
};

// Metadata: decimal text with an optional sign, above 0; content: empty, or
// a UUID kept as written. Anything else throws fp::Error
// versionNoLongerAvailable.
DecodedVersion decodeVersion(const fp::ItemVersion& version);

}  // namespace vantrel
