#include "host/fuse/draft_record.h"

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace vantrel::host {
namespace {

[[noreturn]] void damaged(const std::string& what) {
  throw POSIXError(EINVAL, "A draft's record is damaged: " + what);
}

// Only integers are taken: a float cast to an integer is undefined when out
// of range, and no record was ever written with one.
std::optional<std::int64_t> integerAt(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      damaged(std::string("\"") + key + "\" is out of range");
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  damaged(std::string("\"") + key + "\" is not an integer");
}

std::optional<std::string> stringAt(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (!it->is_string()) damaged(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace

DraftRecord readDraftRecord(std::string_view text) {
  // The parser takes a NUL for the end of the text: what followed it would be
  // ignored instead of making the record damaged.
  if (text.find('\0') != std::string_view::npos) damaged("holds a NUL byte");
  // Parsed without exceptions: a damaged text is one answer, not a family of
  // nlohmann exceptions for the callers to know.
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded()) damaged("not JSON");
  if (!record.is_object()) damaged("not an object");
  DraftRecord read;
  read.row = integerAt(record, "row");
  if (auto parent = stringAt(record, "parent")) read.parent = fp::ItemIdentifier(std::move(*parent));
  read.name = stringAt(record, "name").value_or("");
  read.parentRow = integerAt(record, "parentRow");
  read.size = integerAt(record, "size");
  read.serial = integerAt(record, "serial");
  read.sha256 = stringAt(record, "sha256").value_or("");
  if (!read.row && record.contains("item")) read.row = -1;
  return read;
}

std::string draftRecordText(const DraftRecord& record) {
  nlohmann::json written = nlohmann::json::object();
  if (record.row) written["row"] = *record.row;
  if (record.parent) written["parent"] = record.parent->rawValue();
  if (record.parent || !record.name.empty()) written["name"] = record.name;
  if (record.parentRow) written["parentRow"] = *record.parentRow;
  if (record.size) written["size"] = *record.size;
  if (record.serial) written["serial"] = *record.serial;
  if (!record.sha256.empty()) written["sha256"] = record.sha256;
  return written.dump();
}

}  // namespace vantrel::host
