#include "platform/fileprovider/item_identifier.h"

#include <ostream>

namespace vantrel::fp {

// Function-local statics: safe to use from other translation units' static
// initialisers, and never destroyed, so threads may use them during exit.
const ItemIdentifier& ItemIdentifier::rootContainer() {
  static const auto* const identifier = new ItemIdentifier("NSFileProviderRootContainerItemIdentifier");
  return *identifier;
}

const ItemIdentifier& ItemIdentifier::workingSet() {
  static const auto* const identifier = new ItemIdentifier("NSFileProviderWorkingSetContainerItemIdentifier");
  return *identifier;
}

const ItemIdentifier& ItemIdentifier::trashContainer() {
  static const auto* const identifier = new ItemIdentifier("NSFileProviderTrashContainerItemIdentifier");
  return *identifier;
}

std::ostream& operator<<(std::ostream& out, const ItemIdentifier& identifier) {
  return out << identifier.rawValue();
}

}  // namespace vantrel::fp
