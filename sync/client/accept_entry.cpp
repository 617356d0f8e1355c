/*
 * Builds the text of an Accept header from content types and their qualities. defaultAcceptList()
 * makes the entries, and renderAcceptList() joins what rendered() gives for each, so one entry
 * with a quality out of range makes the whole list throw.
 */
#include "sync/client/accept_entry.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "sync/client/header_fields.h"

namespace vantrel {

namespace {
constexpr std::string_view kJSON = "application/json";
constexpr std::uint16_t kFullQuality = 1000;
}  // namespace

AcceptableContentType::AcceptableContentType(bool isJSON, std::string rawValue)
    : isJSON_(isJSON), rawValue_(std::move(rawValue)) {}

// A match in any letter case is stored as the lower-case constant, so "Application/JSON" compares
// equal to json(). A value with a parameter, such as "application/json; charset=utf-8", does not
// match and keeps its text.
AcceptableContentType::AcceptableContentType(std::string_view rawValue)
    : AcceptableContentType(http::equalsIgnoringCase(rawValue, kJSON),
                            http::equalsIgnoringCase(rawValue, kJSON) ? std::string(kJSON)
                                                                      : std::string(rawValue)) {}

AcceptableContentType AcceptableContentType::json() { return {true, std::string(kJSON)}; }

AcceptableContentType AcceptableContentType::other(std::string rawValue) {
  return {false, std::move(rawValue)};
}

std::vector<AcceptableContentType> AcceptableContentType::allCases() { return {json()}; }

std::string AcceptEntry::rendered() const {
  if (quality > kFullQuality) {
    throw std::invalid_argument("An accept quality is at most 1000 thousandths.");
  }
  if (quality == kFullQuality) return contentType.rawValue();
  char fraction[8];
  // Padding to three digits keeps the place value: 50 becomes "0.050". At most 999 gets here, so
  // five characters and the terminator fit.
  std::snprintf(fraction, sizeof fraction, "0.%03u", static_cast<unsigned>(quality));
  return contentType.rawValue() + "; q=" + fraction;
}

AcceptList defaultAcceptList() {
  AcceptList list;
  for (auto& contentType : AcceptableContentType::allCases()) list.push_back({contentType, kFullQuality});
  return list;
}

std::string renderAcceptList(const AcceptList& list) {
  std::string value;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) value += ", ";
    value += list[i].rendered();
  }
  return value;
}

}  // namespace vantrel
