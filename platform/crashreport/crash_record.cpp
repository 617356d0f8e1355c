/*
 * Turns the text of one crash record into the event that reports it. Control enters at
 * eventFromRecord, which checks the first line, lets parseRecord split the text into single
 * values, frame addresses and file mappings, and builds the event from these. addFramesAndImages
 * joins the last two: it trims the frames to the interrupted instruction, finds the mapping around
 * an address and works out where that file was loaded. Lines that cannot be read are passed over,
 * but without a readable signal there is no event.
 */
#include "platform/crashreport/crash_record.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <vector>

namespace vantrel::crashreport {

namespace {

// One line of the memory map: the file's bytes from `offset` on appear at the addresses from
// `start` up to, but not including, `end`.
struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  std::string path;  // file-backed mappings only
};

struct Record {
  // The transparent comparator lets value() look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;  // single-valued keys
  std::vector<std::uint64_t> frames;                      // innermost first
  std::vector<Mapping> mappings;
};

// Reads the whole of `text` as an unsigned number or gives none: trailing characters, an empty
// text, a sign and overflow all fail. Base 16 takes an optional "0x", so "0x1f" and "1f" both give
// 31, which suits frame lines and the unprefixed map lines alike.
std::optional<std::uint64_t> parseNumber(std::string_view text, int base) {
  if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseSigned(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The next whitespace-separated field of `line`, removed from it.
std::string_view nextField(std::string_view& line) {
  const std::size_t begin = line.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(begin);
  // Without a further space find gives npos, and min turns that into the rest of the line.
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// "start-end perms offset dev inode [path]"; none for anonymous mappings.
std::optional<Mapping> parseMapping(std::string_view line) {
  const std::string_view range = nextField(line);
  nextField(line);  // permissions
  const std::string_view offset = nextField(line);
  nextField(line);  // device
  nextField(line);  // inode
  // The path is what remains of the line, not one more nextField, so spaces inside it survive.
  const std::size_t pathStart = line.find_first_not_of(' ');
  // Names such as [stack] are turned away here too, because they do not begin with a slash.
  if (pathStart == std::string_view::npos || line[pathStart] != '/') return std::nullopt;
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parseNumber(range.substr(0, dash), 16);
  const auto end = parseNumber(range.substr(dash + 1), 16);
  const auto fileOffset = parseNumber(offset, 16);
  if (!start || !end || !fileOffset) return std::nullopt;
  return Mapping{*start, *end, *fileOffset, std::string(line.substr(pathStart))};
}

Record parseRecord(std::string_view text) {
  Record record;
  bool inMaps = false;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // Clamped because a last line without a line break has no character after it to skip.
    text.remove_prefix(std::min(end + 1, text.size()));
    // There is no way back out of the maps section, so whatever follows "maps" is tried as a
    // mapping.
    if (inMaps) {
      if (auto mapping = parseMapping(line)) record.mappings.push_back(std::move(*mapping));
      continue;
    }
    if (line == "maps") {
      inMaps = true;
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    // The value runs to the end of the line, so a thread name may contain spaces; a bare key gets
    // an empty value.
    const std::string_view value = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    if (key == "frame") {
      if (const auto address = parseNumber(value, 16)) record.frames.push_back(*address);
    } else {
      // emplace keeps the first value when a key comes twice.
      record.values.emplace(std::string(key), std::string(value));
    }
  }
  return record;
}

// A missing key gives an empty string, so callers cannot tell it from an empty value.
std::string value(const Record& record, std::string_view key) {
  const auto found = record.values.find(key);
  return found == record.values.end() ? std::string() : found->second;
}

// The clock's time `seconds` after the epoch; the epoch for a time the clock
// cannot hold (it counts in nanoseconds, so within some 292 years of it).
std::chrono::system_clock::time_point timeOf(std::int64_t seconds) {
  using Clock = std::chrono::system_clock;
  constexpr auto largest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  // Checked before the conversion below, which multiplies by 1,000,000,000 and would overflow.
  // With nanosecond ticks `largest` is 9223372036.
  if (seconds > largest || seconds < -largest) return Clock::time_point();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
}

std::string signalName(std::int64_t signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal " + std::to_string(signal);
  }
}

// The recorded frames from the interrupted instruction outwards.
std::vector<std::uint64_t> crashFrames(const Record& record) {
  std::vector<std::uint64_t> frames = record.frames;
  if (const auto pc = parseNumber(value(record, "pc"), 16)) {
    // With pc 0x30 and frames 0x10, 0x20, 0x30, 0x40, the first two go and 0x30, 0x40 stay.
    const auto interrupted = std::find(frames.begin(), frames.end(), *pc);
    if (interrupted != frames.end()) {
      frames.erase(frames.begin(), interrupted);
    } else {
      // An instruction that the recorded frames lack goes in front of them, so a record without
      // frames still yields one.
      frames.insert(frames.begin(), *pc);
    }
  }
  return frames;
}

// Gives null when no file is mapped at `address`. The pointer leads into `record` and must not
// outlive it.
const Mapping* mappingOf(const Record& record, std::uint64_t address) {
  for (const Mapping& mapping : record.mappings) {
    if (address >= mapping.start && address < mapping.end) return &mapping;
  }
  return nullptr;
}

// The load address and extent of the file `path`.
DebugImage imageOf(const Record& record, const Mapping& containing) {
  // A first value from the one mapping: start 0x555555555000 with offset 0x1000 gives
  // 0x555555554000. A mapping of the same file at offset 0 may lower it.
  std::uint64_t base = containing.start - containing.offset;
  std::uint64_t end = containing.end;
  for (const Mapping& mapping : record.mappings) {
    if (mapping.path != containing.path) continue;
    if (mapping.offset == 0) base = std::min(base, mapping.start);
    // The extent reaches to the end of the file's highest mapping, gaps included.
    end = std::max(end, mapping.end);
  }
  DebugImage image;
  image.codeFile = containing.path;
  image.imageAddress = base;
  image.imageSize = end - base;
  return image;
}

void addFramesAndImages(const Record& record, Exception& exception, std::vector<DebugImage>& images) {
  Stacktrace stacktrace;
  for (const std::uint64_t address : crashFrames(record)) {
    Frame frame;
    frame.instructionAddress = address;
    // Addresses outside file mappings stay in the trace, without a package or an image.
    if (const Mapping* mapping = mappingOf(record, address)) {
      const DebugImage image = imageOf(record, *mapping);
      frame.package = image.codeFile;
      frame.imageAddress = image.imageAddress;
      // Images are told apart by path, so ten frames in one library give one image.
      const bool known = std::any_of(images.begin(), images.end(),
                                     [&](const DebugImage& other) { return other.codeFile == image.codeFile; });
      if (!known) images.push_back(image);
    }
    stacktrace.frames.push_back(std::move(frame));
  }
  // crashFrames runs from the innermost frame outwards, while the event lists the outermost first.
  std::reverse(stacktrace.frames.begin(), stacktrace.frames.end());
  exception.stacktrace = std::move(stacktrace);
}

}  // namespace

std::optional<Event> eventFromRecord(std::string_view text, std::string eventId) {
  // The line break is part of the check, so "VANTREL-CRASH 12" does not pass as format 1.
  if (!text.starts_with("VANTREL-CRASH 1\n")) return std::nullopt;
  const Record record = parseRecord(text);
  const auto signal = parseSigned(value(record, "signal"));
  if (!signal) return std::nullopt;
  const std::string name = signalName(*signal);
  const std::string code = value(record, "code");
  const std::string address = value(record, "address");

  Event event;
  event.eventId = std::move(eventId);
  // A missing or unreadable time becomes 0, the epoch, and does not cost the event.
  event.timestamp = timeOf(parseSigned(value(record, "time")).value_or(0));
  event.level = "fatal";
  event.environment = value(record, "environment");
  event.release = value(record, "release");
  event.distribution = value(record, "distribution");
  event.contexts["os"] = {{"name", "Linux"}};
  if (const std::string kernel = value(record, "kernel"); !kernel.empty()) event.contexts["os"]["kernel"] = kernel;

  Exception exception;
  exception.type = name;
  exception.value = "Fatal signal " + name + " (code " + code + ") at " + address;
  exception.mechanism = Mechanism{"signal", false, {{"faultAddress", address}},
                                  {{"signal", std::to_string(*signal)}, {"signalName", name}, {"code", code}}};
  Thread thread;
  thread.crashed = true;
  thread.current = true;
  // Thread and exception get the same id, or both keep their defaults when it cannot be read.
  if (const auto id = parseNumber(value(record, "thread"), 10)) {
    thread.id = *id;
    exception.threadId = *id;
  }
  if (const std::string threadName = value(record, "threadname"); !threadName.empty()) thread.name = threadName;
  // Has to run before the exception is moved into the event, since it fills in the stack trace.
  addFramesAndImages(record, exception, event.debugImages);
  event.exceptions.push_back(std::move(exception));
  event.threads.push_back(std::move(thread));
  return event;
}

}  // namespace vantrel::crashreport
