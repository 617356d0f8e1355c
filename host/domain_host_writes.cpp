// Contents, local changes and custom actions of a DomainHost.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "host/client/safe_text.h"
#include "host/domain_host.h"
#include "host/replica/local_name.h"
#include "host/replica/replica_files.h"
#include "platform/base/at_scope_end.h"
#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/content_type.h"
#include "platform/fileprovider/error.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

using WriteOutcome = std::tuple<std::shared_ptr<const fp::Item>, fp::ItemFields, bool, std::exception_ptr>;
using FetchOutcome = std::tuple<std::optional<std::filesystem::path>, std::shared_ptr<const fp::Item>, std::exception_ptr>;

// The instance is allocated once and never deleted, so code that still logs while static objects
// are being destroyed finds it alive.
const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "writes");
  return *instance;
}

// Waits after an unreachable service, doubled by handleRefusal from the first to the longest: 1,
// 2, 4 and so on to 256 seconds, then 300, since 512 is cut to the limit.
constexpr Clock::Duration kFirstBackoff = std::chrono::seconds(1);
constexpr Clock::Duration kLongestBackoff = std::chrono::minutes(5);

// The root and the trash are places without a row to look up here, so callers test for them before
// asking the replica whether a parent exists.
bool isContainer(const fp::ItemIdentifier& identifier) {
  return identifier == fp::ItemIdentifier::rootContainer() || identifier == fp::ItemIdentifier::trashContainer();
}

// A copy of `source` in `folder`, under a fresh name.
std::filesystem::path copyInto(const std::filesystem::path& folder, const std::filesystem::path& source) {
  // The random part keeps copies made at the same time apart; copy_file would fail on a name
  // already in use.
  const std::filesystem::path copy = folder / ("in-" + Uuid::random().wire());
  std::filesystem::copy_file(source, copy);
  return copy;
}

// The file to record as contents from `source`, and its size: `source`
// itself when handed over, else a copy in `folder`. `check` runs first; a
// handed-over file is removed when it or the copy fails.
template <class Check>
std::pair<std::filesystem::path, std::int64_t> takeSource(const std::filesystem::path& folder,
                                                          const std::filesystem::path& source,
                                                          DomainHost::Source how, Check check) {
  try {
    // Runs inside the try block, so a check that throws also gets a handed-over file removed.
    check();
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(source));
    // From here on the returned file is the caller's: it must be removed if recording it fails,
    // whether it is the copy or the handed-over source.
    return {how == DomainHost::Source::handedOver ? source : copyInto(folder, source), size};
  } catch (...) {
    // A source that was only lent stays where it is, since its owner may still need it.
    if (how == DomainHost::Source::handedOver) removeFiles({source});
    throw;
  }
}

// Moves `file` into `folder` (the replica's file system) when it is elsewhere.
std::filesystem::path onReplicaFileSystem(const std::filesystem::path& folder, const std::filesystem::path& file) {
  // A file that is already directly in the folder keeps its name and is not touched.
  if (file.parent_path() == folder) return file;
  const std::filesystem::path target = folder / ("fetched-" + Uuid::random().wire());
  // Renaming costs no copying but works only within one file system; EXDEV is the errno for
  // crossing to another, and any other failure is final.
  if (std::rename(file.c_str(), target.c_str()) == 0) return target;
  if (errno != EXDEV) throw POSIXError(errno, file.string());
  // The copy is complete before the original goes, so a copy that fails leaves the fetched file in
  // place.
  std::filesystem::copy_file(file, target);
  std::filesystem::remove(file);
  return target;
}

// Reads the identifier that a collision error carries in its user info, under the same key that
// requireFreeName fills in. Empty when the error names no item, so a collision can be recorded
// without knowing the other side.
std::optional<fp::ItemIdentifier> collidingItem(const std::exception_ptr& error) {
  const ErrorView view = describeError(error);
  const auto it = view.userInfo.find(std::string(fp::Error::kCollidingItemKey));
  if (it == view.userInfo.end()) return std::nullopt;
  return fp::ItemIdentifier(it->second);
}

// Refuses `name` for a new item or a rename, before anything is recorded:
// the service is sent what the caller gave, and a name no folder can hold
// ("", ".", "..", "/" or NUL inside) or that is not UTF-8 would be accepted
// here and refused by it later.
void requireValidName(const std::string& name) {
  // The explicit length 2 brings the NUL into the set of forbidden characters; built from the
  // literal alone, the view would end before it and hold just the slash.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
      !composedForm(name)) {
    // Control characters are replaced in the message, because the refused name may contain the
    // very characters that would garble it.
    throw CocoaError(CocoaError::fileWriteInvalidFileName,
                     "The name \"" + replacingControlCharacters(name, '?') + "\" cannot be used for an item.");
  }
}

// Refuses, before anything is recorded, a change that the rights of `target`
// forbid (`needed`, told as `refusal`): the service would refuse it once the
// caller was told it was done, and it would then stay not synced for good.
// Rights not known (an item its extension named none for, a root folder
// whose extension cannot be asked now) allow everything; the trash takes
// whatever may be trashed.
void requireAllowed(DomainHost& host, const fp::ItemIdentifier& target, fp::Capabilities needed,
                    const std::string& refusal, std::stop_token stop) {
  if (target == fp::ItemIdentifier::trashContainer()) return;
  // Stays true unless rights are found that forbid the change, so an item the replica does not
  // know passes here and is left for the recording to refuse.
  bool allowed = true;
  if (target == fp::ItemIdentifier::rootContainer()) {
    try {
      // The root's rights are not read from the replica but asked of the extension, so this call
      // can wait for an answer.
      allowed = host.capabilitiesOf(target, std::move(stop)).contains(needed);
    } catch (const CancellationError&) {
      // Cancelling must not count as "rights not known": the change would then be recorded after
      // the caller gave up.
      throw;
    } catch (const std::exception& error) {
      logger().info("The root folder's rights are not known now: %{public}s", {error.what()});
    }
  } else if (const std::optional<ReplicaItem> item = host.replica().item(target)) {
    // Uses the rights stored with the item, without a request.
    allowed = item->properties.allows(needed);
  }
  if (!allowed) throw CocoaError(CocoaError::fileWriteNoPermission, refusal);
}

