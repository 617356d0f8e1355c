// Item lookup. A failed start and a failed re-read of the account record
// answer at once; so do the account domain's root and trash, which are
// account folders. Every other identifier is a reading request: the legacy
// domain's trash is a synthetic folder, an account domain's workspace root
// comes from its catalog entry without asking the service, and any other
// item is the service's record (or, offline, the index's).
#include <utility>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_error.h"
#include "VantrelFileProvider/finder_item.h"
#include "VantrelFileProvider/provider_extension.h"

namespace vantrel {

namespace {

using ItemResult = std::shared_ptr<const fp::Item>;

// The record of `id`, the lookup's body after the identifier was resolved.
Components::Schemas::Item recordOf(const ExtensionContext& context, const std::string& id, std::stop_token stop) {
  const auto& entry = context.entry();
  if (entry && id == entry->workspace.rootId) {
    return entry->rootMetadata ? *entry->rootMetadata : folderRecord(entry->workspace.rootId, entry->slug);
  }
  return context.sync().finderItem(id, std::move(stop));
}

ItemResult lookUp(const ExtensionContext& context, const fp::ItemIdentifier& identifier, std::stop_token stop) {
  const auto& workspace = context.sync().mount().workspace;
  if (identifier == fp::ItemIdentifier::trashContainer()) {
    return std::make_shared<FinderItem>(folderRecord(workspace.rootId, "Trash"), workspace, nullptr, std::nullopt,
                                        true);
  }
  return context.item(recordOf(context, context.itemID(identifier), std::move(stop)));
}

}  // namespace

std::shared_ptr<fp::Progress> ProviderExtension::item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                                      ItemCompletion completion) {
  const auto answerNow = [&](ItemResult item, const std::exception_ptr& error) {
    completion(std::move(item), finderError(error));
    return std::make_shared<fp::Progress>(0);
  };
  if (!context_) return answerNow(nullptr, startError_);
  std::optional<AccountMount> account;
  try {
    account = context_->currentAccount();
  } catch (...) {
    return answerNow(nullptr, std::current_exception());
  }
  if (account && (identifier == fp::ItemIdentifier::rootContainer() ||
                  identifier == fp::ItemIdentifier::trashContainer())) {
    return answerNow(accountFolder(identifier, account->catalog().userId), nullptr);
  }
  return startRequest<ItemResult>(
      identifier, false, kRequestUnits,
      [identifier](const ExtensionContext& context, fp::Progress&, std::stop_token stop) {
        return lookUp(context, identifier, std::move(stop));
      },
      [completion = std::move(completion)](std::optional<ItemResult> item, std::exception_ptr error) {
        completion(item ? std::move(*item) : nullptr, finderError(error));
      });
}

}  // namespace vantrel
