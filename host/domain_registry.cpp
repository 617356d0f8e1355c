/*
 * Reads the list of domains from its JSON file once, at construction, and afterwards answers
 * lookups from memory. A change is made on a copy of the list, written out through save, and only
 * then moved into domains_, so memory never runs ahead of the file. The mutex is held over all
 * three steps, so two changes cannot start from the same old list and lose one another. Lookups
 * return copies, which stay usable after the lock is released.
 */
#include "host/domain_registry.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "host/client/domain_json.h"
#include "platform/base/atomic_file.h"
#include "host/start_recovery.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

std::vector<fp::Domain> parse(const std::string& text) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which fails
  // is_object and so ends in the same CocoaError as JSON of the wrong shape.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("domains") || !json["domains"].is_array()) {
    throw CocoaError(CocoaError::coderReadCorrupt, "The domain registry is damaged.");
  }
  std::vector<fp::Domain> domains;
  for (const nlohmann::json& entry : json["domains"]) domains.push_back(domainFromJson(entry));
  return domains;
}

}  // namespace

DomainRegistry::DomainRegistry(std::filesystem::path file) : file_(std::move(file)) {
  const std::optional<std::string> text = readFileIfExists(file_);
  if (!text) return;
  try {
    domains_ = parse(*text);
  } catch (const CocoaError& damage) {
    // Set aside before any add can run, since the first save would replace the damaged file.
    // domains_ is still empty here, because parse threw before the assignment.
    const std::filesystem::path kept = setAside(file_);
    static const log::Logger* logger = new log::Logger("com.vantrel.host", "registry");
    logger->error("The domain registry is damaged (%{public}s); it is kept as %{public}s and the host starts "
                 "with no domains",
                 {damage.what(), kept.string()});
  }
}

std::vector<fp::Domain> DomainRegistry::domains() const {
  std::lock_guard lock(mutex_);
  return domains_;
}

std::optional<fp::Domain> DomainRegistry::find(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  for (const fp::Domain& domain : domains_) {
    if (domain.identifier == identifier) return domain;
  }
  return std::nullopt;
}

bool DomainRegistry::add(const fp::Domain& domain) {
  std::lock_guard lock(mutex_);
  std::vector<fp::Domain> changed = domains_;
  // Compares identifiers only: with a and b listed, adding a again overwrites the first entry,
  // keeps the order a, b and returns false.
  auto it = std::ranges::find(changed, domain.identifier, &fp::Domain::identifier);
  const bool added = it == changed.end();
  if (added) {
    changed.push_back(domain);
  } else {
    *it = domain;
  }
  save(changed);
  domains_ = std::move(changed);
  return added;
}

bool DomainRegistry::remove(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  std::vector<fp::Domain> changed = domains_;
  // An unknown identifier returns before save, so it costs no write.
  if (std::erase_if(changed, [&](const fp::Domain& d) { return d.identifier == identifier; }) == 0) {
    return false;
  }
  save(changed);
  domains_ = std::move(changed);
  return true;
}

// Takes no lock itself: callers already hold mutex_, which is not recursive.
void DomainRegistry::save(const std::vector<fp::Domain>& domains) const {
  nlohmann::json list = nlohmann::json::array();
  for (const fp::Domain& domain : domains) list.push_back(domainToJson(domain));
  replaceFileAtomically(file_, nlohmann::json{{"domains", list}}.dump(2) + "\n");
}

}  // namespace vantrel::host
