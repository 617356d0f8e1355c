/*
 * Lists a container or the changes since an anchor by fixing a target position first and then
 * walking towards it in bounded batches. The first call computes or reuses the target and saves
 * it; each later call reads a continuation back from the anchor store, and batch() moves its
 * cursor on. Progress between calls lives in that store, not in the object, whose one changing
 * piece of data besides the tasks is captured_, shared by anchor requests and listings under a
 * mutex. Positions are validated before the indexes are read and again before anything is handed
 * over, so an observer gets either a complete batch or an error.
 */
#include "VantrelFileProvider/account_enumerator.h"

#include <utility>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_enumerator.h"
#include "VantrelFileProvider/finder_error.h"
#include "VantrelFileProvider/finder_item.h"
#include "VantrelFileProvider/finder_log.h"
#include "platform/base/base64.h"
#include "platform/base/error.h"
#include "platform/fileprovider/page.h"
#include "sync/client/retry.h"
#include "sync/engine/engine_errors.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

// Tested together with the length: a 32-byte position token whose first byte happens to be 0x01 is
// still read as a position.
constexpr std::uint8_t kContinuationMarker = 0x01;

bool isForbidden(const std::exception_ptr& error) {
  return isServiceError(error, SyncError::ServiceCode::forbidden);
}

