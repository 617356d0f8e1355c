// InMemoryManager: a Manager without a system behind it, for tests.
//
// It holds the registered domains and, per domain, what a test gives it (a
// temporary directory, the materialized items, user-visible locations) in
// memory. It records every call it receives, in order and whatever the
// outcome, so that a test can assert what the code under test asked for (the
// signals of a refresh, say), and can be told to make a kind of call fail
// with a given error. The managers that managerFor() hands out share the
// state of the one that made them: they all stand for the same system.
//
// Thread-safe: every call takes one mutex for its whole (non-blocking)
// duration; completions, observers and enumerator answers run outside it,
// on the calling thread.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/manager.h"

namespace vantrel::fp {

class InMemoryManager final : public Manager {
 public:
  enum class Call {
    domains,
    addDomain,
    removeDomain,
    managerFor,
    identifierForUserVisibleFile,
    signalEnumerator,
    temporaryDirectory,
    waitForChangesBelow,
    evict,
    userVisibleURL,
    enumeratorForMaterializedItems,
  };

  struct RecordedCall {
    Call call{};
    // The argument of addDomain, removeDomain and managerFor; for a call on
    // one domain, the domain of the manager it was made on.
    std::optional<Domain> domain{};
    std::optional<DomainRemovalMode> mode{};  // the argument of removeDomain
    // The container or item argument of a call on one domain.
    std::optional<ItemIdentifier> item{};
    // The argument of identifierForUserVisibleFile.
    std::optional<std::filesystem::path> file{};

    friend bool operator==(const RecordedCall&, const RecordedCall&) = default;
  };

  // A system with no registered domain; this manager belongs to no domain.
  InMemoryManager();

  // --- Set-up: neither recorded nor failable ---

  // Registers `domain` as if the program had added it: appended, or
  // replacing in place the domain with the same identifier.
  void registerDomain(Domain domain);
  // Gives the domain unsynchronised files: a preserveDirtyUserData removal of
  // it returns `location`. None (the default) means nothing to preserve. The
  // setting ends with the domain's removal, whatever the mode.
  void setPreservedLocation(const std::string& domainIdentifier,
                            std::optional<std::filesystem::path> location);
  // What temporaryDirectory() answers for the domain. Without one it throws
  // the Cocoa error fileNoSuchFile.
  void setTemporaryDirectory(const std::string& domainIdentifier, std::filesystem::path directory);
  // The domain's materialized items, in the order its enumerator lists them;
  // replaces the earlier ones and notifies the observers.
  void setMaterializedItems(const std::string& domainIdentifier,
                            std::vector<std::shared_ptr<const Item>> items);
  // Where the domain's `item` is seen; answered by userVisibleURL() and,
  // the other way round, by identifierForUserVisibleFile().
  void setUserVisibleURL(const std::string& domainIdentifier, const ItemIdentifier& item,
                         std::filesystem::path location);
  // Every later call of kind `call` is recorded, then fails with `error`
  // without any effect, until this is called again with null: a blocking
  // call throws it, signalEnumerator() completes with it, and every page of
  // a materialized-items enumerator finishes with it.
  void setFailure(Call call, std::exception_ptr error);

  // --- What happened ---

  // The calls received so far by this manager and every manager sharing its
  // state, oldest first.
  std::vector<RecordedCall> calls() const;
  // The containers of every signalEnumerator() call so far, failed ones
  // included, oldest first.
  std::vector<ItemIdentifier> signals() const;
  // The domain's materialized items now.
  std::vector<std::shared_ptr<const Item>> materializedItems(const std::string& domainIdentifier) const;
  // The domain `managerFor` made this manager for; none for the system-wide one.
  const std::optional<Domain>& boundDomain() const noexcept { return bound_; }

  // --- Manager ---
  // A stopped token throws CancellationError after the call is recorded; an
  // injected failure comes next. Calls on one domain made on the
  // system-wide manager throw std::logic_error, unrecorded.

  std::vector<Domain> domains(std::stop_token stop) override;
  void addDomain(const Domain& domain, std::stop_token stop) override;
  std::optional<std::filesystem::path> removeDomain(const Domain& domain, DomainRemovalMode mode,
                                                   std::stop_token stop) override;
  std::shared_ptr<Manager> managerFor(const Domain& domain, std::stop_token stop) override;
  // Answers from the locations given to setUserVisibleURL(); any other path
  // is outside every domain.
  UserVisibleItem identifierForUserVisibleFile(const std::filesystem::path& file,
                                               std::stop_token stop) override;
  // Observers are called on the thread that changed the set.
  std::unique_ptr<Observation> observeMaterializedItems(std::function<void()> changed) override;

  // Completes at once, on the calling thread.
  void signalEnumerator(const ItemIdentifier& container, SignalCompletion completion) override;
  std::filesystem::path temporaryDirectory(std::stop_token stop) override;
  // Returns at once: nothing is ever pending here.
  void waitForChangesBelow(const ItemIdentifier& item, std::stop_token stop) override;
  // Removes `item` and the materialized items below it (by their parents)
  // from the materialized set, and notifies the observers; noSuchItem when
  // none of them is materialized.
  void evict(const ItemIdentifier& item, std::stop_token stop) override;
  // noSuchItem for an item without a location.
  std::filesystem::path userVisibleURL(const ItemIdentifier& item, std::stop_token stop) override;
  // Lists the materialized items as they are when it is made, answering on
  // the calling thread: pages of the observer's suggested size (at least 1;
  // 100 without one), each next page named by its position in the list.
  std::shared_ptr<Enumerator> enumeratorForMaterializedItems() override;

 private:
  struct State;
  InMemoryManager(std::shared_ptr<State> state, Domain bound);

  // The domain of a call on one domain; std::logic_error on the system-wide manager.
  const Domain& requireDomain() const;

  std::shared_ptr<State> state_;  // shared by every manager of the same system
  std::optional<Domain> bound_;   // the domain this manager acts on, if any
};

}  // namespace vantrel::fp
