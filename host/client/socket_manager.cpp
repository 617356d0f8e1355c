/*
 * Turns each manager operation into a request to the daemon: the arguments are packed into a JSON
 * object, HostClient makes the named call, and an answer that is used has its shape checked before
 * it becomes a typed value. A manager bound to a domain comes from managerFor() and holds the same
 * Shared as its maker, with the client, the change handlers and the background tasks. Blocking
 * calls stay on the caller's thread, while signals and the single watcher run as tasks. The
 * watcher passes the daemon's notices on to the handler list and reconnects after a break.
 */
#include "host/client/socket_manager.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "host/client/domain_json.h"
#include "host/client/host_client.h"
#include "host/client/materialized_items.h"
#include "host/client/protocol.h"
#include "platform/base/error.h"
#include "platform/base/handler_list.h"
#include "platform/base/task_set.h"

namespace vantrel::host {

using Json = nlohmann::json;

// Owned jointly by managers, observations and the page function of an enumerator. The tasks hold
// only a plain pointer to it: a task with the last shared reference would run the destructor on
// its own thread and wait there for itself.
class SocketManager::Shared {
 public:
  explicit Shared(std::filesystem::path socket) : client(std::move(socket)) {}
  // The tasks must end here and not in the destructor of `tasks`: members go in reverse order, so
  // mutex_ and attempted_ would be gone while the watcher still used them. Cancelling comes first
  // because the watcher loops until it is stopped.
  ~Shared() {
    tasks.cancelAll();
    tasks.waitAll();
  }

  // Starts the connection that reports changes of the materialized items,
  // once, and waits (a little at most) for its first attempt, so that a
  // change made right after observeMaterializedItems() returns is reported.
  void watchMaterializedItems() {
    std::unique_lock lock(mutex_);
    // Tested and set under the mutex, so that two observers arriving together start one watcher.
    if (!watching_) {
      watching_ = true;
      tasks.spawn([this](std::stop_token stop) { watch(std::move(stop)); });
    }
    // Waiting releases the mutex, which attempted() needs. Later observers find the flag set and
    // pass at once; after two seconds without an attempt the caller goes on all the same.
    attempted_.wait_for(lock, std::chrono::seconds(2), [&] { return firstAttemptDone_; });
  }

  const HostClient client;
  HandlerList observers;
  TaskSet tasks;  // the watcher and the signals in flight; joined before the rest goes

