// Modifying items: one request may rename, move, trash, restore and replace
// the contents of an item at once. The body decides from the changed fields
// and from where the item now lies which engine operations run, strictly in
// this order, each waiting for the one before:
//   1. the item in the trash: moved there -> trash (and that is the answer);
//      left there without new contents -> the service's record; left there
//      with new contents -> they are replaced in its service folder;
//   2. a new parent -> restoreForMove (a restored top of a trashed subtree is
//      the answer), else the new parent goes to the edit;
//   3. new contents -> replaceFile; a conflict copy answers with the
//      service's record and a fetch, after signalling the working set at once
//      (a rename or move of the same request is then not sent);
//   4. a new name or parent -> edit, observed at the version the publication
//      reported, or at the base version;
//   5. otherwise the publication's item, or the service's record.
// A date-only change of a root answers with the current item and sends
// nothing. Fields other than contents, filename, parent and modification
// date are accepted and ignored.
#include <filesystem>
#include <optional>
#include <utility>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_item.h"
#include "VantrelFileProvider/finder_log.h"
#include "VantrelFileProvider/finder_writes.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/base/error.h"
#include "platform/fileprovider/error.h"
#include "sync/engine/workspace_access.h"

namespace vantrel {

namespace {

using Item = Components::Schemas::Item;

// An option bit (raw value 2) this system does not offer: a modification
// that carries it is refused rather than carried out differently.
constexpr fp::ModifyItemOptions kUnsupportedOption{2};

struct Modification {
  std::shared_ptr<const fp::Item> item;
  fp::ItemVersion baseVersion;
  fp::ItemFields changed;
  std::optional<std::filesystem::path> contents;
  fp::ModifyItemOptions options;
};

// True when the change touches nothing but the modification date.
bool onlyDateChanged(fp::ItemFields changed) {
  return (changed - fp::ItemFields::contentModificationDate).isEmpty();
}

fp::ItemFields contentsPendingIf(bool pending) { return pending ? fp::ItemFields::contents : fp::ItemFields(); }

// One modification on the request's context; the steps of the file comment.
class Modifier {
 public:
  Modifier(const ExtensionContext& context, const Modification& request, fp::Progress& progress,
           std::stop_token stop)
      : context_(context), request_(request), progress_(progress), stop_(std::move(stop)) {}

  FinderWriteAnswer run() {
    id_ = context_.itemID(request_.item->itemIdentifier());
    if (isCatalogRoot(context_, id_) && onlyDateChanged(request_.changed)) {
      return answer(catalogRootRecord(*context_.entry()));
    }
    requireFinderWrite(context_.sync().mount().workspace, id_, false);
    base_ = decodeVersion(request_.baseVersion);
    if (changed(fp::ItemFields::filename)) newName_ = request_.item->filename();
    if (request_.options.contains(kUnsupportedOption)) throw CocoaError(CocoaError::featureUnsupported);
    if (request_.item->parentItemIdentifier() != fp::ItemIdentifier::trashContainer()) {
      parent_ = context_.itemID(request_.item->parentItemIdentifier());
    } else if (changed(fp::ItemFields::parentItemIdentifier)) {
      return moveToTrash();
    } else if (!changed(fp::ItemFields::contents)) {
      return answer(reread());
    } else {
      parent_ = parentInTrash();
    }
    return moveReplaceAndEdit();
  }

 private:
  bool changed(fp::ItemFields field) const { return request_.changed.contains(field); }

  FinderWriteAnswer answer(Item record, fp::ItemFields pending = {}, bool fetch = false) const {
    return {context_.item(std::move(record)), pending, fetch};
  }

  Item reread() const { return context_.sync().item(id_, true, stop_); }

  FinderWriteAnswer moveToTrash() const {
    finder_log::modifyToTrash(id_, base_.metadata);
    Item trashed = context_.sync().trash(id_, base_.metadata, base_.content, stop_);
    finder_log::trashAcknowledged(id_, trashed.metadataVersion);
    return answer(std::move(trashed), contentsPendingIf(changed(fp::ItemFields::contents)));
  }

