// Creating items: a folder (makeFolder), a new file uploaded from the
// system's contents (createFile), or, for a deletion-conflicted template that
// names an item of this workspace with a content version, new contents of
// that item (replaceFile).
//
// The template's identifier is the system's temporary identifier of the new
// item; it is the creation's intent, so the engine's journal turns a
// repeated delivery of the same template into a replay, not a second item.
// A name collision of a folder or a new file answers with the item already
// there; a replacement's errors pass unchanged.
#include <filesystem>
#include <optional>
#include <utility>

#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_item.h"
#include "VantrelFileProvider/finder_writes.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/fileprovider/error.h"
#include "sync/engine/workspace_access.h"

namespace vantrel {

namespace {

using WriteAnswer = FinderWriteAnswer;

struct Creation {
  std::shared_ptr<const fp::Item> itemTemplate;
  std::optional<std::filesystem::path> contents;
  fp::CreateItemOptions options;
};

// The answer of an upload of the creation.
WriteAnswer published(const ExtensionContext& context, Publication publication) {
  const fp::ItemFields pending = publication.contentsPending ? fp::ItemFields::contents : fp::ItemFields();
  return {context.item(std::move(publication.item)), pending, publication.shouldFetchContent};
}

// The item a deletion-conflicted template names, when it is an item of this
// workspace; none when its identifier does not resolve here.
std::optional<std::string> conflictedItem(const ExtensionContext& context, const fp::Item& itemTemplate) {
  try {
    return context.itemID(itemTemplate.itemIdentifier());
  } catch (...) {
    return std::nullopt;
  }
}

// In an account domain a deletion-conflicted template must name an item of
// this workspace other than its root.
void requireConflictedItem(const ExtensionContext& context, const fp::Item& itemTemplate) {
  if (!context.account()) return;
  const std::optional<std::string> id = conflictedItem(context, itemTemplate);
  if (!id || *id == context.sync().mount().workspace.rootId) throw fp::Error(fp::Error::cannotSynchronize);
}

// The new contents of the item a deletion-conflicted template names, when
// the template's version carries a content version; none otherwise.
std::optional<Publication> replaceConflicted(const ExtensionContext& context, const Creation& creation,
                                             const std::string& parent, fp::Progress& progress,
                                             std::stop_token stop) {
  const fp::Item& itemTemplate = *creation.itemTemplate;
  const std::optional<std::string> id = conflictedItem(context, itemTemplate);
  const std::optional<fp::ItemVersion> version = itemTemplate.itemVersion();
  if (!id || !version) return std::nullopt;
  const DecodedVersion base = decodeVersion(*version);
  if (!base.content) return std::nullopt;
  return context.sync().replaceFile(*id, *base.content, parent, itemTemplate.filename(), *creation.contents,
                                    base.metadata, FinderUploadProgress(progress).callback(), std::move(stop));
}

WriteAnswer create(const ExtensionContext& context, const Creation& creation, fp::Progress& progress,
                       std::stop_token stop) {
  const fp::Item& itemTemplate = *creation.itemTemplate;
  const std::string parent = context.itemID(itemTemplate.parentItemIdentifier());
  requireFinderWrite(context.sync().mount().workspace, parent, true);
  const bool deletionConflicted = creation.options.contains(fp::CreateItemOptions::deletionConflicted);
  if (deletionConflicted) requireConflictedItem(context, itemTemplate);
  const std::string intent = itemTemplate.itemIdentifier().rawValue();
  const std::string name = itemTemplate.filename();
  if (itemTemplate.contentType() == fp::ContentType::folder()) {
    try {
      return {context.item(context.sync().makeFolder(intent, parent, name, stop)), fp::ItemFields(), false};
    } catch (...) {
      rethrowWithCollidingItem(context, std::current_exception(), parent, name, std::nullopt, stop);
    }
  }
  if (!creation.contents) throw fp::Error(fp::Error::cannotSynchronize);
  if (deletionConflicted) {
    if (auto replaced = replaceConflicted(context, creation, parent, progress, stop)) {
      return published(context, std::move(*replaced));
    }
  }
  try {
    return published(context, context.sync().createFile(intent, parent, name, *creation.contents, deletionConflicted,
                                                        FinderUploadProgress(progress).callback(), stop));
  } catch (...) {
    rethrowWithCollidingItem(context, std::current_exception(), parent, name, std::nullopt, stop);
  }
}

}  // namespace

std::shared_ptr<fp::Progress> ProviderExtension::createItem(std::shared_ptr<const fp::Item> itemTemplate,
                                                            fp::ItemFields, std::optional<std::filesystem::path> contents,
                                                            fp::CreateItemOptions options, const fp::Request&,
                                                            WriteCompletion completion) {
  const fp::ItemIdentifier parent = itemTemplate->parentItemIdentifier();
  Creation creation{std::move(itemTemplate), std::move(contents), options};
  return startRequest<FinderWriteAnswer>(
      parent, true, kWriteUnits,
      [creation = std::move(creation)](const ExtensionContext& context, fp::Progress& progress,
                                       std::stop_token stop) {
        return create(context, creation, progress, std::move(stop));
      },
      completeWrite(std::move(completion)));
}

}  // namespace vantrel
