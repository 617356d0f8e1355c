/*
 * Serves file provider requests out of the entries of a ScriptedService, so that a test can decide
 * what a request meets. A request leaves a line in the service's log, waits if its kind can be and
 * is held, takes a scripted failure if one is queued, and only then reads or changes entries;
 * itemOfEntry turns the outcome into the item the host receives. Item requests and actions run as
 * tasks started by run(), while enumerators work on the thread that calls them. Neither keeps
 * entries of its own: the state they share is the service's, behind its lock.
 */
#include "host/scripted/scripted_extension.h"

#include <fstream>

#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host::scripted {
namespace {

using Request = ScriptedService::Request;

// Goes through the stream buffer in binary mode, so whitespace, line ends and zero bytes arrive
// unchanged.
std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Made as a value rather than thrown: some callers pass it straight to a completion, those inside
// a try block rethrow it.
std::exception_ptr missing() { return std::make_exception_ptr(fp::Error(fp::Error::noSuchItem)); }

class ScriptedEnumerator final : public fp::Enumerator {
 public:
  ScriptedEnumerator(ScriptedService& service, std::string container)
      : service_(service), container_(std::move(container)) {}

  // Wakes a page waiting in waitWhileHeld, which watches this source's token. The stop is
  // permanent, so later pages of this enumerator end as cancelled too.
  void invalidate() override { invalidated_.request_stop(); }

  // Blocks the calling thread while enumerations are held, so invalidate() has to come from
  // another thread. The page token is the last identifier delivered, and the listing goes on
  // behind it.
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override {
    service_.record("enumerate " + container_);
    service_.waitWhileHeld(Request::enumerate, invalidated_.get_token());
    // The wait ends on release and on a stop alike, so the two are told apart here. Checking
    // before takeFailure leaves a scripted failure queued for a request that is still wanted.
    if (invalidated_.stop_requested()) {
      return observer->finishEnumeratingWithError(std::make_exception_ptr(CocoaError(CocoaError::userCancelled)));
    }
    if (auto error = service_.takeFailure(Request::enumerate)) return observer->finishEnumeratingWithError(error);
    // Without a suggestion a page has 200 items; a suggestion of 0 becomes 1, one of 500 becomes
    // 200. At least 1 is needed, as the next page's token is read from entries[size - 1].
    const std::size_t size = static_cast<std::size_t>(std::clamp(observer->suggestedPageSize().value_or(200), 1, 200));
    const std::string after = fp::isInitialPage(page) ? std::string() : std::string(textOf(page));
    // One entry more than the page holds is asked for, only to learn whether another page follows.
    // With a size of 200 and 201 entries returned, 200 are delivered and entries[199] names the
    // next page; the extra entry is then listed again as its first.
    const auto entries = service_.listing(container_, after, size + 1);
    std::vector<std::shared_ptr<const fp::Item>> items;
    for (std::size_t i = 0; i < entries.size() && i < size; ++i) items.push_back(itemOfEntry(entries[i].first, entries[i].second));
    observer->didEnumerate(std::move(items));
    if (entries.size() > size) return observer->finishEnumerating(bytesOf(entries[size - 1].first));
    observer->finishEnumerating(std::nullopt);
  }

