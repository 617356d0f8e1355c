/*
 * Derives what the system sees of an item from the service's record, its workspace and, in an
 * account domain, the mount and catalog entry. Identifiers go through identifierOf, which picks
 * the account or the legacy form, and a workspace root with a catalog entry takes its name and
 * version from that entry. Versions travel in a circle: itemVersion writes them as bytes, the
 * system returns them with a write, and decodeVersion reads them back or refuses them.
 */
#include "VantrelFileProvider/finder_item.h"

#include <charconv>
#include <limits>
#include <utility>

#include "platform/base/uuid.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/error.h"
#include "sync/engine/workspace_access.h"

namespace vantrel {

namespace {

using Kind = Components::Schemas::Item::kindPayload;
using Role = Components::Schemas::Workspace::rolePayload;

Bytes utf8(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

[[noreturn]] void versionGone() { throw fp::Error(fp::Error::versionNoLongerAvailable); }

// A decimal integer with an optional sign and at least one digit, nothing else.
std::optional<std::int64_t> decimal(std::string_view digits) {
  // The sign is taken off by hand because std::from_chars does not accept a leading plus.
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign and a doubled one such as "+-5" are both refused.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The end check refuses trailing text such as "12x"; the error check refuses no digits and
  // values too large for 64 bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Negative numbers reach one further than positive ones: 9223372036854775808 is accepted with a
  // minus sign and refused without.
  if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  // The lowest value is returned directly, as its magnitude does not fit the signed type and could
  // not be negated there.
  if (negative) return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

FinderItem::FinderItem(Components::Schemas::Item model, Components::Schemas::Workspace workspace,
                       std::shared_ptr<const AccountMount> account,
                       std::optional<Components::Schemas::CatalogEntry> entry, bool isTrashContainer)
    : model_(std::move(model)),
      workspace_(std::move(workspace)),
      account_(std::move(account)),
      entry_(std::move(entry)),
      isTrashContainer_(isTrashContainer) {}

fp::ItemIdentifier FinderItem::identifierOf(const std::string& id) const {
  if (account_) return account_->identifier(workspace_, id);
  return finderIdentifier(workspace_, id);
}

fp::ItemIdentifier FinderItem::itemIdentifier() const {
  if (isTrashContainer_) return fp::ItemIdentifier::trashContainer();
  return identifierOf(model_.id);
}

fp::ItemIdentifier FinderItem::parentItemIdentifier() const {
  // An item that is not trashed has no trashRootId, and an empty optional does not equal an id.
  // Items below a trashed top fail this test too and keep their own parent.
  if (model_.trashRootId == model_.id) return fp::ItemIdentifier::trashContainer();
  if (!model_.parentId) return fp::ItemIdentifier::rootContainer();
  return identifierOf(*model_.parentId);
}

// isCatalogRoot() is true only with an entry, so entry_ can be dereferenced here and in
// itemVersion().
std::string FinderItem::filename() const { return isCatalogRoot() ? entry_->slug : model_.name; }

std::optional<fp::ContentType> FinderItem::contentType() const {
  if (model_.kind == Kind::folder) return fp::ContentType::folder();
  return fp::ContentType::forFilename(filename());
}

std::optional<std::int64_t> FinderItem::documentSize() const { return model_.size; }

fp::ContentPolicy FinderItem::contentPolicy() const { return fp::ContentPolicy::downloadLazily; }

std::optional<fp::ItemVersion> FinderItem::itemVersion() const {
  if (isCatalogRoot()) {
    // A new slug or generation changes the version even if the record's own number stays. Slug
    // "docs", generation "g1" and version 3 give "docs:g1:3", which decodeVersion refuses because
    // it is not a decimal number.
    const std::string metadata =
        entry_->slug + ":" + entry_->generation + ":" + std::to_string(model_.metadataVersion);
    return fp::ItemVersion{utf8(entry_->avatarRevision.value_or("")), utf8(metadata)};
  }
  // A record without content at metadata version 4 gives "" and "4", which decodeVersion reads
  // back as 4 and no content.
  return fp::ItemVersion{utf8(model_.contentVersionId.value_or("")), utf8(std::to_string(model_.metadataVersion))};
}

fp::Capabilities FinderItem::capabilities() const {
  using C = fp::Capabilities;
  // The order of these checks matters: a reader gets read access whatever the item's state. The
  // trashed top must come before the general trash check, since it has a trashRootId as well and
  // would lose reparenting.
  if (workspace_.role != Role::editor || isTrashContainer_) return C::allowsReading;
  if (model_.trashRootId == model_.id) return C::allowsReading | C::allowsReparenting | C::allowsDeleting;
  if (model_.trashRootId) return C::allowsReading | C::allowsDeleting;
  if (model_.id == workspace_.rootId) return C::allowsReading | C::allowsWriting;
  return C::all;
}

fp::UserInfo FinderItem::userInfo() const {
  const bool canView =
      !model_.trashRootId && !isTrashContainer_ && itemIdentifier() != fp::ItemIdentifier::rootContainer();
  fp::UserInfo info{{"canView", canView}, {"canShare", canView && workspace_.role == Role::editor}};
  // A missing value and an explicit false both leave the key out.
  if (model_.publicLinkBlocked == true) info.emplace("publicLinkBlocked.inherited", true);
  return info;
}

Components::Schemas::Item folderRecord(std::string id, std::string name) {
  Components::Schemas::Item record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.kind = Kind::folder;
  record.metadataVersion = 1;
  return record;
}

std::shared_ptr<const fp::Item> accountFolder(const fp::ItemIdentifier& identifier, const std::string& catalogUserID) {
  // Any identifier other than the trash container gets the root's name.
  const bool trash = identifier == fp::ItemIdentifier::trashContainer();
  return std::make_shared<fp::BasicItem>(fp::BasicItem::Properties{
      .identifier = identifier,
      .parent = fp::ItemIdentifier::rootContainer(),
      .filename = trash ? "Trash" : "Vantrel",
      .contentType = fp::ContentType::folder(),
      .version = fp::ItemVersion{Bytes{}, utf8(catalogUserID)},
      .capabilities = fp::Capabilities::allowsReading,
  });
}

DecodedVersion decodeVersion(const fp::ItemVersion& version) {
  const std::optional<std::int64_t> metadata = decimal(text(version.metadataVersion));
  // decimal() accepts zero and negative numbers, but a metadata version starts above zero, so "0"
  // and "-3" are refused here.
  if (!metadata || *metadata <= 0) versionGone();
  DecodedVersion decoded{*metadata, std::nullopt};
  std::string content = text(version.contentVersion);
  if (content.empty()) return decoded;
  // Parsing serves as a check alone. The text is kept as the system sent it, with its letter case
  // unchanged.
  if (!Uuid::parse(content)) versionGone();
  decoded.content = std::move(content);
  return decoded;
}

}  // namespace vantrel
