// What an operation's request accepts: the "Accept" header of the typed
// client.
//
// Every operation of the service API accepts JSON only; its accept list is a
// list of AcceptEntry values, and every caller passes defaultAcceptList().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// A content type an operation can read: `json` ("application/json") or any
// other media type, kept as given. Values compare by their raw value, so
// other("application/json") equals json().
class AcceptableContentType {
 public:
  static AcceptableContentType json();
  static AcceptableContentType other(std::string rawValue);
  // json() when `rawValue`, lower-cased, is "application/json"; else
  // other(rawValue). Never fails.
  explicit AcceptableContentType(std::string_view rawValue);

  // The cases an operation lists as acceptable: json() alone.
  static std::vector<AcceptableContentType> allCases();

  bool isJSON() const noexcept { return isJSON_; }
  const std::string& rawValue() const noexcept { return rawValue_; }

  friend bool operator==(const AcceptableContentType& a, const AcceptableContentType& b) {
    return a.rawValue_ == b.rawValue_;
  }

 private:
  AcceptableContentType(bool isJSON, std::string rawValue);

  bool isJSON_;
  std::string rawValue_;
};

// One entry of an accept list: a content type with a quality in thousandths
// (0 to 1000; 1000 is the default and is not written).
struct AcceptEntry {
  AcceptableContentType contentType = AcceptableContentType::json();
  std::uint16_t quality = 1000;

  // The raw value, followed by "; q=0.xxx" when the quality is below 1000.
  // Throws std::invalid_argument for a quality above 1000.
  std::string rendered() const;

  friend bool operator==(const AcceptEntry& a, const AcceptEntry& b) {
    return a.rendered() == b.rendered();
  }
};

using AcceptList = std::vector<AcceptEntry>;

// One entry of quality 1000 per case of AcceptableContentType::allCases().
AcceptList defaultAcceptList();

// The "Accept" value: every entry rendered, joined by ", ".
// Throws as AcceptEntry::rendered().
std::string renderAcceptList(const AcceptList& list);

}  // namespace vantrel