// The codes (domain "Vantrel.Host") of a place that cannot hold an item.
constexpr int kNotAFolder = 7;
constexpr int kIntoItself = 8;

// Refuses `parent` as the place of a new item, or of `moved`: it must be a
// folder (an item under a file, or a folder moved into itself or a folder
// inside it, would leave the tree, shown nowhere and refused by the service
// at best). An unknown parent is left to the recording, which says so.
void requireFolderFor(DomainHost& host, const fp::ItemIdentifier& parent,
                      const std::optional<fp::ItemIdentifier>& moved = std::nullopt) {
  std::set<fp::ItemIdentifier> seen;  // a loop already recorded ends the walk
  // Climbs from the new parent towards the root. Moving A into C, where C is in B and B is in A,
  // visits C, B and then A, which equals `moved` and is refused. Reaching the root or the trash
  // ends the walk with the place accepted.
  for (fp::ItemIdentifier current = parent; !isContainer(current) && seen.insert(current).second;) {
    if (moved && current == *moved) {
      throw Error("Vantrel.Host", kIntoItself, "A folder cannot be moved into itself or into a folder inside it.");
    }
    const std::optional<ReplicaItem> item = host.replica().item(current);
    if (!item) return;
    // Tested for the parent itself; what lies above it already holds an item.
    if (current == parent && !item->properties.isFolder) {
      throw Error("Vantrel.Host", kNotAFolder,
                  "\"" + replacingControlCharacters(item->localName, '?') + "\" is not a folder.");
    }
    // A new item has nothing below it, so no loop is possible and the first step is enough.
    if (!moved) return;
    current = item->properties.parent;
  }
}

// Refuses `name` in the folder `parent` when another item there (not
// `except`) has it, in either Unicode normal form (the service takes the two
// for one): the service would refuse the change as a collision once the
// caller was told it was done, and the item would wait marked for good. The
// trash keeps same-named items apart by itself.
void requireFreeName(DomainHost& host, const fp::ItemIdentifier& parent, const std::string& name,
                     const std::optional<fp::ItemIdentifier>& except = std::nullopt) {
  if (parent == fp::ItemIdentifier::trashContainer()) return;
  // Empty when the name is not UTF-8; then the byte comparison below decides alone.
  const std::optional<std::string> composed = composedForm(name);
  for (const ReplicaItem& sibling : host.replica().children(parent)) {
    // The item being moved or renamed is still listed under its old name, and must not collide
    // with itself, for instance when a rename changes just the normal form.
    if (except && sibling.properties.identifier == *except) continue;
    const std::string& taken = sibling.properties.filename;
    // An "é" stored as one code point and an "e" followed by a combining accent differ as bytes
    // but have the same composed form. The test of `composed` matters: without it, two different
    // names that are not UTF-8 would both have no composed form and compare equal.
    if (taken == name || (composed && composedForm(taken) == composed)) {
      throw fp::Error(fp::Error::filenameCollision,
                      {{std::string(fp::Error::kCollidingItemKey), sibling.properties.identifier.rawValue()}});
    }
  }
}

// Asks for the right on the receiving folder, not on the item that goes into it.
void requireAddingTo(DomainHost& host, const fp::ItemIdentifier& parent, std::stop_token stop) {
  requireAllowed(host, parent, fp::Capabilities::allowsAddingSubItems,
                 "This folder does not take new items (the account's own folder holds only its workspaces, and a "
                 "reader's folder takes none).",
                 std::move(stop));
}

}  // namespace

// Gives the path of the file's contents, bringing them in first if the replica holds none. One
// fetch per item runs at a time: a second caller waits for the first and then starts over from the
// top, so it either finds the contents or becomes the one that fetches. Contents changed locally
// count as present and are returned without a request.
std::filesystem::path DomainHost::fetch(const fp::ItemIdentifier& identifier, const ProgressReport& progress,
                                        std::stop_token stop) {
  for (;;) {
    const std::optional<ReplicaItem> item = replica_.item(identifier);
    if (!item || item->properties.isFolder) throw fp::Error(fp::Error::noSuchItem);
    if (item->content != ContentState::dataless) return replica_.contentPath(*item);
    {
      std::unique_lock lock(mutex_);
      if (fetching_.contains(identifier)) {
        fetchEnded_.wait(lock, stop, [&] { return !fetching_.contains(identifier); });
        // The wait also ends when a stop is requested, with the other fetch still running, so the
        // reason has to be checked before looping.
        throwIfCancelled(stop);
        continue;  // fetched meanwhile, or that fetch failed: look again
      }
      // Inserted under the same lock as the test above; with a gap between them two callers could
      // both start a fetch.
      fetching_.insert(identifier);
    }
    // Runs however the fetch ends, also by an exception; an identifier left in the set would keep
    // later callers waiting. The lock is released before notifying, so woken waiters can take it
    // at once.
    const AtScopeEnd endFetch([&] {
      {
        std::lock_guard lock(mutex_);
        fetching_.erase(identifier);
      }
      fetchEnded_.notify_all();
    });
    // A fetch that ended between the look above and this one's start brought the contents in already.
    const std::optional<ReplicaItem> now = replica_.item(identifier);
    if (!now || now->properties.isFolder) throw fp::Error(fp::Error::noSuchItem);
    if (now->content != ContentState::dataless) return replica_.contentPath(*now);
    replica_.setFetchWanted(identifier, true);  // survives a restart until the contents are in
    // Hands on the item as read after the fetch was registered, so that its serial and size are
    // the newer ones.
    return fetchFromExtension(*now, progress, stop);
  }
}