template <class Map>
std::optional<typename Map::mapped_type> valueFor(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Members are initialized in the order the class declares them, and this relies on it:
// sharedAccount_ copies account_ after the argument was moved into it, and anchors_ is reached
// through context_, which must not be null.
AccountEnumerator::AccountEnumerator(std::shared_ptr<DomainContext> context, AccountMount account,
                                     fp::ItemIdentifier container)
    : context_(std::move(context)),
      account_(std::move(account)),
      sharedAccount_(std::make_shared<const AccountMount>(account_)),
      anchors_(*context_->anchors()),
      container_(std::move(container)) {}

void AccountEnumerator::invalidate() { tasks_.invalidate(); }

// Returns a copy, so the mutex is held just for the copying and not while a listing works with the
// position.
std::optional<FinderPosition> AccountEnumerator::captured() const {
  std::lock_guard lock(capturedMutex_);
  return captured_;
}

// ---- Positions ----------------------------------------------------------------

FinderPosition AccountEnumerator::currentPosition(const std::optional<FinderPosition>& previous,
                                                  std::stop_token stop) {
  // This comes before the account record is read below, so that the entries are taken from the
  // refreshed catalog. Errors other than being offline end the call.
  if (context_->settings().finderPushEnvironment() && container_ == fp::ItemIdentifier::workingSet()) {
    finder_log::workingSetEnumerationStarted();
    try {
      context_->refreshCatalog(stop);
    } catch (...) {
      if (!isOfflineError(std::current_exception())) throw;
    }
  }
  throwIfCancelled(stop);
  const std::optional<AccountMount> account = context_->currentAccount();
  if (!account) throw SyncError::signInRequired();
  const auto selection = FinderWorkspaceSelection::load(context_->settings(), *account);
  auto entries = selection.entries(account->catalog());
  context_->closeIndexesExcept(entries);  // the workspaces switched off or gone since
  std::map<std::string, Anchor> contents;
  // The root's position carries no index anchors: it is told apart by its entries and selection
  // revisions alone, so no workspace is contacted for it.
  if (container_ != fp::ItemIdentifier::rootContainer()) {
    for (const auto& entry : entries) {
      throwIfCancelled(stop);
      const auto anchor = workspaceAnchor(entry, *account, selection, previous, stop);
      // A workspace without an anchor stays in the entries and is merely absent from the contents.
      if (anchor) contents.emplace(entry.workspace.id, *anchor);
    }
  }
  auto revisions = selection.revisions(entries);
  FinderPosition position(account->sessionID(), container_, std::move(entries), std::move(contents),
                          std::move(revisions));
  // Bringing the indexes up to date can take a while, and the entries were read before it. A
  // selection or catalog changed in between is caught here instead of being saved as a target.
  validate(position, stop);
  return position;
}

std::optional<Anchor> AccountEnumerator::workspaceAnchor(const Components::Schemas::CatalogEntry& entry,
                                                         const AccountMount& account,
                                                         const FinderWorkspaceSelection& selection,
                                                         const std::optional<FinderPosition>& previous,
                                                         std::stop_token stop) {
  const auto context = context_->makeContext(entry, account, selection, false);
  std::exception_ptr failure;
  try {
    // The same check runs before and after the sync, so an anchor obtained while the workspace
    // stopped being active is not returned.
    context->requireActive();
    try {
      Anchor anchor = context->sync().finderAnchor(stop);
      context->requireActive();
      return anchor;
    } catch (...) {
      // A refusal may mean that the stored catalog is out of date, so a refresh is requested
      // before the failure goes on to the outer handler, which decides about the fallback.
      if (isForbidden(std::current_exception())) context_->refresh();
      throw;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string& id = entry.workspace.id;
  const std::optional<Anchor> earlier = previous ? valueFor(previous->contents(), id) : std::nullopt;
  // The order of these tests decides the outcome. Any failure that is neither offline nor a
  // refusal, cancellation included, ends the call, and so does a refusal without an earlier
  // anchor. What remains may use the earlier anchor if the generation matches: listed at 4 and
  // still at 4 keeps it, while 4 against 5 gives none, since the anchor belongs to the former
  // generation.
  if (!isOfflineError(failure) && !isForbidden(failure)) std::rethrow_exception(failure);
  if (isForbidden(failure) && !earlier) std::rethrow_exception(failure);
  if (!previous) return std::nullopt;
  for (const auto& listed : previous->entries()) {
    if (listed.workspace.id == id && listed.generation == entry.generation) return earlier;
  }
  return std::nullopt;
}

void AccountEnumerator::validate(const FinderPosition& position, std::stop_token stop) {
  throwIfCancelled(stop);
  const std::optional<AccountMount> account = context_->currentAccount();
  if (!account) throw SyncError::signInRequired();
  const auto selection = FinderWorkspaceSelection::load(context_->settings(), *account);
  // The account and selection are loaded anew on each call, never taken from account_. The
  // revisions are compared last, when the position's entries are known to equal the selected ones,
  // and a position without revisions counts as one with an empty map.
  const bool valid = position.container() == container_.rawValue() && position.session() == account->sessionID() &&
                     position.entries() == selection.entries(account->catalog()) &&
                     position.workspaceRevisions().value_or(std::map<std::string, Uuid>{}) ==
                         selection.revisions(position.entries());
  if (!valid) throw SyncError::expiredAnchor();
}

// ---- Batches ------------------------------------------------------------------

std::optional<Anchor> AccountEnumerator::legacyAnchor(const Bytes& bytes) const {
  if (!account_.legacyWorkspaceID()) return std::nullopt;
  try {
    return json::decode<Anchor>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (...) {
    // Failing to decode is an ordinary answer here: the callers then read the same bytes as a
    // token.
    return std::nullopt;
  }
}

AccountEnumerator::Batch AccountEnumerator::batch(const Continuation& continuation, int limit,
                                                  std::stop_token stop) {
  const auto target = anchors_.read<FinderPosition>(continuation.target);
  // Checked before the plan is made, so a stale target costs no index reads.
  validate(target, stop);
  std::optional<FinderPosition> from;
  std::optional<Anchor> legacy;
  // At most one of the two starting points gets set. A listing has neither, so its plan starts
  // from nothing.
  if (continuation.previous) {
    legacy = legacyAnchor(*continuation.previous);
    if (!legacy) from = anchors_.read<FinderPosition>(*continuation.previous);
  }
  // The plan is rebuilt for each batch from the same start and target; the cursor alone tells how
  // far it has come.
  const FinderProjection projection(from, target, account_.legacyWorkspaceID(), legacy);
  const auto opener = [this](const Components::Schemas::CatalogEntry& entry) {
    return context_->openIndex(account_.workspaceMount(entry.workspace));
  };
  const FinderProjection::Batch planned = projection.batch(continuation.cursor, limit, opener, stop);
  // Reporting the removal of a workspace that is no longer served opened its
  // index again; once the plan has reached its target nothing reads it, so
  // the domain keeps only the indexes of the target's workspaces (which
  // validate just found to be the ones served now).
  if (!planned.next) context_->closeIndexesExcept(target.entries());
  Batch result;
  result.target = target;
  report(planned.updates, result);
  // Start and target stay fixed while the cursor moves, so all batches describe one and the same
  // transition. With a limit of 200, 450 updates take at least three batches.
  if (planned.next) result.next = Continuation{continuation.previous, continuation.target, *planned.next};
  return result;
}

void AccountEnumerator::report(const std::vector<FinderUpdate>& updates, Batch& batch) const {
  for (const FinderUpdate& update : updates) {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, FinderUpdate::Folder>) {
            const auto& entry = value.entry;
            // A catalog entry may lack metadata for its root; the folder is then built from the
            // root's id and the slug, so the workspace still appears.
            auto model = entry.rootMetadata ? *entry.rootMetadata : folderRecord(entry.workspace.rootId, entry.slug);
            batch.items.push_back(std::make_shared<FinderItem>(std::move(model), entry.workspace, sharedAccount_, entry));
          } else if constexpr (std::is_same_v<T, FinderUpdate::Item>) {
            batch.items.push_back(std::make_shared<FinderItem>(value.item, value.entry.workspace, sharedAccount_, value.entry));
          } else if constexpr (std::is_same_v<T, FinderUpdate::Removal>) {
            batch.deleted.push_back(account_.identifier(value.entry.workspace, value.itemID));
          } else {
            // Every remaining kind of update is reported as the account's root folder. A kind
            // newly added to FinderUpdate would land here without a compiler error, so give it a
            // branch of its own.
            batch.items.push_back(accountFolder(fp::ItemIdentifier::rootContainer(), account_.catalog().userId));
          }
        },
        update.value());
  }
}

// ---- The system's calls ---------------------------------------------------------

void AccountEnumerator::currentSyncAnchor(AnchorCompletion completion) {
  // The first callback borrows the completion by reference and must not outlive this call; the
  // second runs later on a task thread and therefore holds a copy.
  tasks_.start([&completion] { completion(std::nullopt); },
               [this, completion](std::stop_token stop) { answerAnchor(completion, std::move(stop)); });
}

void AccountEnumerator::answerAnchor(const AnchorCompletion& completion, std::stop_token stop) {
  Bytes token;
  try {
    FinderPosition position = currentPosition(std::nullopt, stop);
    token = anchors_.save(position);
    validate(position, stop);
    // Remembered after the second validation only, so that a listing that follows starts from the
    // very state this anchor names. The lock ends with the try block, before the completion is
    // called.
    std::lock_guard lock(capturedMutex_);
    captured_ = std::move(position);
  } catch (...) {
    return completion(std::nullopt);  // silently: the system asks again
  }
  completion(std::move(token));
}

void AccountEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) {
  const int limit = enumerationLimit(observer->suggestedPageSize());
  tasks_.start([&observer] { observer->finishEnumeratingWithError(userCancelledError()); },
               [this, observer, page = std::move(page), limit](std::stop_token stop) {
                 listPage(*observer, page, limit, std::move(stop));
               });
}

