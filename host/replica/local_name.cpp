#include "host/replica/local_name.h"

#include <utf8proc.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

namespace vantrel::host {
namespace {

constexpr std::string_view kSlashStandIn = "\u2215";
constexpr std::string_view kNulStandIn = "\u2400";
constexpr std::string_view kDotStandIn = "\u2024";
constexpr std::string_view kDotDotStandIn = "\u2025";

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The most continuation bytes a UTF-8 sequence has after its lead byte.
constexpr std::size_t kMaxContinuationBytes = 3;

}  // namespace

std::string_view cutToFit(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && limit - end < kMaxContinuationBytes && isContinuationByte(text[end])) --end;
  if (isContinuationByte(text[end])) end = limit;
  return text.substr(0, end);
}

std::string checkedComponent(std::string_view filename) {
  if (filename.empty()) return "_";
  if (filename == ".") return std::string(kDotStandIn);
  if (filename == "..") return std::string(kDotDotStandIn);
  std::string component;
  component.reserve(filename.size());
  for (const char byte : filename) {
    if (byte == '/') {
      component += kSlashStandIn;
    } else if (byte == '\0') {
      component += kNulStandIn;
    } else {
      component += byte;
    }
  }
  return std::string(cutToFit(component, kMaxComponentBytes));
}

namespace {

// The parts of the alternative of `component` whose number has `digits`
// digits: the stem (cut to leave room), and the extension.
struct NumberedParts {
  std::string_view stem;
  std::string_view extension;
};

NumberedParts numberedParts(std::string_view component, std::size_t digits) {
  const std::size_t dot = component.rfind('.');
  const bool hasExtension = dot != std::string_view::npos && dot > 0;
  std::string_view extension = hasExtension ? component.substr(dot) : std::string_view();
  const std::string_view stem = hasExtension ? component.substr(0, dot) : component;
  // A very long extension gives up its room before the number does.
  extension = cutToFit(extension, kMaxComponentBytes / 2);
  return {cutToFit(stem, kMaxComponentBytes - (digits + 3) - extension.size()), extension};
}

}  // namespace

std::string numberedComponent(std::string_view component, std::size_t number) {
  const std::string digits = std::to_string(number);
  const NumberedParts parts = numberedParts(component, digits.size());
  return std::string(parts.stem) + " (" + digits + ")" + std::string(parts.extension);
}

std::string numberedPrefix(std::string_view component) {
  const std::string first = numberedComponent(component, 2);
  const std::string last = numberedComponent(component, std::numeric_limits<std::size_t>::max());
  std::size_t common = 0;
  while (common < first.size() && common < last.size() && first[common] == last[common]) ++common;
  return first.substr(0, common);
}

std::optional<std::size_t> alternativeNumber(std::string_view component, std::string_view name) {
  // For each count d of digits, the alternatives have one length and one
  // stem, which tells where the number stands (a stem or an extension may
  // hold " (" and digits too). No copy of the name is made: a folder of many
  // same-named items reads every alternative of the name.
  for (std::size_t digits = 1; digits <= std::numeric_limits<std::size_t>::digits10 + 1; ++digits) {
    const NumberedParts parts = numberedParts(component, digits);
    if (parts.stem.size() + digits + 3 + parts.extension.size() != name.size()) continue;
    const std::string_view number = name.substr(parts.stem.size() + 2, digits);
    if (!name.starts_with(parts.stem) || name.substr(parts.stem.size(), 2) != " (" || number.front() == '0' ||
        name[parts.stem.size() + 2 + digits] != ')' || !name.ends_with(parts.extension)) {
      continue;  // a long name keeps one length for every d: another d may fit
    }
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc() && end == number.data() + number.size() && value >= 2) return value;
  }
  return std::nullopt;
}

std::optional<std::string> composedForm(std::string_view name) {
  utf8proc_uint8_t* result = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), static_cast<utf8proc_ssize_t>(name.size()),
                   &result, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::nullopt;
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(result, &std::free);
  return std::string(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
}

}  // namespace vantrel::host