// True for the moment of the call only: the fetch may end as soon as the lock is released, so
// fetch does its own test under the lock.
bool DomainHost::isFetching(const fp::ItemIdentifier& item) const {
  std::lock_guard lock(mutex_);
  return fetching_.contains(item);
}

// Returns copies taken under the lock, which callers can read while the transfers go on.
std::vector<DomainHost::Transfer> DomainHost::transfers() const {
  std::lock_guard lock(mutex_);
  std::vector<Transfer> running;
  running.reserve(transfers_.size());
  for (const auto& [key, transfer] : transfers_) running.push_back(transfer);
  return running;
}

// Does the request for fetch, which must have registered the identifier before. The transfer is
// listed while this runs, the answer is stored in the replica, and the path returned is the
// replica's own file, not the one the extension delivered.
std::filesystem::path DomainHost::fetchFromExtension(const ReplicaItem& item, const ProgressReport& progress,
                                                     std::stop_token stop) {
  const fp::ItemIdentifier& identifier = item.properties.identifier;
  const std::int64_t expected = item.properties.size.value_or(0);
  std::uint64_t key = 0;
  {
    std::lock_guard lock(mutex_);
    // Numbered by a running count, so an entry belongs to this call and not to the item.
    key = ++transfersStarted_;
    // The total is at least 1, so an empty file, or one of unknown size, is shown as 0 of 1 and a
    // reader can divide by the total.
    transfers_.emplace(key, Transfer{identifier, 0, std::max<std::int64_t>(expected, 1)});
  }
  const AtScopeEnd endTransfer([&] {
    std::lock_guard lock(mutex_);
    transfers_.erase(key);
  });
  const ProgressReport shown = [&](std::int64_t completed, std::int64_t total) {
    // The larger total wins: if the extension reports 100 while the item is known to have 4000
    // bytes, 4000 is shown.
    total = std::max(total, expected);
    {
      std::lock_guard lock(mutex_);
      transfers_.at(key) = Transfer{identifier, completed, total};
    }
    // Called after the lock is released, so the receiver may itself call transfers() or
    // isFetching() without blocking on the mutex.
    if (progress) progress(completed, total);
  };
  const std::shared_ptr<fp::ReplicatedExtension> extension = this->extension();
  auto [file, answered, error] = awaitRequest<FetchOutcome>(
      [&](std::function<void(FetchOutcome)> done) {
        return extension->fetchContents(identifier, std::nullopt, {},
                                        [done](auto file, auto item, auto error) { done({file, item, error}); });
      },
      shown, stop, invalidated_.get_token());
  // An answer without an error but lacking the file or the item cannot be stored, and is treated
  // as a failure.
  if (!error && (!file || !answered)) error = std::make_exception_ptr(fp::Error(fp::Error::noSuchItem));
  if (error) {
    const ErrorView view = describeError(error);
    // With these two errors the item may well be fetched later, so its wanted mark stays and
    // fetchWanted tries it again. Other errors clear the mark, or the same failing fetch would be
    // repeated with each pass.
    const bool retryLater = view.domain == fp::kErrorDomain &&
                            (view.code == fp::Error::serverUnreachable || view.code == fp::Error::notAuthenticated);
    // The item may have been removed while the request was out; the mark is cleared only if it is
    // still there.
    if (!retryLater && replica_.item(identifier)) replica_.setFetchWanted(identifier, false);
    // Once a stop was requested the caller sees a cancellation, whatever error the extension gave,
    // and fetchWanted relies on that to end its pass.
    if (stop.stop_requested()) throw CancellationError();
    std::rethrow_exception(error);
  }
  ItemProperties properties = propertiesOf(*answered);
  // The contents belong to the item that was asked for, even if the answer names another
  // identifier.
  properties.identifier = identifier;
  // The serial is the one the item had when the fetch began, not the current one, and the file is
  // first brought to the replica's file system.
  replica_.storeFetched(properties, item.changeSerial, onReplicaFileSystem(replica_.temporaryDirectory(), *file));
  const std::optional<ReplicaItem> stored = replica_.item(identifier);
  // touchedAround takes pointers to optionals, hence this copy of the item as it was.
  const std::optional<ReplicaItem> before = item;
  materializedChanged(touchedAround({&before, &stored}));
  // Storing does not guarantee contents: the item may be gone by now or still be without them, and
  // then there is no path to give.
  if (!stored || stored->content == ContentState::dataless) throw fp::Error(fp::Error::noSuchItem);
  return replica_.contentPath(*stored);
}

// Fetches the marked items one after another. The list is read once, so marks set during the pass
// wait for the next call; one item's failure is logged and the others still get their turn.
void DomainHost::fetchWanted(std::stop_token stop) {
  for (const ReplicaItem& item : replica_.wantedFetches()) {
    // A fetch of it is running (a request of its own): that one brings it in.
    if (isFetching(item.properties.identifier)) continue;
    try {
      fetch(item.properties.identifier, nullptr, stop);
    } catch (const CancellationError&) {
      // Ends the whole pass; the items not reached keep their marks.
      throw;
    } catch (const std::exception& error) {
      logger().notice("Fetching %{public}s failed: %{private}s", {item.properties.identifier.rawValue(), error.what()});
    }
  }
}

namespace {

// The properties of an item that does not exist yet. A file's content type follows from its name
// alone; the size is not set here, recordFile adds it.
ItemProperties newItem(const fp::ItemIdentifier& parent, const std::string& name, bool folder) {
  ItemProperties properties;
  properties.parent = parent;
  properties.filename = name;
  properties.isFolder = folder;
  properties.contentType = folder ? fp::ContentType::folder().identifier() : fp::ContentType::forFilename(name).identifier();
  return properties;
}

}  // namespace