  // An anchor is a change number of the service's journal written in decimal. Changes cannot be
  // held: only a scripted failure or an expired anchor keeps the batch from being delivered.
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override {
    service_.record("changes " + container_);
    if (auto error = service_.takeFailure(Request::changes)) return observer->finishEnumeratingWithError(error);
    const std::int64_t from = std::stoll(std::string(textOf(anchor)));
    // The oldest anchor itself is still good: with oldestAnchor() at 5, anchor 4 is expired and 5
    // is answered.
    if (from < service_.oldestAnchor()) {
      return observer->finishEnumeratingWithError(std::make_exception_ptr(fp::Error(fp::Error::syncAnchorExpired)));
    }
    const std::size_t size = static_cast<std::size_t>(std::clamp(observer->suggestedBatchSize().value_or(200), 1, 200));
    // The limit counts changed identifiers before the filter by container below, so a batch may
    // bring no updates and still announce more.
    const ScriptedService::Changes changes = service_.changesSince(from, size);
    std::vector<std::shared_ptr<const fp::Item>> items;
    std::vector<fp::ItemIdentifier> deleted;
    const bool everything = container_ == fp::ItemIdentifier::workingSet().rawValue();
    for (const auto& [identifier, entry] : changes.updated) {
      if (everything || entry.parent == container_) items.push_back(itemOfEntry(identifier, entry));
    }
    // A deleted identifier has no entry left to tell its parent, so deletions are reported to
    // whichever container asks.
    for (const auto& identifier : changes.deleted) deleted.emplace_back(identifier);
    observer->didDeleteItems(std::move(deleted));
    observer->didUpdate(std::move(items));
    // The new anchor is the last journal number this batch covered, not the service's current one;
    // with more to come, the next batch must start there or changes would be skipped.
    observer->finishEnumeratingChanges(bytesOf(std::to_string(changes.upTo)), changes.more);
  }

  void currentSyncAnchor(AnchorCompletion completion) override {
    completion(bytesOf(std::to_string(service_.currentChange())));
  }

 private:
  // Not owned: the service must outlive the enumerator.
  ScriptedService& service_;
  const std::string container_;
  std::stop_source invalidated_;  // a held page gives up when the host gives the request up
};

// Takes over only place, name and kind. Contents and version keep their defaults; createItem adds
// the contents itself.
ScriptedService::Entry entryOf(const fp::Item& item) {
  ScriptedService::Entry entry;
  entry.parent = item.parentItemIdentifier().rawValue();
  entry.name = item.filename();
  entry.isFolder = item.contentType() == fp::ContentType::folder();
  return entry;
}

// Looks for a sibling with exactly the same name, so case counts. `except` is the identifier
// allowed to have the name, and `holder` is written only when the answer is true. The search runs
// over a copy of the entries, without the service's lock.
bool nameTaken(ScriptedService& service, const ScriptedService::Entry& entry, const std::string& except,
               std::string& holder) {
  for (const auto& [identifier, other] : service.entries()) {
    if (identifier != except && other.parent == entry.parent && other.name == entry.name) {
      holder = identifier;
      return true;
    }
  }
  return false;
}

}  // namespace

// Takes the service's lock to look up capabilities, so it must be called without that lock held.
// An identifier with no capabilities set gets all of them.
std::shared_ptr<const fp::Item> itemOfEntry(const std::string& identifier, const ScriptedService::Entry& entry) {
  const std::optional<std::uint64_t> capabilities = ScriptedService::shared().capabilitiesOf(identifier);
  // Both halves of the item version come from the one entry version: version 3 gives "c3" and "3".
  // A rename therefore changes the content half as well. Folders carry no size.
  fp::BasicItem::Properties properties{fp::ItemIdentifier(identifier),
                                       fp::ItemIdentifier(entry.parent),
                                       entry.name,
                                       entry.isFolder ? fp::ContentType::folder() : fp::ContentType::forFilename(entry.name),
                                       entry.isFolder ? std::nullopt : std::optional<std::int64_t>(entry.contents.size()),
                                       fp::ContentPolicy::downloadLazily,
                                       fp::ItemVersion{bytesOf("c" + std::to_string(entry.version)),
                                                       bytesOf(std::to_string(entry.version))},
                                       capabilities ? fp::Capabilities(*capabilities) : fp::Capabilities::all,
                                       {}};
  return std::make_shared<fp::BasicItem>(std::move(properties));
}

// Tasks use `this`, so they must be finished before the members go. Cancelling comes first because
// a task waiting on a held request would otherwise never end and waitAll would block.
ScriptedExtension::~ScriptedExtension() {
  tasks_.cancelAll();
  tasks_.waitAll();
}

// The progress is shared by the caller and the task. Cancelling it only requests a stop through a
// copy of the task's stop source, which shares its state; the work has to look at its token and
// still call its completion. If spawn returns no source, no handler is set.
std::shared_ptr<fp::Progress> ScriptedExtension::run(std::int64_t units,
                                                     std::function<void(fp::Progress&, std::stop_token)> work) {
  auto progress = std::make_shared<fp::Progress>(units);
  auto stop = tasks_.spawn([progress, work = std::move(work)](std::stop_token stop) { work(*progress, stop); });
  if (stop) progress->setCancellationHandler([source = *stop]() mutable { source.request_stop(); });
  return progress;
}

