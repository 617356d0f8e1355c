// Manager: the calls a program makes of the File Provider system.
//
// Like the platform's manager, one interface carries two kinds of call:
// - system-wide calls, which any Manager answers: the domains this program
//   registered, adding and removing one, the manager of a domain, which item
//   a user-visible file is, and observing the set of downloaded items;
// - calls that act on one domain, answered only by a Manager obtained with
//   managerFor() (a system-wide manager throws std::logic_error for them):
//   signalling an enumerator, the domain's temporary directory, waiting for
//   pending changes, evicting, user-visible locations and the downloaded
//   (materialized) items.
// The extension uses its domain's manager; the application the system-wide
// one and the managers it asks for.
//
// Implementations are thread-safe. Blocking calls take a std::stop_token last
// and throw CancellationError when it is stopped before they finish; a call
// the system refuses throws the system's error (an fp::Error, a Cocoa or a
// POSIX error). An item that is not there fails with a missing-item error:
// fp::Error noSuchItem, Cocoa fileNoSuchFile or fileReadNoSuchFile, or POSIX
// ENOENT.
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
#include "platform/fileprovider/item_identifier.h"

namespace vantrel::fp {

class Enumerator;  // enumerator.h: only the callers of enumeratorForMaterializedItems() need it

// What happens to a domain's files when the domain is removed.
enum class DomainRemovalMode {
  // Everything the system holds for the domain is deleted.
  removeAll,
  // Files with changes not yet synchronised are moved aside and kept; the
  // removal reports where they went.
  preserveDirtyUserData,
};

// Which item of which domain a user-visible file is. Both are none for a
// file outside every domain of this program.
struct UserVisibleItem {
  std::optional<ItemIdentifier> item;
  std::optional<std::string> domainIdentifier;

  friend bool operator==(const UserVisibleItem&, const UserVisibleItem&) = default;
};

// Keeps a handler registered; cancel() (or destroying the observation)
// removes it. When cancel() returns the handler is not running and never
// runs again, except when cancel() is called from inside the handler: that
// call finishes and no other follows.
class Observation {
 public:
  virtual ~Observation() = default;
  virtual void cancel() = 0;

 protected:
  Observation() = default;
};

class Manager {
 public:
  // Null on success.
  using SignalCompletion = std::function<void(std::exception_ptr error)>;

  virtual ~Manager() = default;

  // --- System-wide calls ---

  // Every domain this program has registered, in the system's order (the
  // order of registration). Blocking.
  virtual std::vector<Domain> domains(std::stop_token stop) = 0;

  // Registers `domain`, or, when a domain with its identifier is registered
  // already, updates that one's display name in place (the system keeps its
  // own flags). The system then starts the domain's extension. Blocking.
  virtual void addDomain(const Domain& domain, std::stop_token stop) = 0;

  // Removes the registered domain whose identifier equals domain.identifier
  // (the other fields are not compared) and waits until the removal is done.
  // Returns the folder holding the preserved files when `mode` is
  // preserveDirtyUserData and there were any; none otherwise. Removing a
  // domain that is not registered changes nothing and returns none. On a
  // thrown error the domain stays registered. Blocking.
  virtual std::optional<std::filesystem::path> removeDomain(const Domain& domain, DomainRemovalMode mode,
                                                           std::stop_token stop) = 0;

  // The manager of the registered domain whose identifier equals
  // domain.identifier; null when the system has none for it (the domain is
  // not registered). Throws when the system cannot be asked. Blocking.
  virtual std::shared_ptr<Manager> managerFor(const Domain& domain, std::stop_token stop) = 0;

  // Which item `file` is (a location under a domain's user-visible folder).
  // Throws a missing-item error when there is no file at `file`. Blocking.
  virtual UserVisibleItem identifierForUserVisibleFile(const std::filesystem::path& file,
                                                       std::stop_token stop) = 0;

  // Calls `changed` whenever the set of materialized items of any domain of
  // this program changes (an item downloaded, evicted or removed). Calls
  // come from any thread, one at a time, and say only that something
  // changed. Keep the returned observation for as long as calls are wanted.
  virtual std::unique_ptr<Observation> observeMaterializedItems(std::function<void()> changed) = 0;

  // --- Calls on one domain (a manager from managerFor) ---

  // Asks the system to enumerate the changes of `container` (the root, the
  // working set, the trash, or a folder) soon. Returns at once; `completion`
  // is called once, from any thread (possibly before this returns), with
  // null when the system took the signal, or with its error.
  virtual void signalEnumerator(const ItemIdentifier& container, SignalCompletion completion) = 0;

  // The domain's folder for files on their way into the replica: on the
  // replica's file system, private to the user. Blocking.
  virtual std::filesystem::path temporaryDirectory(std::stop_token stop) = 0;

  // Waits until the system has sent every pending local change of `item`
  // and everything below it to the extension. Blocking.
  virtual void waitForChangesBelow(const ItemIdentifier& item, std::stop_token stop) = 0;

  // Drops the downloaded contents of `item` (and of everything below a
  // folder); they are fetched again when next opened. Fails for an item with
  // changes not yet sent, and with a missing-item error for an item that is
  // not downloaded. Blocking.
  virtual void evict(const ItemIdentifier& item, std::stop_token stop) = 0;

  // Where the user sees `item` in the file system. Blocking.
  virtual std::filesystem::path userVisibleURL(const ItemIdentifier& item, std::stop_token stop) = 0;

  // An enumerator of the domain's materialized items (every item whose
  // contents or listing the system holds), in pages: the first page is the
  // empty Page, and finishEnumerating() names the next one. It reports no
  // changes and no sync anchor. Invalidate it when done.
  virtual std::shared_ptr<Enumerator> enumeratorForMaterializedItems() = 0;

 protected:
  Manager() = default;
  Manager(const Manager&) = default;
  Manager& operator=(const Manager&) = default;
};

}  // namespace vantrel::fp
