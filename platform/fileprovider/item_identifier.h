// ItemIdentifier: the name under which the File Provider system knows an item
// of a domain.
//
// A strong type over the identifier's raw text, so that identifiers are never
// confused with service item ids, file names or domain identifiers. The raw
// text is opaque to this layer: it is compared byte for byte, never
// normalised. Values are immutable and safe to share between threads.
//
// The three system containers keep fixed raw texts. They are stored in
// persisted positions and sent to the service, so they must never change.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

namespace vantrel::fp {

class ItemIdentifier {
 public:
  explicit ItemIdentifier(std::string rawValue) : rawValue_(std::move(rawValue)) {}

  // The root folder of a domain: "NSFileProviderRootContainerItemIdentifier".
  static const ItemIdentifier& rootContainer();
  // The set of items the system keeps current without being asked:
  // "NSFileProviderWorkingSetContainerItemIdentifier".
  static const ItemIdentifier& workingSet();
  // The domain's trash: "NSFileProviderTrashContainerItemIdentifier".
  static const ItemIdentifier& trashContainer();

  const std::string& rawValue() const noexcept { return rawValue_; }

  // Byte-wise order and equality of the raw texts.
  friend auto operator<=>(const ItemIdentifier&, const ItemIdentifier&) = default;

 private:
  std::string rawValue_;
};

// Writes the raw text (for diagnostics and test output).
std::ostream& operator<<(std::ostream& out, const ItemIdentifier& identifier);

}  // namespace vantrel::fp

template <>
struct std::hash<vantrel::fp::ItemIdentifier> {
  std::size_t operator()(const vantrel::fp::ItemIdentifier& identifier) const noexcept {
    return std::hash<std::string>{}(identifier.rawValue());
  }
};
