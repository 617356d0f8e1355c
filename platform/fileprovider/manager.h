// Manager: the calls a program makes of the File Provider system.
//
// Like the platform's manager, one interface carries two kinds of call: the
// system-wide ones (the domains this program registered, removing one), which
// any Manager answers, and the calls that act on one domain, which a Manager
// obtained with `managerFor` answers for its domain. The interface grows with
// the programs that use it (adding a domain, signalling an enumerator, the
// domain's temporary directory, ...); today it holds what the sync library
// calls.
//
// Implementations are thread-safe. Blocking calls take a std::stop_token last
// and throw CancellationError when it is stopped before they finish; a call
// the system refuses throws the system's error (often an fp::Error).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/fileprovider/domain.h"

namespace vantrel::fp {

// What happens to a domain's files when the domain is removed.
enum class DomainRemovalMode {
  // Everything the system holds for the domain is deleted.
  removeAll,
  // Files with changes not yet synchronised are moved aside and kept; the
  // removal reports where they went.
  preserveDirtyUserData,
};

class Manager {
 public:
  virtual ~Manager() = default;

  // Every domain this program has registered, in the system's order (the
  // order of registration). Blocking.
  virtual std::vector<Domain> domains(std::stop_token stop) = 0;

  // Removes the registered domain whose identifier equals domain.identifier
  // (the other fields are not compared) and waits until the removal is done.
  // Returns the folder holding the preserved files when `mode` is
  // preserveDirtyUserData and there were any; none otherwise. Removing a
  // domain that is not registered changes nothing and returns none. On a
  // thrown error the domain stays registered. Blocking.
  virtual std::optional<std::filesystem::path> removeDomain(const Domain& domain,
                                                           DomainRemovalMode mode,
                                                           std::stop_token stop) = 0;

  // The manager of the registered domain whose identifier equals
  // domain.identifier; null when the system has none for it (the domain is
  // not registered). Throws when the system cannot be asked. Blocking.
  virtual std::shared_ptr<Manager> managerFor(const Domain& domain, std::stop_token stop) = 0;

 protected:
  Manager() = default;
  Manager(const Manager&) = default;
  Manager& operator=(const Manager&) = default;
};

}  // namespace vantrel::fp
