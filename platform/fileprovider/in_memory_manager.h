// InMemoryManager: a Manager without a system behind it, for tests.
//
// It holds the registered domains in memory, records every call it receives
// (in order, whatever the outcome) so that a test can assert what the code
// under test asked for, and can be told to make a kind of call throw a given
// error. The managers that `managerFor` hands out share the state of the one
// that made them: they all stand for the same system. Thread-safe: every call
// takes one mutex for its whole (non-blocking) duration.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/manager.h"

namespace vantrel::fp {

class InMemoryManager final : public Manager {
 public:
  enum class Call { domains, removeDomain, managerFor };

  struct RecordedCall {
    Call call;
    std::optional<Domain> domain;           // the argument of removeDomain and managerFor
    std::optional<DomainRemovalMode> mode;  // the argument of removeDomain

    friend bool operator==(const RecordedCall&, const RecordedCall&) = default;
  };

  // A system with no registered domain; this manager belongs to no domain.
  InMemoryManager();

  // Set-up, neither recorded nor failable. Registers `domain` as if the
  // program had added it: appended, or replacing in place the domain with the
  // same identifier.
  void registerDomain(Domain domain);
  // Gives the domain unsynchronised files: a preserveDirtyUserData removal of
  // it returns `location`. None (the default) means nothing to preserve. The
  // setting ends with the domain's removal, whatever the mode.
  void setPreservedLocation(const std::string& domainIdentifier,
                            std::optional<std::filesystem::path> location);
  // Every later call of kind `call` is recorded, then throws `error` without
  // any effect, until this is called again with null.
  void setFailure(Call call, std::exception_ptr error);

  // The calls received so far by this manager and every manager sharing its
  // state, oldest first.
  std::vector<RecordedCall> calls() const;
  // The domain `managerFor` made this manager for; none for the system-wide one.
  const std::optional<Domain>& boundDomain() const noexcept { return bound_; }

  // Manager. A stopped token throws CancellationError after the call is
  // recorded; an injected failure is thrown next.
  std::vector<Domain> domains(std::stop_token stop) override;
  std::optional<std::filesystem::path> removeDomain(const Domain& domain, DomainRemovalMode mode,
                                                   std::stop_token stop) override;
  std::shared_ptr<Manager> managerFor(const Domain& domain, std::stop_token stop) override;

 private:
  struct State;
  InMemoryManager(std::shared_ptr<State> state, Domain bound);

  std::shared_ptr<State> state_;  // shared by every manager of the same system
  std::optional<Domain> bound_;   // the domain this manager acts on, if any
};

}  // namespace vantrel::fp