// Records without checking name, rights or collisions: callers do that first, as createFolder
// does. Only an unknown parent is refused here.
ReplicaItem DomainHost::recordFolder(const fp::ItemIdentifier& parent, const std::string& name) {
  if (!isContainer(parent) && !replica_.item(parent)) throw fp::Error(fp::Error::noSuchItem);
  const ReplicaItem created = replica_.createLocal(newItem(parent, name, true), std::nullopt);
  const std::optional<ReplicaItem> after = created;
  changeRecorded(touchedAround({&after}));
  return created;
}

ReplicaItem DomainHost::recordFile(const fp::ItemIdentifier& parent, const std::string& name,
                                   const std::filesystem::path& source, Source how) {
  // The parent is checked inside takeSource, so a handed-over file is cleaned up when the parent
  // is unknown, and nothing is copied for it.
  const auto [copy, size] = takeSource(replica_.temporaryDirectory(), source, how, [&] {
    if (!isContainer(parent) && !replica_.item(parent)) throw fp::Error(fp::Error::noSuchItem);
  });
  ItemProperties properties = newItem(parent, name, false);
  properties.size = size;
  ReplicaItem created;
  try {
    created = replica_.createLocal(std::move(properties), copy);
  } catch (...) {
    // Until createLocal has succeeded the file belongs to this method; left alone, it would stay
    // in the temporary folder with no item referring to it.
    removeFiles({copy});
    throw;
  }
  const std::optional<ReplicaItem> after = created;
  // The folder is passed on here, so changeRecorded gets an empty set and is called to mark the
  // change as waiting and wake the sender.
  materializedChanged(touchedAround({&after}));
  changeRecorded({});
  return created;
}

ReplicaItem DomainHost::recordContents(const fp::ItemIdentifier& identifier, const std::filesystem::path& source,
                                       Source how) {
  std::optional<ReplicaItem> item;
  const auto [copy, size] = takeSource(replica_.temporaryDirectory(), source, how, [&] {
    // Read within the check, so that a missing item or a folder also leads to the removal of a
    // handed-over file. The optional lives outside because it is needed again below.
    item = replica_.item(identifier);
    if (!item || item->properties.isFolder) throw fp::Error(fp::Error::noSuchItem);
  });
  ItemProperties properties = item->properties;
  properties.size = size;
  ReplicaItem changed;
  try {
    // Marks the contents alone as changed; the new size travels in the properties without a field
    // of its own.
    changed = replica_.modifyLocal(identifier, kFieldContents, properties, copy);
  } catch (...) {
    removeFiles({copy});
    throw;
  }
  const std::optional<ReplicaItem> after = changed;
  materializedChanged(touchedAround({&item, &after}));
  changeRecorded({});
  return changed;
}

// An empty parent or name means "leave as it is".
ReplicaItem DomainHost::recordMove(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemIdentifier>& parent,
                                   const std::optional<std::string>& name) {
  std::optional<ReplicaItem> item = replica_.item(identifier);
  if (!item) throw fp::Error(fp::Error::noSuchItem);
  if (parent && !isContainer(*parent) && !replica_.item(*parent)) throw fp::Error(fp::Error::noSuchItem);
  ItemProperties properties = item->properties;
  // Collects just what really differs: given the same parent and a new name, kFieldFilename is set
  // and kFieldParent is not, so the service is not asked for a move.
  std::uint64_t fields = 0;
  if (parent && *parent != properties.parent) {
    properties.parent = *parent;
    fields |= kFieldParent;
  }
  if (name && *name != properties.filename) {
    properties.filename = *name;
    fields |= kFieldFilename;
  }
  // Nothing differs, so nothing is recorded and the sender is not woken.
  if (fields == 0) return *item;
  const ReplicaItem changed = replica_.modifyLocal(identifier, fields, properties, std::nullopt);
  const std::optional<ReplicaItem> after = changed;
  // Covers both ends: the old name in the old folder disappears and the new name in the new folder
  // appears.
  changeRecorded(touchedAround({&item, &after}));
  return changed;
}

void DomainHost::recordRemoval(const fp::ItemIdentifier& identifier) {
  const std::optional<ReplicaItem> before = replica_.item(identifier);
  if (!before) throw fp::Error(fp::Error::noSuchItem);
  replica_.removeLocal(identifier);
  // Looked up by row, because the row may be gone or merely hidden until the service confirms;
  // touchedAround passes over both cases, so the name the item had before is what gets reported.
  const std::optional<ReplicaItem> after = replica_.itemAtRow(before->row);
  materializedChanged(touchedAround({&before, &after}));
  changeRecorded({});
}

void DomainHost::changeRecorded(const TouchedFolders& touched) {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock and before the notification, so a thread that tests the flag under the
    // same lock cannot miss the change between its test and its wait.
    changesWaiting_ = true;
    wake_.notify_all();
  }
  // Outside the lock, so that work done for readers does not hold up the mutex.
  replicaChanged(touched);
}

// Collects the folder and local name of the given states of an item, for readers that have to look
// again. A rename from "a" to "b" in a folder at row 12 gives both names under 12. Empty optionals
// are allowed and add nothing.
TouchedFolders DomainHost::touchedAround(std::initializer_list<const std::optional<ReplicaItem>*> items) const {
  TouchedFolders touched;
  for (const std::optional<ReplicaItem>* item : items) {
    // Detached or hidden (a removal on its way): no folder shows it.
    if (!*item || !(*item)->attached || (*item)->pending == PendingChange::remove || (*item)->localName.empty()) {
      continue;
    }
    const fp::ItemIdentifier& parent = (*item)->properties.parent;
    std::int64_t folder = 0;
    // The root and the trash have no row number of their own here and use fixed values instead.
    if (parent == fp::ItemIdentifier::rootContainer()) {
      folder = TouchedFolders::kRootFolder;
    } else if (parent == fp::ItemIdentifier::trashContainer()) {
      folder = TouchedFolders::kTrashFolder;
    } else if (const std::optional<ReplicaItem> row = replica_.item(parent)) {
      folder = row->row;
    } else {
      // With the parent unknown the folder cannot be named, so everything is reported as touched
      // rather than leaving a reader with an old view.
      return TouchedFolders::all();
    }
    // The local name is what readers see, and it can differ from the item's filename.
    touched.addName(folder, (*item)->localName);
  }
  return touched;
}

