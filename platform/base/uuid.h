// A 128-bit UUID.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

class Uuid {
 public:
  // A random version-4 UUID from the operating system's random source (OpenSSL
  // RAND_bytes). Throws vantrel::Error when no random bytes can be had.
  static Uuid random();

  // Parses the 36-character 8-4-4-4-12 hexadecimal form, in either case.
  // Anything else (braces, missing hyphens, other lengths) gives nothing.
  static std::optional<Uuid> parse(std::string_view text);

  // The lower-case 36-character text the system writes itself.
  std::string wire() const;
  // The upper-case form, used where a UUID is written as a JSON value.
  std::string upper() const;

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vantrel

template <>
struct std::hash<vantrel::Uuid> {
  std::size_t operator()(const vantrel::Uuid& uuid) const noexcept;
};