void AccountEnumerator::listPage(fp::EnumerationObserver& observer, const fp::Page& page, int limit,
                                 std::stop_token stop) {
  Batch planned;
  std::optional<fp::Page> next;
  try {
    Continuation continuation;
    if (fp::isInitialPage(page)) {
      // Reusing the position last answered as an anchor makes the listing and that anchor agree:
      // changes asked for from the anchor continue where the listing ended. If the position has
      // gone stale, batch() rejects it.
      std::optional<FinderPosition> position = captured();
      if (!position) position = currentPosition(std::nullopt, stop);
      continuation.target = anchors_.save(*position);
    } else {
      continuation = anchors_.read<Continuation>(page);
      // A continuation with a start belongs to a change enumeration; its deletions could not be
      // reported through a page.
      if (continuation.previous) throw SyncError::invalidPage();
    }
    planned = batch(continuation, limit, stop);
    if (planned.next) next = anchors_.save(*planned.next);
    validate(*planned.target, stop);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    // Without the reset, the next initial page would pick up the same stale position and fail
    // again. The error becomes invalidPage because the system holds a page here, not an anchor.
    if (isSyncError(error, SyncError::Case::expiredAnchor)) {
      std::lock_guard lock(capturedMutex_);
      captured_.reset();
      error = std::make_exception_ptr(SyncError::invalidPage());
    }
    return observer.finishEnumeratingWithError(finderError(error));
  }
  observer.didEnumerate(std::move(planned.items));
  observer.finishEnumerating(std::move(next));
}

void AccountEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
  const int limit = enumerationLimit(observer->suggestedBatchSize());
  tasks_.start([&observer] { observer->finishEnumeratingWithError(userCancelledError()); },
               [this, observer, anchor = std::move(anchor), limit](std::stop_token stop) {
                 listChanges(*observer, anchor, limit, std::move(stop));
               });
}

AccountEnumerator::Continuation AccountEnumerator::changesFrom(const fp::SyncAnchor& anchor, std::stop_token stop) {
  // An anchor of 33 bytes starting with the marker resumes a batch, and its last 32 bytes are the
  // token. The length is tested first, so front() is never called on an empty anchor.
  if (anchor.size() == FinderAnchors::kTokenSize + 1 && anchor.front() == kContinuationMarker) {
    auto continuation = anchors_.read<Continuation>(Bytes(anchor.begin() + 1, anchor.end()));
    // The reverse of the check in listPage: a continuation saved by a listing has no start to
    // report changes from.
    if (!continuation.previous) throw SyncError::expiredAnchor();
    return continuation;
  }
  std::optional<FinderPosition> earlier;
  // A legacy anchor leaves this empty, so currentPosition has no earlier anchors to fall back on.
  if (!legacyAnchor(anchor)) earlier = anchors_.read<FinderPosition>(anchor);
  const FinderPosition target = currentPosition(earlier, stop);
  // The anchor is kept byte for byte, token or JSON, and batch() interprets it again each time.
  // The empty cursor stands for the beginning of the plan.
  return Continuation{anchor, anchors_.save(target), {}};
}

void AccountEnumerator::listChanges(fp::ChangeObserver& observer, const fp::SyncAnchor& anchor, int limit,
                                    std::stop_token stop) {
  Batch planned;
  fp::SyncAnchor reached;
  try {
    const Continuation continuation = changesFrom(anchor, stop);
    planned = batch(continuation, limit, stop);
    // An unfinished batch hands out the marker and the token, 1 + 32 = 33 bytes, and tells the
    // system that more is coming. A finished one hands out the target's own token, from which the
    // next change enumeration starts.
    if (planned.next) {
      reached = Bytes{kContinuationMarker};
      const Bytes token = anchors_.save(*planned.next);
      reached.insert(reached.end(), token.begin(), token.end());
    } else {
      reached = continuation.target;
    }
    validate(*planned.target, stop);
  } catch (...) {
    // Unlike in a listing, expiredAnchor is passed on as it is, since the system did supply an
    // anchor.
    return observer.finishEnumeratingWithError(finderError(std::current_exception()));
  }
  const bool more = planned.next.has_value();
  observer.didDeleteItems(std::move(planned.deleted));
  observer.didUpdate(std::move(planned.items));
  observer.finishEnumeratingChanges(std::move(reached), more);
}

}  // namespace vantrel

namespace vantrel::json {

namespace {

Bytes base64Member(const Json& value, std::string_view key, const Path& path) {
  const std::string text = requiredMember<std::string>(value, key, path);
  std::optional<Bytes> bytes = base64::decode(text);
  // The error names the member's own path, such as that of "target", rather than the enclosing
  // object.
  if (!bytes) throwDataCorrupted(path.key(key), "Not base64 text.");
  return std::move(*bytes);
}

}  // namespace

AccountEnumerator::Continuation JsonCoding<AccountEnumerator::Continuation>::decode(const Json& value,
                                                                                   const Path& path) {
  requireObject(value, path);
  AccountEnumerator::Continuation continuation;
  const Json* previous = member(value, "previous");
  // A null counts as absent, which makes the continuation one of a listing.
  if (previous && !previous->is_null()) continuation.previous = base64Member(value, "previous", path);
  continuation.target = base64Member(value, "target", path);
  continuation.cursor = requiredMember<FinderProjection::Cursor>(value, "cursor", path);
  return continuation;
}

OrderedJson JsonCoding<AccountEnumerator::Continuation>::encode(const AccountEnumerator::Continuation& continuation) {
  OrderedJson object = OrderedJson::object();
  // Presence is what matters: listPage and changesFrom tell the two kinds of continuation apart by
  // this member, so it must survive encoding and decoding.
  if (continuation.previous) object["previous"] = base64::encode(*continuation.previous);
  object["target"] = base64::encode(continuation.target);
  object["cursor"] = encodeValue(continuation.cursor);
  return object;
}

}  // namespace vantrel::json