void DomainHost::setSentObserver(std::function<void()> sent) {
  // The lock keeps the replacement from overlapping with other code that uses the observer under
  // the same mutex.
  std::lock_guard lock(mutex_);
  sent_ = std::move(sent);
}

// The changes below come from the Manager: each is refused at once, with
// nothing recorded, when the service could only refuse it later (the file
// view makes the same checks as errno values before it records).

ReplicaItem DomainHost::createFolder(const fp::ItemIdentifier& parent, const std::string& name, std::stop_token stop) {
  // The order goes from the name itself to the place, its rights and its other items; all four
  // must pass before recordFolder, because afterwards the change exists and will be sent.
  requireValidName(name);
  requireFolderFor(*this, parent);
  requireAddingTo(*this, parent, stop);
  requireFreeName(*this, parent, name);
  const ReplicaItem created = recordFolder(parent, name);
  sendPendingChanges(stop);
  // Found by row, not by identifier: a successful creation replaces the temporary identifier with
  // the service's. If the row is gone, the item as recorded is returned.
  return replica_.itemAtRow(created.row).value_or(created);
}

ReplicaItem DomainHost::createFile(const fp::ItemIdentifier& parent, const std::string& name,
                                   const std::filesystem::path& source, const ProgressReport& progress,
                                   std::stop_token stop) {
  requireValidName(name);
  requireFolderFor(*this, parent);
  requireAddingTo(*this, parent, stop);
  requireFreeName(*this, parent, name);
  // Past this point the file exists locally even if sending fails; the item returned below shows
  // the state it was left in.
  const ReplicaItem created = recordFile(parent, name, source);
  sendPendingChanges(stop, progress);
  return replica_.itemAtRow(created.row).value_or(created);
}

ReplicaItem DomainHost::replaceContents(const fp::ItemIdentifier& identifier, const std::filesystem::path& source,
                                        const ProgressReport& progress, std::stop_token stop) {
  // An unknown identifier passes this check and is refused by recordContents, which also refuses
  // folders.
  requireAllowed(*this, identifier, fp::Capabilities::allowsWriting, "This file is read-only: its contents cannot be changed.",
                 stop);
  const ReplicaItem changed = recordContents(identifier, source);
  sendPendingChanges(stop, progress);
  return replica_.itemAtRow(changed.row).value_or(changed);
}

ReplicaItem DomainHost::move(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemIdentifier>& parent,
                             const std::optional<std::string>& name, std::stop_token stop) {
  // Without such an item the checks are skipped, and recordMove throws noSuchItem.
  if (const std::optional<ReplicaItem> item = replica_.item(identifier)) {
    // Moving to the trash needs its own right, not the one for changing folders, and neither the
    // place nor its adding rights are examined. Moving out of the trash takes the branch below.
    if (parent == fp::ItemIdentifier::trashContainer() && item->properties.parent != *parent) {
      requireAllowed(*this, identifier, fp::Capabilities::allowsTrashing, "This item cannot be moved to the trash.", stop);
    } else if (parent && *parent != item->properties.parent) {
      // Passing the item itself turns on the walk that finds a move into its own subfolder.
      requireFolderFor(*this, *parent, identifier);
      requireAllowed(*this, identifier, fp::Capabilities::allowsReparenting, "This item cannot be moved to another folder.",
                     stop);
      requireAddingTo(*this, *parent, stop);
    }
    // A name equal to the present one is not checked, so an item can be moved with its name
    // repeated even if renaming it is not allowed.
    if (name && *name != item->properties.filename) {
      requireValidName(*name);
      requireAllowed(*this, identifier, fp::Capabilities::allowsRenaming, "This item cannot be renamed.", stop);
    }
    // The collision check needs the final place and name, either of which may be unchanged: moving
    // "a.txt" to another folder without a new name looks for "a.txt" there.
    const fp::ItemIdentifier place = parent.value_or(item->properties.parent);
    if (place != item->properties.parent || (name && *name != item->properties.filename)) {
      requireFreeName(*this, place, name.value_or(item->properties.filename), identifier);
    }
  }
  const ReplicaItem changed = recordMove(identifier, parent, name);
  sendPendingChanges(stop);
  return replica_.itemAtRow(changed.row).value_or(changed);
}

void DomainHost::remove(const fp::ItemIdentifier& identifier, std::stop_token stop) {
  // An unknown item gets past this check; recordRemoval is what refuses it.
  requireAllowed(*this, identifier, fp::Capabilities::allowsDeleting, "This item cannot be deleted.", stop);
  recordRemoval(identifier);
  sendPendingChanges(stop);
}

// Sends one pending change and stores the outcome. True means that there is more to send for this
// item right away: a removal that came in meanwhile, a folder whose children have to go first, or
// a change put on a newer version.
bool DomainHost::sendChange(const ReplicaItem& item, std::stop_token stop, const ProgressReport& progress) {
  // Counted before it goes out, so that a resend after a crash says it may
  // have happened; a creation removed before this moment goes nowhere.
  if (!replica_.recordAttempt(item.properties.identifier)) return false;
  switch (item.pending) {
    case PendingChange::create:
      return sendCreate(item, stop, progress);
    case PendingChange::modify:
      return sendModify(item, stop, progress);
    case PendingChange::remove:
      // A creation removed after it was sent, whose answer was lost (the
      // daemon stopped): sent again, it finds the item it made, which is
      // then removed.
      if (isTemporaryIdentifier(item.properties.identifier)) return sendCreate(item, stop, progress);
      return sendDelete(item, stop);
    case PendingChange::none:
      break;
  }
  return false;
}