std::shared_ptr<fp::Progress> ScriptedExtension::item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                                      ItemCompletion completion) {
  return run(1, [this, identifier, completion](fp::Progress&, std::stop_token) {
    // The root folder is the extension's own, answered without the service.
    if (identifier == fp::ItemIdentifier::rootContainer()) {
      // The root's version is always 1, so it never looks changed. The answer comes before record
      // and takeFailure: it leaves no log line and uses up no scripted failure.
      return completion(itemOfEntry(identifier.rawValue(), {"", "", true, "", 1}), nullptr);
    }
    service_.record("item " + identifier.rawValue());
    if (auto error = service_.takeFailure(Request::item)) return completion(nullptr, error);
    auto entry = service_.entry(identifier.rawValue());
    if (!entry) return completion(nullptr, missing());
    completion(itemOfEntry(identifier.rawValue(), *entry), nullptr);
  });
}

// Failures inside the try block are thrown, so that cancellation, scripted errors and missing
// items reach the completion by the one path in the catch.
std::shared_ptr<fp::Progress> ScriptedExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                               const std::optional<fp::ItemVersion>&, const fp::Request&,
                                                               FetchCompletion completion) {
  return run(1, [this, identifier, completion](fp::Progress& progress, std::stop_token stop) {
    service_.record("fetch " + identifier.rawValue());
    try {
      service_.waitWhileHeld(Request::fetch, stop);
      if (stop.stop_requested()) throw CocoaError(CocoaError::userCancelled);
      if (auto error = service_.takeFailure(Request::fetch)) std::rethrow_exception(error);
      auto entry = service_.entry(identifier.rawValue());
      // A folder has no contents to fetch and is answered like an unknown identifier.
      if (!entry || entry->isFolder) std::rethrow_exception(missing());
      // A random name for each fetch keeps two fetches of one item from writing the same file. The
      // extension does not remove the file after handing it over.
      const auto file = manager_->temporaryDirectory({}) / Uuid::random().wire();
      // The stream is a temporary, closed at the end of this statement, so the contents are
      // written out before the completion receives the path.
      std::ofstream(file, std::ios::binary) << entry->contents;
      // The size is known only now, so the total of 1 given to run() is replaced by the byte
      // count: 1500 bytes end as 1500 of 1500.
      progress.setTotalUnitCount(static_cast<std::int64_t>(entry->contents.size()));
      progress.setCompletedUnitCount(progress.totalUnitCount());
      completion(file, itemOfEntry(identifier.rawValue(), *entry), nullptr);
    } catch (...) {
      completion(std::nullopt, nullptr, std::current_exception());
    }
  });
}

std::shared_ptr<fp::Progress> ScriptedExtension::createItem(std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields,
                                                            std::optional<std::filesystem::path> contents,
                                                            fp::CreateItemOptions, const fp::Request&,
                                                            WriteCompletion completion) {
  return run(1'000'000, [this, itemTemplate, contents, completion](fp::Progress&, std::stop_token stop) {
    // The template's identifier is the host's temporary one. It is the key by which the service
    // recognises a repeated creation.
    const std::string temporary = itemTemplate->itemIdentifier().rawValue();
    service_.record("create " + temporary);
    try {
      service_.waitWhileHeld(Request::create, stop);
      if (stop.stop_requested()) throw CocoaError(CocoaError::userCancelled);
      if (auto error = service_.takeFailure(Request::create)) std::rethrow_exception(error);
      ScriptedService::Entry entry = entryOf(*itemTemplate);
      if (contents) entry.contents = readAll(*contents);
      // A creation sent again (its answer was lost) finds the item it made, not a collision with it.
      std::string holder;
      if (nameTaken(service_, entry, service_.createdFor(temporary).value_or(""), holder)) {
        throw fp::Error::forCollision(itemOfEntry(holder, *service_.entry(holder)));
      }
      // For a temporary identifier seen before, this returns the earlier identifier and stores
      // nothing. The answer is therefore built from the stored entry, not from the template.
      const std::string identifier = service_.create(temporary, entry);
      completion(itemOfEntry(identifier, *service_.entry(identifier)), {}, false, nullptr);
    } catch (...) {
      completion(nullptr, {}, false, std::current_exception());
    }
  });
}

