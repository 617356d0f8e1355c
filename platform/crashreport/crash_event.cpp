/*
 * Turns an Event into its JSON form and makes event identifiers. toJson writes the identifying
 * fields unconditionally, then adds the optional parts through the put helpers, which leave a key
 * out instead of writing null. Exceptions, threads and images each go through arrayOf with their
 * own converter, and the first two share the stack trace and frame converters. The event itself is
 * only read.
 */
#include "platform/crashreport/crash_event.h"

#include <cstdio>

#include "platform/base/uuid.h"

namespace vantrel::crashreport {

namespace {

using Json = nlohmann::json;

std::string hex(std::uint64_t value) {
  // Room for "0x", the 16 digits of a full 64-bit value and the closing NUL. Digits are not
  // padded: 4096 gives "0x1000" and 0 gives "0x0".
  char text[19];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

template <class Value>
void putIf(Json& object, const char* key, const std::optional<Value>& value) {
  // Only absence drops the key. A present empty string, false or 0 is still written, so handled =
  // false stays distinct from an unknown handled.
  if (value) object[key] = *value;
}

void putAddressIf(Json& object, const char* key, const std::optional<std::uint64_t>& value) {
  // putIf would write a number here. As text all 64 bits survive, even with a reader that holds
  // JSON numbers as doubles and rounds above 2^53.
  if (value) object[key] = hex(*value);
}

template <class Container>
void putIfNotEmpty(Json& object, const char* key, const Container& value) {
  if (!value.empty()) object[key] = value;
}

Json frameJson(const Frame& frame) {
  // A default Json is null; starting from an object makes a frame with nothing set come out as {}.
  Json json = Json::object();
  putIf(json, "function", frame.function);
  putIf(json, "filename", frame.filename);
  putIf(json, "package", frame.package);
  putAddressIf(json, "instructionAddress", frame.instructionAddress);
  putAddressIf(json, "imageAddress", frame.imageAddress);
  putIf(json, "line", frame.line);
  putIfNotEmpty(json, "variables", frame.variables);
  putIf(json, "contextLine", frame.contextLine);
  putIfNotEmpty(json, "preContext", frame.preContext);
  putIfNotEmpty(json, "postContext", frame.postContext);
  return json;
}

Json stacktraceJson(const Stacktrace& stacktrace) {
  // Starting from an array keeps "frames" present as [] when a stack trace has no frames.
  // push_back preserves the order, so the crashing frame stays last.
  Json frames = Json::array();
  for (const Frame& frame : stacktrace.frames) frames.push_back(frameJson(frame));
  return {{"frames", std::move(frames)}};
}

void putStacktraceIf(Json& object, const std::optional<Stacktrace>& stacktrace) {
  if (stacktrace) object["stacktrace"] = stacktraceJson(*stacktrace);
}

Json mechanismJson(const Mechanism& mechanism) {
  // The double braces matter: a list of key-value pairs becomes an object, while {"type",
  // mechanism.type} alone would become an array of two strings.
  Json json = {{"type", mechanism.type}};
  putIf(json, "handled", mechanism.handled);
  putIfNotEmpty(json, "data", mechanism.data);
  putIfNotEmpty(json, "meta", mechanism.meta);
  return json;
}

Json exceptionJson(const Exception& exception) {
  Json json = {{"type", exception.type}};
  putIf(json, "value", exception.value);
  if (exception.mechanism) json["mechanism"] = mechanismJson(*exception.mechanism);
  putStacktraceIf(json, exception.stacktrace);
  putIf(json, "threadId", exception.threadId);
  return json;
}

Json threadJson(const Thread& thread) {
  Json json = {{"id", thread.id}, {"crashed", thread.crashed}, {"current", thread.current}};
  putIf(json, "name", thread.name);
  putStacktraceIf(json, thread.stacktrace);
  return json;
}

Json imageJson(const DebugImage& image) {
  Json json = {{"type", image.type}};
  putIf(json, "codeFile", image.codeFile);
  putAddressIf(json, "imageAddress", image.imageAddress);
  putIf(json, "imageSize", image.imageSize);
  return json;
}

template <class Item, class Convert>
Json arrayOf(const std::vector<Item>& items, Convert convert) {
  Json array = Json::array();
  for (const Item& item : items) array.push_back(convert(item));
  return array;
}

}  // namespace

std::string newEventId() {
  std::string id = Uuid::random().wire();
  // The text form of a UUID has 36 characters, four of them hyphens; without those the 32 digits
  // of an event identifier remain.
  std::erase(id, '-');
  return id;
}

Json toJson(const Event& event) {
  // duration<double> counts in whole seconds with a fraction, whatever the clock's own tick: 1500
  // milliseconds become 1.5.
  const auto sinceEpoch = std::chrono::duration<double>(event.timestamp.time_since_epoch());
  Json json = {{"eventId", event.eventId},     {"timestamp", sinceEpoch.count()},
               {"level", event.level},         {"platform", event.platform},
               {"environment", event.environment}, {"release", event.release},
               {"distribution", event.distribution}};
  putIf(json, "message", event.message);
  if (event.error) json["error"] = {{"domain", event.error->domain}, {"code", event.error->code}};
  // These optional parts already hold JSON or types that convert to it, so they are copied as they
  // are. A present but empty array or object is still written, unlike the empty containers handled
  // below.
  putIf(json, "breadcrumbs", event.breadcrumbs);
  putIf(json, "request", event.request);
  putIf(json, "user", event.user);
  putIf(json, "extra", event.extra);
  putIf(json, "tags", event.tags);
  putIf(json, "transaction", event.transaction);
  putIf(json, "serverName", event.serverName);
  putIfNotEmpty(json, "contexts", event.contexts);
  // Exception, Thread and DebugImage have no JSON conversion of their own, so putIfNotEmpty cannot
  // assign these vectors. The emptiness test is made here, because arrayOf would turn an empty
  // vector into [] and the key would appear.
  if (!event.exceptions.empty()) json["exceptions"] = arrayOf(event.exceptions, exceptionJson);
  putStacktraceIf(json, event.stacktrace);
  if (!event.threads.empty()) json["threads"] = arrayOf(event.threads, threadJson);
  if (!event.debugImages.empty()) json["debugImages"] = arrayOf(event.debugImages, imageJson);
  return json;
}

}  // namespace vantrel::crashreport
