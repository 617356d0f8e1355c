#include "platform/log/logger.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "platform/log/sink.h"

namespace vantrel::log {

namespace {

std::atomic<bool> showsPrivate{false};

constexpr std::string_view kRedacted = "<private>";

enum class Privacy { unmarked, publicMark, privateMark };

// The privacy named by a placeholder's "{...}" attributes ("public",
// "private", possibly among other comma-separated words).
Privacy privacyOf(std::string_view attributes) {
  Privacy privacy = Privacy::unmarked;
  while (!attributes.empty()) {
    const std::size_t comma = attributes.find(',');
    std::string_view word = attributes.substr(0, comma);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    if (word == "public") privacy = Privacy::publicMark;
    if (word == "private") privacy = Privacy::privateMark;
    attributes = comma == std::string_view::npos ? std::string_view{} : attributes.substr(comma + 1);
  }
  return privacy;
}

// Parses the placeholder starting at format[at] == '%'. On success returns the
// index just past it and sets `isPrivate`; returns 0 when it is not one.
std::size_t parsePlaceholder(std::string_view format, std::size_t at, bool& isPrivate) {
  std::size_t next = at + 1;
  Privacy privacy = Privacy::unmarked;
  if (next < format.size() && format[next] == '{') {
    const std::size_t close = format.find('}', next);
    if (close == std::string_view::npos) return 0;
    privacy = privacyOf(format.substr(next + 1, close - next - 1));
    next = close + 1;
  }
  while (next < format.size() && std::strchr("-+ #0123456789.lhqLjzt", format[next]) != nullptr &&
         format[next] != '\0') {
    ++next;
  }
  if (next >= format.size()) return 0;
  const char conversion = format[next];
  if (!std::isalpha(static_cast<unsigned char>(conversion)) && conversion != '@') return 0;
  const bool textByDefault = conversion == 's' || conversion == '@';
  isPrivate = privacy == Privacy::privateMark || (privacy == Privacy::unmarked && textByDefault);
  return next + 1;
}

// `value` as it is written into a message: control characters (C0, DEL and
// the C1 range, which terminals take as the start of an escape) as \xHH or
// \u{HH}. Values come from outside (a name the service gave, an identifier
// a client sent): written as they are, one could start a line that reads as
// another entry, or reach the terminal a log is read on as an escape.
std::string printable(std::string_view value) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (std::size_t at = 0; at < value.size(); ++at) {
    const auto byte = static_cast<unsigned char>(value[at]);
    const auto next = at + 1 < value.size() ? static_cast<unsigned char>(value[at + 1]) : 0;
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xf];
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F in UTF-8
      out += "\\u{";
      out += kDigits[next >> 4];
      out += kDigits[next & 0xf];
      out += '}';
      ++at;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

Entry render(const Logger& logger, Level level, std::string_view format,
             Logger::Arguments arguments) {
  Entry entry{logger.subsystem(), logger.category(), level, std::string(format), {}, {}};
  const bool reveal = showsPrivateData();
  auto argument = arguments.begin();
  std::size_t at = 0;
  while (at < format.size()) {
    if (format[at] != '%') {
      entry.message += format[at++];
      continue;
    }
    if (at + 1 < format.size() && format[at + 1] == '%') {
      entry.message += '%';
      at += 2;
      continue;
    }
    bool isPrivate = true;
    const std::size_t end = parsePlaceholder(format, at, isPrivate);
    if (end == 0) {
      entry.message += format[at++];
      continue;
    }
    const std::string value = argument != arguments.end() ? std::string(*argument++) : std::string();
    entry.message += isPrivate && !reveal ? std::string(kRedacted) : printable(value);
    entry.arguments.push_back({value, isPrivate});
    at = end;
  }
  return entry;
}

}  // namespace

const char* levelName(Level level) noexcept {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "default";
    case Level::error: return "error";
    case Level::fault: return "fault";
  }
  return "default";
}

void Logger::log(Level level, std::string_view format, Arguments arguments) const noexcept {
  try {
    currentSink()->write(render(*this, level, format, arguments));
  } catch (...) {
    // Logging must never disturb the caller; an entry that cannot even be
    // built (out of memory) is dropped.
  }
}

void setShowsPrivateData(bool shows) noexcept { showsPrivate.store(shows); }

bool showsPrivateData() noexcept { return showsPrivate.load(); }

}  // namespace vantrel::log
