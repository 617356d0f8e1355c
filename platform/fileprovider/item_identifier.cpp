#include "platform/fileprovider/item_identifier.h"

#include <ostream>

namespace vantrel::fp {

// Function-local statics: safe to use from other translation units' static
// initialisers.
const ItemIdentifier& ItemIdentifier::rootContainer() {
  static const ItemIdentifier identifier("NSFileProviderRootContainerItemIdentifier");
  return identifier;
}

const ItemIdentifier& ItemIdentifier::workingSet() {
  static const ItemIdentifier identifier("NSFileProviderWorkingSetContainerItemIdentifier");
  return identifier;
}

const ItemIdentifier& ItemIdentifier::trashContainer() {
  static const ItemIdentifier identifier("NSFileProviderTrashContainerItemIdentifier");
  return identifier;
}

std::ostream& operator<<(std::ostream& out, const ItemIdentifier& identifier) {
  return out << identifier.rawValue();
}

}  // namespace vantrel::fp