// Gives the file to send for an item with changed contents, and nothing for folders or unchanged
// files. The caller owns the link or copy and removes it after the request.
std::optional<std::filesystem::path> DomainHost::snapshotContents(const ReplicaItem& item) {
  if (item.properties.isFolder || item.content != ContentState::dirty) return std::nullopt;
  // A content file is only ever replaced whole (renamed over), never written
  // in place: a second link to it is a snapshot that costs no space.
  const std::filesystem::path link = replica_.temporaryDirectory() / ("in-" + Uuid::random().wire());
  // Taking an error code keeps a file system that refuses hard links from throwing; the copy below
  // is used then.
  std::error_code error;
  std::filesystem::create_hard_link(replica_.contentPath(item), link, error);
  if (!error) return link;
  return copyInto(replica_.temporaryDirectory(), replica_.contentPath(item));
}

// Sends a creation with all fields and then joins the service's answer with what the user has done
// locally since.
bool DomainHost::sendCreate(const ReplicaItem& item, std::stop_token stop, const ProgressReport& progress) {
  const std::shared_ptr<fp::ReplicatedExtension> extension = this->extension();
  // Taken before the request, so contents replaced locally while it is out do not change what is
  // being sent.
  const std::optional<std::filesystem::path> contents = snapshotContents(item);
  fp::CreateItemOptions options;
  // `item` was read before sendChange counted this attempt: 0 means a first sending, 1 or more
  // that an earlier one may have reached the service, which is then told that the item may exist.
  if (item.attempts > 0) options = fp::CreateItemOptions::mayAlreadyExist;
  auto [answer, stillPending, shouldFetch, error] = awaitRequest<WriteOutcome>(
      [&](std::function<void(WriteOutcome)> done) {
        return extension->createItem(itemOf(item.properties), fp::ItemFields(kAllFields), contents, options, {},
                                     [done](auto i, auto f, auto s, auto e) { done({i, f, s, e}); });
      },
      progress, stop, invalidated_.get_token());
  // The request has ended, so the snapshot has served, whether the answer is an item or an error.
  if (contents) removeFiles({*contents});
  // An answer with neither item nor error says nothing about success; made into an error, it ends
  // in the default case of handleRefusal.
  if (!error && !answer) error = std::make_exception_ptr(fp::Error(fp::Error::cannotSynchronize));
  if (error) return handleWriteError(item, error, stop);
  ItemProperties properties = propertiesOf(*answer);
  // Fields the extension reports as still pending are limited to those known here.
  std::uint64_t pendingAfter = stillPending.rawValue() & kAllFields;
  {
    // A creation sent again (after a crash) answers with the item as it was
    // first made: a rename or move recorded while the first request was out
    // is still to send. The name and place the user gave are kept.
    if (properties.filename != item.properties.filename) {
      properties.filename = item.properties.filename;
      pendingAfter |= kFieldFilename;
    }
    if (properties.parent != item.properties.parent) {
      properties.parent = item.properties.parent;
      pendingAfter |= kFieldParent;
    }
  }
  serviceAnswered();
  // Must be read before acknowledge changes the row, or the old name would not be reported to
  // readers.
  const std::optional<ReplicaItem> before = replica_.itemAtRow(item.row);
  // Identified as it was sent, with the temporary identifier and the serial of that state; the
  // properties bring the new identifier.
  replica_.acknowledge(item.properties.identifier, item.changeSerial, properties, pendingAfter);
  // Removed while it was on its way: the removal goes at once.
  const std::optional<ReplicaItem> answered = replica_.itemAtRow(item.row);
  materializedChanged(touchedAround({&before, &answered}));
  if (answered && answered->pending == PendingChange::remove) return true;
  // Uses the identifier from the answer, as the temporary one no longer applies after the
  // acknowledgement.
  if (shouldFetch) replica_.setFetchWanted(properties.identifier, true);
  return false;
}

bool DomainHost::sendModify(const ReplicaItem& item, std::stop_token stop, const ProgressReport& progress) {
  const std::shared_ptr<fp::ReplicatedExtension> extension = this->extension();
  // A rename or move alone sends no file, which spares an upload of unchanged contents.
  const bool withContents = (item.pendingFields & kFieldContents) != 0;
  const std::optional<std::filesystem::path> contents = withContents ? snapshotContents(item) : std::nullopt;
  // Tells the service which version the change builds on: the recorded base if there is one, else
  // the item's present version, else an empty one. A base the service no longer has leads to
  // rebaseFromExtension.
  const StoredVersion base = item.baseVersion.value_or(item.properties.version.value_or(StoredVersion{}));
  auto [answer, stillPending, shouldFetch, error] = awaitRequest<WriteOutcome>(
      [&](std::function<void(WriteOutcome)> done) {
        return extension->modifyItem(itemOf(item.properties), itemVersion(base), fp::ItemFields(item.pendingFields),
                                     contents, {}, {}, [done](auto i, auto f, auto s, auto e) { done({i, f, s, e}); });
      },
      progress, stop, invalidated_.get_token());
  if (contents) removeFiles({*contents});
  if (!error && !answer) error = std::make_exception_ptr(fp::Error(fp::Error::cannotSynchronize));
  if (error) return handleWriteError(item, error, stop);
  ItemProperties properties = propertiesOf(*answer);
  serviceAnswered();
  const std::optional<ReplicaItem> before = replica_.itemAtRow(item.row);
  // Unlike after a creation, the name and parent in the answer are taken as they come; fields the
  // extension did not apply stay pending.
  replica_.acknowledge(item.properties.identifier, item.changeSerial, properties, stillPending.rawValue() & kAllFields);
  const std::optional<ReplicaItem> after = replica_.itemAtRow(item.row);
  replicaChanged(touchedAround({&before, &after}));
  if (shouldFetch) replica_.setFetchWanted(properties.identifier, true);
  return false;
}

