// DomainRegistry: the domains registered with the host, kept on disk.
//
// One JSON file, "fileprovider-domains.json" in the host's state folder:
//   {"domains": [{"identifier": "...", "displayName": "...", "userEnabled": true,
//                 "isDisconnected": false, "isHidden": false}, ...]}
// in the order of registration. Every change replaces the file atomically
// (temporary file in the same folder, fsync, rename), so a killed daemon
// leaves the registry before or after the change, never in between.
//
// A file that cannot be parsed as a registry is never overwritten: it is
// renamed aside ("<file>.damaged-<time>", see start_recovery.h), logged with
// its new place, and the registry starts with no domains, so that the host
// still starts and the application can register its domain again.
//
// Thread-safe: one mutex around the list and the file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/domain.h"

namespace vantrel::host {

class DomainRegistry {
 public:
  // Reads `file` (a missing file is an empty registry; a damaged one is set
  // aside, as above). Throws POSIXError when it cannot be read or set aside.
  explicit DomainRegistry(std::filesystem::path file);

  std::vector<fp::Domain> domains() const;
  std::optional<fp::Domain> find(const std::string& identifier) const;

  // Registers `domain`, or replaces in place the one with its identifier.
  // Returns true when it was not registered before. Throws POSIXError when
  // the file cannot be written; the registry is then unchanged.
  bool add(const fp::Domain& domain);
  // Unregisters the domain with `identifier`; false when there was none.
  // Throws as add.
  bool remove(const std::string& identifier);

 private:
  void save(const std::vector<fp::Domain>& domains) const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<fp::Domain> domains_;  // as on disk, in registration order
};

}  // namespace vantrel::host
