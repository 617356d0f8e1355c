// OptionSet: the shape of the File Provider layer's bit sets (capabilities,
// item fields, request options).
//
// A set is a plain value over its raw bits. Bits the system has no name for
// are kept as they are, so a set passes through this layer unchanged even
// when a newer peer sets more bits than this code knows.
#pragma once

#include <cstdint>

namespace vantrel::fp {

// Base of a set type `Set` (CRTP): `struct Capabilities : OptionSet<Capabilities>`.
template <typename Set>
class OptionSet {
 public:
  using RawValue = std::uint64_t;

  // The empty set.
  constexpr OptionSet() = default;
  constexpr explicit OptionSet(RawValue rawValue) : rawValue_(rawValue) {}

  constexpr RawValue rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }
  // True when every bit of `other` is in this set (so always for an empty `other`).
  constexpr bool contains(Set other) const { return (rawValue_ & other.rawValue()) == other.rawValue(); }
  // True when the two sets share a bit.
  constexpr bool intersects(Set other) const { return (rawValue_ & other.rawValue()) != 0; }

  friend constexpr Set operator|(Set a, Set b) { return Set(a.rawValue() | b.rawValue()); }
  friend constexpr Set operator&(Set a, Set b) { return Set(a.rawValue() & b.rawValue()); }
  // The bits of `a` that are not in `b`.
  friend constexpr Set operator-(Set a, Set b) { return Set(a.rawValue() & ~b.rawValue()); }
  friend constexpr bool operator==(Set a, Set b) { return a.rawValue() == b.rawValue(); }

 private:
  RawValue rawValue_ = 0;
};

}  // namespace vantrel::fp
