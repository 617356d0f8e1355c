// The event model of crash reporting: one report of a crash or of a captured
// error, with its exceptions, stack traces, threads and loaded images.
//
// Fields that a report may or may not carry are optional (or empty), so a
// before-send hook can tell "removed" from "never there" and can remove any
// of them. Events are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::crashreport {

struct Frame {
  std::optional<std::string> function;
  // The source file, as the build recorded it.
  std::optional<std::string> filename;
  // The image (executable or shared library) holding the code, as a path.
  std::optional<std::string> package;
  std::optional<std::uint64_t> instructionAddress;
  std::optional<std::uint64_t> imageAddress;  // where `package` is loaded
  std::optional<std::uint32_t> line;
  std::map<std::string, std::string> variables;  // local variables, by name
  std::optional<std::string> contextLine;         // the source line itself
  std::vector<std::string> preContext;            // source lines before it
  std::vector<std::string> postContext;           // and after it

  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Stacktrace {
  std::vector<Frame> frames;  // outermost first, the crashing frame last

  friend bool operator==(const Stacktrace&, const Stacktrace&) = default;
};

// How an exception was caught.
struct Mechanism {
  std::string type;  // "signal" or "error"
  std::optional<bool> handled;
  // Free-form details of the capture (fault address, ...): may hold anything.
  std::map<std::string, std::string> data;
  // Classifying values: signal number and name, error domain and code.
  std::map<std::string, std::string> meta;

  friend bool operator==(const Mechanism&, const Mechanism&) = default;
};

struct Exception {
  std::string type;                  // "SIGSEGV", or an error's domain
  std::optional<std::string> value;  // the exception's text
  std::optional<Mechanism> mechanism;
  std::optional<Stacktrace> stacktrace;
  std::optional<std::uint64_t> threadId;

  friend bool operator==(const Exception&, const Exception&) = default;
};

struct Thread {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  bool crashed = false;
  bool current = false;
  std::optional<Stacktrace> stacktrace;

  friend bool operator==(const Thread&, const Thread&) = default;
};

struct DebugImage {
  std::string type = "elf";
  std::optional<std::string> codeFile;  // the image's path
  std::optional<std::uint64_t> imageAddress;
  std::optional<std::uint64_t> imageSize;

  friend bool operator==(const DebugImage&, const DebugImage&) = default;
};

// The error object an event was captured from.
struct CapturedError {
  std::string domain;
  std::int64_t code = 0;

  friend bool operator==(const CapturedError&, const CapturedError&) = default;
};

struct Event {
  std::string eventId;  // 32 lower-case hexadecimal digits
  std::chrono::system_clock::time_point timestamp;
  std::string level;    // "fatal" for crashes, "error" for captured errors
  std::string platform = "native";
  std::string environment;
  std::string release;
  std::string distribution;

  std::optional<std::string> message;
  std::optional<CapturedError> error;
  std::optional<nlohmann::json> breadcrumbs;  // an array
  std::optional<nlohmann::json> request;      // an object
  std::optional<nlohmann::json> user;         // an object
  std::optional<nlohmann::json> extra;        // an object
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<std::string> transaction;
  std::optional<std::string> serverName;
  std::map<std::string, nlohmann::json> contexts;  // "os", "device", "app", ...

  std::vector<Exception> exceptions;
  std::optional<Stacktrace> stacktrace;
  std::vector<Thread> threads;
  std::vector<DebugImage> debugImages;

  friend bool operator==(const Event&, const Event&) = default;
};

// A fresh event identifier: 32 random lower-case hexadecimal digits. Throws
// vantrel::Error when no random bytes can be had.
std::string newEventId();

// The wire form of an event: a JSON object with camelCase keys; absent and
// empty optional parts are left out. Addresses are "0x..." hexadecimal texts,
// the timestamp is Unix seconds with fractions.
nlohmann::json toJson(const Event& event);

}  // namespace vantrel::crashreport