// Applies only the fields named in changedFields to a copy of the entry and stores it with one
// put. The base version is not compared, so a change built on an older version is applied too.
std::shared_ptr<fp::Progress> ScriptedExtension::modifyItem(std::shared_ptr<const fp::Item> item, const fp::ItemVersion&,
                                                            fp::ItemFields changedFields,
                                                            std::optional<std::filesystem::path> contents,
                                                            fp::ModifyItemOptions, const fp::Request&,
                                                            WriteCompletion completion) {
  return run(1'000'000, [this, item, changedFields, contents, completion](fp::Progress&, std::stop_token stop) {
    const std::string identifier = item->itemIdentifier().rawValue();
    service_.record("modify " + identifier);
    try {
      service_.waitWhileHeld(Request::modify, stop);
      if (stop.stop_requested()) throw CocoaError(CocoaError::userCancelled);
      if (auto error = service_.takeFailure(Request::modify)) std::rethrow_exception(error);
      auto entry = service_.entry(identifier);
      if (!entry) std::rethrow_exception(missing());
      if (changedFields.contains(fp::ItemFields::filename)) entry->name = item->filename();
      if (changedFields.contains(fp::ItemFields::parentItemIdentifier)) entry->parent = item->parentItemIdentifier().rawValue();
      // A contents change that comes without a file leaves the stored contents as they are.
      if (changedFields.contains(fp::ItemFields::contents) && contents) entry->contents = readAll(*contents);
      service_.put(identifier, *entry);
      // Read again because put sets the version: an entry copied at version 3 is stored as 4, and
      // the host must be told 4.
      completion(itemOfEntry(identifier, *service_.entry(identifier)), {}, false, nullptr);
    } catch (...) {
      completion(nullptr, {}, false, std::current_exception());
    }
  });
}

std::shared_ptr<fp::Progress> ScriptedExtension::deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion&,
                                                            fp::DeleteItemOptions, const fp::Request&,
                                                            DeleteCompletion completion) {
  return run(1, [this, identifier, completion](fp::Progress&, std::stop_token) {
    service_.record("delete " + identifier.rawValue());
    if (auto error = service_.takeFailure(Request::remove)) return completion(error);
    // Checked before erase, which would write a deletion to the journal even for an unknown
    // identifier.
    if (!service_.entry(identifier.rawValue())) return completion(missing());
    // Only an empty folder can be deleted; one direct child is enough to refuse, and nothing is
    // removed recursively.
    for (const auto& [child, entry] : service_.entries()) {
      if (entry.parent == identifier.rawValue()) {
        return completion(std::make_exception_ptr(fp::Error(fp::Error::directoryNotEmpty)));
      }
    }
    service_.erase(identifier.rawValue());
    completion(nullptr);
  });
}

std::shared_ptr<fp::Enumerator> ScriptedExtension::enumerator(const fp::ItemIdentifier& container, const fp::Request&) {
  return std::make_shared<ScriptedEnumerator>(service_, container.rawValue());
}

std::shared_ptr<fp::Progress> ScriptedExtension::performAction(const std::string& actionIdentifier,
                                                               std::vector<fp::ItemIdentifier> items,
                                                               ActionCompletion completion) {
  return run(1, [this, actionIdentifier, items, completion](fp::Progress&, std::stop_token) {
    service_.record("action " + actionIdentifier);
    // Succeeds only for this action on exactly one item; the same action on two items, or on none,
    // is refused like an unknown one. Entries are not touched.
    if (actionIdentifier != "com.vantrel.test.ok" || items.size() != 1) {
      return completion(std::make_exception_ptr(Error("com.vantrel.share", 1, "Unknown Vantrel action.")));
    }
    completion(nullptr);
  });
}

}  // namespace vantrel::host::scripted