 private:
  void watch(std::stop_token stop) {
    bool reconnect = false;  // a connection after the first: something may have changed meanwhile
    while (!stop.stop_requested()) {
      try {
        // Occupies this thread for as long as the connection lasts; the notices come in through
        // the callback meanwhile.
        client.call("observeMaterializedItems", Json::object(), nullptr,
                    [&](const Json& notice) {
                      if (notice == "observing") {
                        attempted();
                        // On the first connection there is no gap to make up for. After a break,
                        // the next "observing" causes one notify(), which stands for whatever
                        // changed in between.
                        if (reconnect) observers.notify();
                      } else {
                        observers.notify();
                      }
                    },
                    stop);
      } catch (...) {
        // The daemon is away, restarting, or the watch was stopped.
      }
      // Needed after a failure too: with no daemon there is no "observing", and the first observer
      // would sit out its full two seconds.
      attempted();
      reconnect = true;
      std::unique_lock lock(mutex_);
      // Pauses a second before the next attempt. The predicate stays false, so a notification of
      // attempted_ does not cut the pause short, but a stop request does.
      attempted_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  }

  void attempted() {
    std::lock_guard lock(mutex_);
    firstAttemptDone_ = true;
    attempted_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any attempted_;
  bool watching_ = false;
  bool firstAttemptDone_ = false;
};

namespace {

// Keeps Shared, and so the watcher's connection, alive until it is destroyed; cancel() takes away
// only the handler.
class SocketObservation final : public fp::Observation {
 public:
  SocketObservation(std::shared_ptr<SocketManager::Shared> shared, std::uint64_t key)
      : shared_(std::move(shared)), key_(key) {}
  ~SocketObservation() override { cancel(); }
  void cancel() override {
    // The exchange lets one caller get the key, so cancel() called twice, or followed by the
    // destructor, removes the handler once. 0 marks a cancelled observation.
    if (const std::uint64_t key = key_.exchange(0); key != 0) shared_->observers.remove(key);
  }

 private:
  std::shared_ptr<SocketManager::Shared> shared_;
  std::atomic<std::uint64_t> key_;
};

// Checks the type first, so that a malformed answer surfaces as ProtocolError and not as an
// exception of the JSON library.
std::string textResult(const Json& result) {
  if (!result.is_string()) throw ProtocolError("The host answered something other than a text.");
  return result.get<std::string>();
}

Json itemParams(const std::string& domain, const fp::ItemIdentifier& item) {
  return Json{{"domain", domain}, {"item", item.rawValue()}};
}

}  // namespace

SocketManager::SocketManager(std::filesystem::path socket) : shared_(std::make_shared<Shared>(std::move(socket))) {}
SocketManager::SocketManager() : SocketManager(socketPath()) {}
SocketManager::SocketManager(std::shared_ptr<Shared> shared, fp::Domain domain)
    : shared_(std::move(shared)), domain_(std::move(domain)) {}

// Evaluated while a call's parameters are built, so on a system-wide manager the exception comes
// before anything is sent.
const std::string& SocketManager::boundDomain() const {
  if (!domain_) throw std::logic_error("This call needs the manager of a domain");
  return domain_->identifier;
}

std::vector<fp::Domain> SocketManager::domains(std::stop_token stop) {
  const Json result = shared_->client.call("domains", Json::object(), std::move(stop));
  if (!result.is_array()) throw ProtocolError("The host's domains are not a list.");
  std::vector<fp::Domain> domains;
  // One damaged entry makes domainFromJson() throw and fails the whole call; a shortened list is
  // never returned.
  for (const Json& domain : result) domains.push_back(domainFromJson(domain));
  return domains;
}

void SocketManager::addDomain(const fp::Domain& domain, std::stop_token stop) {
  shared_->client.call("addDomain", Json{{"domain", domainToJson(domain)}}, std::move(stop));
}

std::optional<std::filesystem::path> SocketManager::removeDomain(const fp::Domain& domain, fp::DomainRemovalMode mode,
                                                                std::stop_token stop) {
  const char* modeName = mode == fp::DomainRemovalMode::removeAll ? "removeAll" : "preserveDirtyUserData";
  const Json result =
      shared_->client.call("removeDomain", Json{{"domain", domainToJson(domain)}, {"mode", modeName}}, std::move(stop));
  // Null means that there is no path to report; anything else has to be a text.
  if (result.is_null()) return std::nullopt;
  return std::filesystem::path(textResult(result));
}

std::shared_ptr<fp::Manager> SocketManager::managerFor(const fp::Domain& domain, std::stop_token stop) {
  for (fp::Domain& registered : domains(std::move(stop))) {
    // Only the identifier is compared. The new manager keeps the domain as the daemon has it
    // registered, so other fields of the caller's copy may be out of date.
    if (registered.identifier == domain.identifier) {
      // The constructor is private, so std::make_shared could not call it.
      return std::shared_ptr<SocketManager>(new SocketManager(shared_, std::move(registered)));
    }
  }
  return nullptr;
}

fp::UserVisibleItem SocketManager::identifierForUserVisibleFile(const std::filesystem::path& file,
                                                                std::stop_token stop) {
  const Json result = shared_->client.call("identifierForUserVisibleFile", Json{{"path", file.string()}},
                                           std::move(stop));
  if (!result.is_object()) throw ProtocolError("The host's answer is not an item of a domain.");
  fp::UserVisibleItem found;
  // value() gives null for a missing key as well, so a missing and a null entry both leave the
  // field unset. The temporary lives as long as the reference bound to it.
  if (const Json& item = result.value("item", Json()); !item.is_null()) found.item = fp::ItemIdentifier(textResult(item));
  if (const Json& domain = result.value("domain", Json()); !domain.is_null()) found.domainIdentifier = textResult(domain);
  return found;
}

std::unique_ptr<fp::Observation> SocketManager::observeMaterializedItems(std::function<void()> changed) {
  // Added before the watcher starts, so that even its earliest notice finds the handler.
  const std::uint64_t key = shared_->observers.add(std::move(changed));
  shared_->watchMaterializedItems();
  return std::make_unique<SocketObservation>(shared_, key);
}

// Reports failures through the completion instead of throwing them. A missing domain or a refused
// task calls it on the caller's thread, before this method returns; otherwise the task calls it
// after the daemon's answer, with a null error for success.
void SocketManager::signalEnumerator(const fp::ItemIdentifier& container, SignalCompletion completion) {
  std::string domain;
  try {
    domain = boundDomain();
  } catch (...) {
    if (completion) completion(std::current_exception());
    return;
  }
  // The domain is copied because this manager may be destroyed while another one keeps Shared and
  // the task going. The completion is copied too, since it is still needed below if spawn()
  // refuses the moved work.
  auto work = [shared = shared_.get(), domain, container, completion](std::stop_token stop) {
    std::exception_ptr error;
    try {
      shared->client.call("signal", Json{{"domain", domain}, {"container", container.rawValue()}}, std::move(stop));
    } catch (...) {
      error = std::current_exception();
    }
    if (completion) completion(error);
  };
  if (!shared_->tasks.spawn(std::move(work)) && completion) {
    completion(std::make_exception_ptr(CancellationError()));
  }
}

std::filesystem::path SocketManager::temporaryDirectory(std::stop_token stop) {
  return textResult(shared_->client.call("temporaryDirectory", Json{{"domain", boundDomain()}}, std::move(stop)));
}

void SocketManager::waitForChangesBelow(const fp::ItemIdentifier& item, std::stop_token stop) {
  shared_->client.call("waitForChangesBelow", itemParams(boundDomain(), item), std::move(stop));
}

void SocketManager::evict(const fp::ItemIdentifier& item, std::stop_token stop) {
  shared_->client.call("evict", itemParams(boundDomain(), item), std::move(stop));
}

std::filesystem::path SocketManager::userVisibleURL(const fp::ItemIdentifier& item, std::stop_token stop) {
  return textResult(shared_->client.call("userVisibleURL", itemParams(boundDomain(), item), std::move(stop)));
}

std::shared_ptr<fp::Enumerator> SocketManager::enumeratorForMaterializedItems() {
  // Unlike the tasks, the page function holds a shared reference, so an enumerator works on after
  // its manager is gone. boundDomain() runs now, so a system-wide manager throws here and not at
  // the first page.
  return makeMaterializedEnumerator([shared = shared_, domain = boundDomain()](const fp::Page& page, std::size_t size,
                                                                              std::stop_token stop) {
    const Json params{{"domain", domain}, {"page", std::string(textOf(page))}, {"size", size}};
    return materializedPageFromJson(shared->client.call("materializedItems", params, std::move(stop)));
  });
}

}  // namespace vantrel::host