bool DomainHost::sendDelete(const ReplicaItem& item, std::stop_token stop) {
  const std::shared_ptr<fp::ReplicatedExtension> extension = this->extension();
  const StoredVersion base = item.baseVersion.value_or(item.properties.version.value_or(StoredVersion{}));
  // A deletion answers with just an error pointer, null meaning success, and has no progress to
  // report.
  const std::exception_ptr error = awaitRequest<std::exception_ptr>(
      [&](std::function<void(std::exception_ptr)> done) {
        return extension->deleteItem(item.properties.identifier, itemVersion(base), {}, {}, done);
      },
      nullptr, stop, invalidated_.get_token());
  if (error) return handleWriteError(item, error, stop);
  serviceAnswered();
  const std::optional<ReplicaItem> before = replica_.itemAtRow(item.row);
  // The removal stays pending until this point, so one whose answer got lost is sent again.
  replica_.acknowledgeRemoval(item.properties.identifier);
  const std::optional<ReplicaItem> after = replica_.itemAtRow(item.row);
  materializedChanged(touchedAround({&before, &after}));
  return false;
}

// Ends the waiting for an unreachable service. A refusal counts as an answer too, so
// handleWriteError calls this for errors other than serverUnreachable; the next outage starts
// again at one second.
void DomainHost::serviceAnswered() {
  std::lock_guard lock(mutex_);
  backoff_ = {};
  retryAt_ = {};
}

namespace {

// Waits for a single refused change, apart from the waits for the whole service: 1, 2, 4, 8, 16,
// 32 and then 60 minutes, as 64 is cut to the limit.
constexpr Clock::Duration kFirstRefusalBackoff = std::chrono::minutes(1);
constexpr Clock::Duration kLongestRefusalBackoff = std::chrono::hours(1);

}  // namespace

// Tells whether this very change is still waiting after a refusal. The serial must match, so a
// newer change to the same item is not held back. Refused at 10:00 with a wait of four minutes, it
// answers true until just before 10:04.
bool DomainHost::refusedRecently(const ReplicaItem& item) const {
  std::lock_guard lock(mutex_);
  const auto it = refused_.find(item.row);
  return it != refused_.end() && it->second.serial == item.changeSerial && options_.clock->now() < it->second.retryAt;
}

void DomainHost::noteRefusal(const ReplicaItem& item, SyncState state, const std::exception_ptr& error) {
  {
    std::lock_guard lock(mutex_);
    Refusal& refusal = refused_[item.row];
    // The serial alone does not show an earlier refusal, because failedAlike has already written
    // it for this failure; a wait other than zero does. Without that test the first refusal would
    // double zero and not wait at all.
    const bool again = refusal.serial == item.changeSerial && refusal.backoff != Clock::Duration{};
    refusal.backoff = again ? std::min(refusal.backoff * 2, kLongestRefusalBackoff) : kFirstRefusalBackoff;
    refusal.serial = item.changeSerial;
    refusal.state = state;
    refusal.retryAt = options_.clock->now() + refusal.backoff;
  }
  // Done after the lock is released; the other item is looked for in the error only when the state
  // is a collision.
  replica_.setSyncState(item.properties.identifier, state,
                        state == SyncState::collision ? collidingItem(error) : std::nullopt);
}

// Decides what becomes of a change that failed to go out, with the same meaning of the result as
// sendChange. The kind of error counts first: file provider errors go to handleRefusal, missing
// permission undoes the change, and the rest leaves it marked as not synced.
bool DomainHost::handleWriteError(const ReplicaItem& item, std::exception_ptr error, std::stop_token stop) {
  const ErrorView view = describeError(error);
  const bool unreachable = view.domain == fp::kErrorDomain && view.code == fp::Error::serverUnreachable;
  if (!unreachable) serviceAnswered();
  // A refusal may put back, requeue or drop items anywhere below the item:
  // readers look at everything again (an unreachable service changes nothing).
  const AtScopeEnd tellChanged([&] {
    if (unreachable) return;
    try {
      replicaChanged();
    } catch (const std::exception& error) {
      logger().error("Telling readers of a refused change failed: %{public}s", {error.what()});
    }
  });
  // Reported once per state: the same change failing the same way again is not news.
  if (!failedAlike(item, view)) {
    logger().notice("Sending the change of %{public}s failed: %{public}s %lld",
                    {item.properties.identifier.rawValue(), view.domain, std::to_string(view.code)});
  }
  if (view.domain == fp::kErrorDomain) return handleRefusal(item, view.code, error, stop);
  if (view.domain == kCocoaErrorDomain && view.code == CocoaError::fileWriteNoPermission) {
    // A creation has no earlier state to return to, so the item is dropped; a modification or
    // removal is undone with the state the extension reports.
    if (item.pending == PendingChange::create) {
      replica_.acknowledgeRemoval(item.properties.identifier);
    } else {
      revertFromExtension(item, stop);
    }
    return false;
  }
  if (view.domain == kCocoaErrorDomain && view.code == CocoaError::userCancelled) {
    // Dropped until next time: not a refusal.
    replica_.setSyncState(item.properties.identifier, SyncState::notSynced);
    return false;
  }
  // Errors from other domains are retried after a growing wait.
  noteRefusal(item, SyncState::notSynced, error);
  return false;
}

