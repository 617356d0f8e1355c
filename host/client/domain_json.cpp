/*
 * Turns a domain into a JSON object of five keys and back. Reading checks the shape and the key
 * count before it takes the fields one by one, and each failed check ends in a CocoaError whose
 * text says what is wrong.
 */
#include "host/client/domain_json.h"

#include "platform/base/error.h"

namespace vantrel::host {
namespace {

[[noreturn]] void corrupt(const std::string& why) {
  throw CocoaError(CocoaError::coderReadCorrupt, "The domain record is damaged: " + why + ".");
}

template <class T>
T member(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end()) corrupt(std::string("\"") + key + "\" is missing");
  // Any T but bool is checked as a string, so a field of another type needs its own branch here.
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) corrupt(std::string("\"") + key + "\" is not a boolean");
  } else {
    if (!it->is_string()) corrupt(std::string("\"") + key + "\" is not a string");
  }
  return it->get<T>();
}

}  // namespace

nlohmann::json domainToJson(const fp::Domain& domain) {
  return {{"identifier", domain.identifier},     {"displayName", domain.displayName},
          {"userEnabled", domain.userEnabled},   {"isDisconnected", domain.isDisconnected},
          {"isHidden", domain.isHidden}};
}

fp::Domain domainFromJson(const nlohmann::json& json) {
  if (!json.is_object()) corrupt("not an object");
  // The reads below require five distinct keys, so a size of exactly five leaves no room for an
  // unknown one.
  if (json.size() != 5) corrupt("unexpected keys");
  fp::Domain domain;
  domain.identifier = member<std::string>(json, "identifier");
  domain.displayName = member<std::string>(json, "displayName");
  domain.userEnabled = member<bool>(json, "userEnabled");
  domain.isDisconnected = member<bool>(json, "isDisconnected");
  domain.isHidden = member<bool>(json, "isHidden");
  if (domain.identifier.empty()) corrupt("the identifier is empty");
  return domain;
}

}  // namespace vantrel::host