  // The service folder of an item that stays in the trash.
  std::string parentInTrash() const {
    const Item record = reread();
    if (!record.parentId) throw fp::Error(fp::Error::noSuchItem);
    return *record.parentId;
  }

  FinderWriteAnswer moveReplaceAndEdit() {
    std::optional<std::string> editParent;
    if (changed(fp::ItemFields::parentItemIdentifier)) {
      std::optional<Item> restored = collidingOr(
          [&] { return context_.sync().restoreForMove(id_, base_.metadata, newName_, parent_, stop_); });
      if (restored) return answer(std::move(*restored), contentsPendingIf(changed(fp::ItemFields::contents)));
      editParent = parent_;
    }
    std::optional<Publication> publication;
    if (changed(fp::ItemFields::contents)) {
      publication = replaceContents();
      if (publication->conflict) {
        context_.owner().signal(fp::ItemIdentifier::workingSet());
        return answer(reread(), {}, true);
      }
    }
    if (newName_ || editParent) return edit(editParent, publication);
    if (publication) return answer(std::move(publication->item), {}, publication->shouldFetchContent);
    return answer(reread());
  }

  Publication replaceContents() const {
    if (!request_.contents || !base_.content) throw fp::Error(fp::Error::cannotSynchronize);
    return context_.sync().replaceFile(id_, *base_.content, parent_, request_.item->filename(), *request_.contents,
                                       base_.metadata, FinderUploadProgress(progress_).callback(), stop_);
  }

  FinderWriteAnswer edit(const std::optional<std::string>& editParent,
                         const std::optional<Publication>& publication) const {
    const std::int64_t observed = publication ? publication->publishedMetadataVersion : base_.metadata;
    Item edited =
        collidingOr([&] { return context_.sync().edit(id_, observed, newName_, editParent, true, stop_); });
    const bool fetch = publication && (publication->shouldFetchContent ||
                                       edited.contentVersionId != publication->item.contentVersionId);
    return answer(std::move(edited), {}, fetch);
  }

  // `send()`, a rename or move, with its name collision answered by the
  // item already there.
  template <class Send>
  auto collidingOr(Send&& send) const -> decltype(send()) {
    try {
      return send();
    } catch (...) {
      rethrowWithCollidingItem(context_, std::current_exception(), parent_, request_.item->filename(), id_, stop_);
    }
  }

  const ExtensionContext& context_;
  const Modification& request_;
  fp::Progress& progress_;
  std::stop_token stop_;
  std::string id_;                       // the item's service id
  DecodedVersion base_;                  // the base version, decoded
  std::optional<std::string> newName_;   // set when the name changed
  std::string parent_;                   // the item's (new) service folder
};

}  // namespace

std::shared_ptr<fp::Progress> ProviderExtension::modifyItem(std::shared_ptr<const fp::Item> item,
                                                            const fp::ItemVersion& baseVersion,
                                                            fp::ItemFields changedFields,
                                                            std::optional<std::filesystem::path> contents,
                                                            fp::ModifyItemOptions options, const fp::Request& request,
                                                            WriteCompletion completion) {
  const fp::ItemIdentifier identifier = item->itemIdentifier();
  if (identifier == fp::ItemIdentifier::rootContainer() && onlyDateChanged(changedFields)) {
    return this->item(identifier, request,
                      [completion = std::move(completion)](std::shared_ptr<const fp::Item> answered,
                                                           std::exception_ptr error) {
                        completion(std::move(answered), fp::ItemFields(), false, std::move(error));
                      });
  }
  Modification modification{std::move(item), baseVersion, changedFields, std::move(contents), options};
  return startRequest<FinderWriteAnswer>(
      identifier, true, kWriteUnits,
      [modification = std::move(modification)](const ExtensionContext& context, fp::Progress& progress,
                                               std::stop_token stop) {
        return Modifier(context, modification, progress, std::move(stop)).run();
      },
      completeWrite(std::move(completion)));
}

}  // namespace vantrel