// Compares the failure with the last one of the same change and remembers it, so it is to be
// called once per failure. A different serial clears the whole record, including the wait, since a
// new change starts afresh.
bool DomainHost::failedAlike(const ReplicaItem& item, const ErrorView& failure) {
  std::lock_guard lock(mutex_);
  Refusal& last = refused_[item.row];
  if (last.serial != item.changeSerial) last = Refusal{};
  const bool alike = last.serial == item.changeSerial && last.code == failure.code && last.domain == failure.domain;
  last.serial = item.changeSerial;
  last.code = failure.code;
  last.domain = failure.domain;
  return alike;
}

bool DomainHost::handleRefusal(const ReplicaItem& item, std::int64_t code, const std::exception_ptr& error,
                               std::stop_token stop) {
  const fp::ItemIdentifier& identifier = item.properties.identifier;
  switch (code) {
    // Signing in is needed, not a retry: the change stays pending and gets no wait of its own.
    case fp::Error::notAuthenticated: {
      std::lock_guard lock(mutex_);
      paused_ = true;
      return false;
    }
    case fp::Error::serverUnreachable: {  // later sends wait; a signal sends at once
      std::lock_guard lock(mutex_);
      // Zero means that the service answered last time, so the first failure waits one second and
      // the following ones 2, 4, 8 up to the limit.
      backoff_ = backoff_ == Clock::Duration{} ? kFirstBackoff : std::min(backoff_ * 2, kLongestBackoff);
      retryAt_ = options_.clock->now() + backoff_;
      // The change has not gone out, so there is still something waiting once the time is reached.
      changesWaiting_ = true;
      return false;
    }
    case fp::Error::filenameCollision:
      noteRefusal(item, SyncState::collision, error);
      return false;
    // The item comes back as the extension describes it.
    case fp::Error::deletionRejected:
      revertFromExtension(item, stop);
      return false;
    case fp::Error::directoryNotEmpty:
      // The service still has items in the folder, including ones not shown here. Their removals
      // are recorded first, then the folder is queued again, and true lets them go out at once.
      for (const ReplicaItem& child : replica_.childrenIncludingHidden(identifier)) {
        replica_.removeLocal(child.properties.identifier);
      }
      replica_.requeue(identifier);
      return true;
    case fp::Error::versionNoLongerAvailable:
      return rebaseFromExtension(item, stop);
    case fp::Error::noSuchItem:
      // The item is already gone from the service, which is what the removal wanted, so it is
      // completed. For other changes this is a refusal like the rest.
      if (item.pending == PendingChange::remove) {
        replica_.acknowledgeRemoval(identifier);
        return false;
      }
      [[fallthrough]];
    default:
      noteRefusal(item, SyncState::notSynced, error);
      return false;
  }
}

// Asks the extension for an item's present state and waits. The result is never null: an error is
// thrown as it came, and an answer without an item becomes noSuchItem.
std::shared_ptr<const fp::Item> DomainHost::lookUp(const fp::ItemIdentifier& identifier, std::stop_token stop) {
  using ItemOutcome = std::pair<std::shared_ptr<const fp::Item>, std::exception_ptr>;
  const std::shared_ptr<fp::ReplicatedExtension> extension = this->extension();
  auto [item, error] = awaitRequest<ItemOutcome>(
      [&](std::function<void(ItemOutcome)> done) {
        return extension->item(identifier, {}, [done](auto i, auto e) { done({i, e}); });
      },
      nullptr, stop, invalidated_.get_token());
  if (error) std::rethrow_exception(error);
  if (!item) throw fp::Error(fp::Error::noSuchItem);
  return item;
}

// Makes a request with each call; the answer is not kept.
fp::Capabilities DomainHost::capabilitiesOf(const fp::ItemIdentifier& item, std::stop_token stop) {
  return lookUp(item, std::move(stop))->capabilities();
}

// Gives up the local change in favour of the state the extension reports now. If that cannot be
// had, the change stays and the item is marked as not synced.
void DomainHost::revertFromExtension(const ReplicaItem& item, std::stop_token stop) {
  try {
    replica_.revert(item.properties.identifier, propertiesOf(*lookUp(item.properties.identifier, stop)));
  } catch (const CancellationError&) {
    // A cancelled lookup says nothing about the item, so its state is left as it was.
    throw;
  } catch (const std::exception&) {
    replica_.setSyncState(item.properties.identifier, SyncState::notSynced);
  }
  materializedChanged();
}

// Keeps the local change but puts it on the version the service has now, which sendModify or
// sendDelete then names as its base. True asks for it to be sent again at once.
bool DomainHost::rebaseFromExtension(const ReplicaItem& item, std::stop_token stop) {
  try {
    const std::optional<fp::ItemVersion> version = lookUp(item.properties.identifier, stop)->itemVersion();
    // Without a version there is nothing to build on; the handler below turns this into the not
    // synced state.
    if (!version) throw fp::Error(fp::Error::versionNoLongerAvailable);
    replica_.rebase(item.properties.identifier, storedVersion(*version));
    return true;
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    replica_.setSyncState(item.properties.identifier, SyncState::notSynced);
    return false;
  }
}

// Passes an action to the extension and waits for its end. Nothing is recorded in the replica, so
// a failure goes straight to the caller and is not retried.
void DomainHost::performAction(const std::string& action, const std::vector<fp::ItemIdentifier>& items,
                               std::stop_token stop) {
  std::shared_ptr<fp::CustomActionExtension> actions;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so the request runs without holding it and the object lives on even
    // if the member is replaced meanwhile.
    actions = customActions_;
  }
  if (!actions) throw CocoaError(CocoaError::featureUnsupported);
  const std::exception_ptr error = awaitRequest<std::exception_ptr>(
      [&](std::function<void(std::exception_ptr)> done) { return actions->performAction(action, items, done); },
      nullptr, stop, invalidated_.get_token());
  if (error) std::rethrow_exception(error);
}

}  // namespace vantrel::host
