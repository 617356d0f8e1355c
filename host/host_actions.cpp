/*
 * Reads the actions an extension declares, narrows them to those a selection of items allows, and
 * starts a chosen one. Host::performAction() repeats the steps of a listing: it reads the
 * declarations, resolves the caller's name among them, recomputes the offer from the replica's
 * present properties, and only then calls the domain. Nothing is kept between calls, so an offer
 * shown earlier does not carry over.
 */
#include "host/host_actions.h"

#include <algorithm>

#include "host/host.h"
#include "platform/base/error.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

// The text at `key` of a declaration; empty when it is missing or no text.
std::string member(const nlohmann::json& declaration, const char* key) {
  // The type is tested before get(), which throws on a value that is no string; a rule given as
  // true thus reads as empty.
  const auto it = declaration.find(key);
  return it != declaration.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<DeclaredAction> declaredActions(const bundle::Bundle& extension) {
  std::vector<DeclaredAction> actions;
  const nlohmann::json* list = extension.object(kActionsKey);
  if (list == nullptr || !list->is_array()) return actions;
  for (const nlohmann::json& declaration : *list) {
    if (!declaration.is_object()) continue;
    DeclaredAction action{member(declaration, "NSExtensionFileProviderActionIdentifier"),
                          member(declaration, "NSExtensionFileProviderActionName"),
                          member(declaration, "NSExtensionFileProviderActionActivationRule")};
    if (!action.identifier.empty() && !action.title.empty() && !action.rule.empty()) actions.push_back(action);
  }
  return actions;
}

bool offers(const DeclaredAction& action, const ItemProperties& item) {
  const auto it = item.userInfo.find(action.rule);
  return it != item.userInfo.end() && it->second;
}

const DeclaredAction& declaredAction(const std::vector<DeclaredAction>& actions, const std::string& name) {
  for (const DeclaredAction& action : actions) {
    // The added dot makes a short name start at a whole part: ".copy-share-link" ends
    // "com.vantrel.copy-share-link", ".link" does not. An empty name would otherwise match an
    // identifier that ends in a dot.
    if (!name.empty() && (action.identifier == name || action.identifier.ends_with("." + name))) return action;
  }
  throw Error("Vantrel.Host", kUndeclaredAction, "Vantrel has no action \"" + name + "\".");
}

std::vector<DeclaredAction> Host::declaredActions() const {
  try {
    // The services' bundle goes before the one on disk. Unqualified, the name would find this
    // member function, not the free one.
    if (options_.services.bundle) return host::declaredActions(*options_.services.bundle);
    if (options_.appBundle) return host::declaredActions(bundle::Bundle::load(extensionBundlePath(*options_.appBundle)));
  } catch (const std::exception&) {
    // An unreadable bundle declares nothing; its extension fails its start anyway.
  }
  return {};
}

std::vector<DeclaredAction> Host::offeredActions(DomainHost& domain, const std::vector<fp::ItemIdentifier>& items) const {
  std::vector<ItemProperties> selected;
  for (const fp::ItemIdentifier& identifier : items) {
    // The system's containers have no user info: nothing is offered on them.
    if (identifier == fp::ItemIdentifier::rootContainer() || identifier == fp::ItemIdentifier::trashContainer() ||
        identifier == fp::ItemIdentifier::workingSet()) {
      // One container empties the whole answer, whatever else is selected.
      return {};
    }
    const std::optional<ReplicaItem> item = domain.replica().item(identifier);
    if (!item) throw fp::Error(fp::Error::noSuchItem);
    selected.push_back(item->properties);
  }
  std::vector<DeclaredAction> offered;
  for (const DeclaredAction& action : declaredActions()) {
    // all_of holds for an empty selection, which would be offered every declared action; the
    // socket's selection() refuses an empty "files" array beforehand.
    if (std::ranges::all_of(selected, [&](const ItemProperties& item) { return offers(action, item); })) {
      offered.push_back(action);
    }
  }
  return offered;
}

void Host::performAction(DomainHost& domain, const std::string& name, const std::vector<fp::ItemIdentifier>& items,
                         std::stop_token stop) const {
  // A copy, because declaredAction() returns a reference into its argument, here a temporary that
  // is gone after this statement.
  const DeclaredAction action = declaredAction(declaredActions(), name);
  const std::vector<DeclaredAction> offered = offeredActions(domain, items);
  if (std::ranges::find(offered, action) == offered.end()) {
    throw Error("Vantrel.Host", kActionNotOffered, action.title + " is not offered for this selection.");
  }
  domain.performAction(action.identifier, items, std::move(stop));
}

}  // namespace vantrel::host
