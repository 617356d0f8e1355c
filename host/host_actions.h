// The custom actions an extension declares in its bundle, and which of them
// the host offers on an item.
//
// The extension's Info.json declares its actions under
// "NSExtensionFileProviderActions", an array of objects:
//   "NSExtensionFileProviderActionIdentifier"      the identifier the
//                                                  extension is called with
//   "NSExtensionFileProviderActionName"            the title shown to the user
//   "NSExtensionFileProviderActionActivationRule"  a key of the items' user
//                                                  info (fp::UserInfo)
// The host offers an action on a selection when every selected item's user
// info holds the rule's key as true; an item without the key, or with it
// false, is offered nothing. A declaration that lacks one of the three texts
// (or has an empty one) declares nothing, so a broken declaration never
// offers an action everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/replica/replica_item.h"
#include "platform/bundle/bundle.h"

namespace vantrel::host {

inline constexpr std::string_view kActionsKey = "NSExtensionFileProviderActions";

struct DeclaredAction {
  std::string identifier;
  std::string title;
  std::string rule;  // the user-info key that must be true
  friend bool operator==(const DeclaredAction&, const DeclaredAction&) = default;
};

// The well-formed declarations of `extension`, in their order.
std::vector<DeclaredAction> declaredActions(const bundle::Bundle& extension);

// Whether `action` is offered on an item of these properties.
bool offers(const DeclaredAction& action, const ItemProperties& item);

// The declared action that `name` names: its identifier, or the identifier's
// last dot-separated parts ("copy-share-link" names
// "com.vantrel.copy-share-link"). Throws vantrel::Error (domain
// "Vantrel.Host", code kUndeclaredAction) naming `name` when none does.
const DeclaredAction& declaredAction(const std::vector<DeclaredAction>& actions, const std::string& name);

// The codes of the host's refusals of an action.
inline constexpr int kUndeclaredAction = 4;
inline constexpr int kActionNotOffered = 5;

}  // namespace vantrel::host
