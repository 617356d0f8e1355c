// AccountEnumerator: the enumerator of an account domain's root, working set
// and trash, the containers no single workspace stands behind.
//
// It reports moves from one position (FinderPosition: the session, the
// selected workspaces' catalog entries, each workspace's index anchor, the
// selection revisions) to the next, planned by FinderProjection and read
// from the workspaces' indexes. Positions and unfinished enumerations
// (Continuation) are kept in the account's anchor store, and their 32-byte
// tokens go to the system:
//   sync anchor of a finished state        a position token (32 bytes)
//   sync anchor of an unfinished batch     0x01 + a continuation token (33)
//   page marker                            a continuation token (32 bytes)
// A legacy workspace enumerator's JSON anchor is accepted as a sync anchor
// when the account adopted that workspace, to hand it over.
//
// Every result is validated against the account record and the selection of
// that moment: a sign-out, another session, a changed catalog entry or
// selection ends the call with an error (-1002 once mapped) instead of a
// stale answer. One workspace offline (or refusing with an earlier anchor to
// fall back on) keeps its earlier anchor rather than failing the call. A
// page or batch carries at most the observer's suggestion clamped to 1..200
// updates (200 without a suggestion). Errors reach the system through
// finderError, except currentSyncAnchor's, which answers no anchor silently.
//
// Every call returns at once; its work runs on a thread of the enumerator's
// task set and answers once. After invalidate() running work is cancelled
// and later calls answer at once. Releasing the enumerator waits for its
// work. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/fileprovider/enumerator.h"
#include "sync/account/account_mount.h"
#include "sync/account/finder_workspace_selection.h"
#include "sync/foundation/json_coding.h"
#include "sync/index/finder_anchors.h"
#include "sync/index/finder_enumeration_tasks.h"
#include "sync/index/finder_position.h"
#include "sync/index/finder_projection.h"

namespace vantrel {

class DomainContext;

class AccountEnumerator final : public fp::Enumerator {
 public:
  // An enumeration not at its end yet. JSON: "previous" (base64, omitted
  // when absent), "target" (base64) and "cursor"; other keys are ignored.
  struct Continuation {
    // The sync anchor a change enumeration started from (a position token or
    // a legacy JSON anchor); none for a listing.
    std::optional<Bytes> previous;
    Bytes target;  // the token of the position being reached
    FinderProjection::Cursor cursor;

    friend bool operator==(const Continuation&, const Continuation&) = default;
  };

  // One batch of a plan.
  struct Batch {
    std::vector<std::shared_ptr<const fp::Item>> items;
    std::vector<fp::ItemIdentifier> deleted;
    std::optional<Continuation> next;  // none once the target is reached
    std::optional<FinderPosition> target;  // the position the plan reaches (always set)
  };

  // The enumerator of `container` (root, working set or trash) of the
  // account domain of `context`; `account` is the record as read now.
  AccountEnumerator(std::shared_ptr<DomainContext> context, AccountMount account, fp::ItemIdentifier container);

  void invalidate() override;
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override;
  void currentSyncAnchor(AnchorCompletion completion) override;

  // The container's position now. With a push environment the working set
  // first waits for the catalog refresh (offline: the stored catalog). For
  // the working set and trash each selected workspace's index is brought up
  // to date; a workspace that is offline, or refuses while `previous` holds
  // an anchor for it, keeps `previous`'s anchor when its catalog entry kept
  // its generation (else gets none). Validated before it is returned.
  FinderPosition currentPosition(const std::optional<FinderPosition>& previous, std::stop_token stop);

  // Throws SyncError::expiredAnchor unless `position` is of this container,
  // this session, the selected entries and their revisions as stored now
  // (anchors do not count); SyncError::signInRequired without an account
  // record.
  void validate(const FinderPosition& position, std::stop_token stop);

  // The next at most `limit` updates of `continuation`'s plan.
  Batch batch(const Continuation& continuation, int limit, std::stop_token stop);

 private:
  // The anchor of one selected workspace for currentPosition, with its
  // fallback; none when it goes without one.
  std::optional<Anchor> workspaceAnchor(const Components::Schemas::CatalogEntry& entry, const AccountMount& account,
                                        const FinderWorkspaceSelection& selection,
                                        const std::optional<FinderPosition>& previous, std::stop_token stop);
  // The updates of a batch as the system's items and deleted identifiers.
  void report(const std::vector<FinderUpdate>& updates, Batch& batch) const;

  void listPage(fp::EnumerationObserver& observer, const fp::Page& page, int limit, std::stop_token stop);
  void listChanges(fp::ChangeObserver& observer, const fp::SyncAnchor& anchor, int limit, std::stop_token stop);
  void answerAnchor(const AnchorCompletion& completion, std::stop_token stop);
  // The continuation of a change enumeration from the system's `anchor`.
  Continuation changesFrom(const fp::SyncAnchor& anchor, std::stop_token stop);
  // `bytes` as the JSON anchor of an adopted legacy workspace; none when the
  // account adopted nothing or they are not one.
  std::optional<Anchor> legacyAnchor(const Bytes& bytes) const;

  std::optional<FinderPosition> captured() const;

  const std::shared_ptr<DomainContext> context_;
  const AccountMount account_;
  const std::shared_ptr<const AccountMount> sharedAccount_;  // account_, for the items
  FinderAnchors& anchors_;                                   // the domain's store
  const fp::ItemIdentifier container_;
  mutable std::mutex capturedMutex_;
  std::optional<FinderPosition> captured_;  // the position currentSyncAnchor last answered
  FinderEnumerationTasks tasks_;            // last: the work ends before the fields above go
};

}  // namespace vantrel

namespace vantrel::json {

template <>
struct JsonCoding<AccountEnumerator::Continuation> {
  static AccountEnumerator::Continuation decode(const Json& value, const Path& path);
  static OrderedJson encode(const AccountEnumerator::Continuation& continuation);
};

}  // namespace vantrel::json
