// FinderProjection: the plan that brings one account-level container (root,
// working set or trash) from an old FinderPosition to the current one, and
// the batches that carry it out.
//
// The plan is an ordered list of steps built from the two positions alone:
// workspace folders that appeared, changed or vanished; each workspace's
// journal between its two anchors; full listings where there is no usable
// old anchor; and removal of everything a vanished workspace showed. The
// steps are a deterministic function of the constructor's four inputs,
// ordered only by the positions' entry arrays (never by dictionary order), so
// the account enumerator keeps no plan: between batches it stores the tokens
// of both positions and the Cursor, and for every batch it reads the
// positions back and builds the projection again. A cursor is meaningful only
// against the plan built from the same inputs.
//
// A workspace listed more than once in a position's entries counts once, at
// its first place.
//
// An immutable value; batch() may run on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_items.h"
#include "sync/index/finder_position.h"
#include "sync/index/finder_update.h"
#include "sync/index/index.h"
#include "sync/index/index_anchor.h"
#include "sync/index/index_scope.h"

namespace vantrel {

class FinderProjection final {
 public:
  // Progress through the steps. A cursor returned by batch() has at most one
  // optional field set, the one of the step it points at.
  //
  // JSON form (the continuation record's "cursor"): "step" (integer, always
  // written), "page" (PagePosition), "lastID" (string) and "journal" (Anchor),
  // each optional one written only when present. Reading requires "step",
  // takes a missing or null optional member as absent and ignores unknown keys.
  struct Cursor {
    std::int64_t step = 0;               // the step to run next; the step count once all have run
    std::optional<PagePosition> page{};  // inside a listing: where its next page starts
    std::optional<std::string> lastID{};  // inside a removal listing: the last id reported
    std::optional<Anchor> journal{};     // inside a journal: the anchor reached so far

    friend bool operator==(const Cursor&, const Cursor&) = default;
  };

  // What one batch returns.
  struct Batch {
    std::vector<FinderUpdate> updates;  // at most the batch's limit
    std::optional<Cursor> next;         // absent once every step has run
  };

  // Opens the index of a workspace, given its catalog entry; throws when it
  // cannot be opened.
  using IndexOpener = std::function<std::shared_ptr<Index>(const Components::Schemas::CatalogEntry&)>;

  // Plans the move from `from` (absent when there is no usable earlier
  // position) to `to`. `adopted` is the account's legacyWorkspaceID, the
  // workspace adopted from a legacy single-workspace location;
  // `legacyAnchor` is an anchor of that workspace's own index that the system
  // handed in from before the adoption (passed with no `from`).
  //
  // Throws SyncError::expiredAnchor, planning nothing, when the two cannot be
  // joined: `from` of another session or container; a `legacyAnchor` with the
  // root container, without `adopted`, or for a workspace absent from `to`'s
  // contents; outside the root container, a workspace whose catalog entry
  // generation changed. The caller then enumerates the container afresh.
  FinderProjection(const std::optional<FinderPosition>& from, const FinderPosition& to,
                   const std::optional<std::string>& adopted, const std::optional<Anchor>& legacyAnchor);

  // The scope of every index read: trash for the trash container, else the
  // working set.
  const Scope& scope() const noexcept { return scope_; }

  // Runs the steps from `from` and returns at most `limit` updates with the
  // cursor at which the next batch continues. Each read is bounded by the
  // updates still allowed, so a listing, journal or removal listing of any
  // size is cut into batches that resume exactly where the previous one
  // stopped; a batch that stops inside a step returns right after that
  // step's read, possibly with fewer than `limit` updates. A workspace's
  // index is opened through `index` only when a step that reads it runs.
  // Batches from Cursor{} over unchanged inputs, each fed the previous
  // `next`, report every update exactly once and end with `next` absent.
  //
  // Throws SyncError::invalidPage for a `limit` below 1, a cursor step outside
  // 0...step count, or a cursor page (inside a listing) of another scope or
  // anchor; CancellationError when `stop` is requested, checked before every
  // step; the errors of `index` and of the index reads unchanged (for example
  // SyncError::expiredAnchor once a workspace's index was reinstalled). Every
  // error drops the batch's updates; the caller's cursor stays valid.
  Batch batch(const Cursor& from, std::int64_t limit, const IndexOpener& index, std::stop_token stop) const;

 private:
  struct Single {
    FinderUpdate update;
  };
  // Every item of the scope in the workspace's index at `anchor`.
  struct Listing {
    Components::Schemas::CatalogEntry entry;
    Anchor anchor;
  };
  // The workspace's changes of the scope after `start` up to `end`: removals,
  // then (unless `removalsOnly`) changed items.
  struct Journal {
    Components::Schemas::CatalogEntry entry;
    Anchor start;
    Anchor end;
    bool removalsOnly;
  };
  // A removal for every item id the scope held in the workspace at `anchor`.
  struct Removals {
    Components::Schemas::CatalogEntry entry;
    Anchor anchor;
  };
  using Step = std::variant<Single, Listing, Journal, Removals>;

  // The steps of one workspace of `to`; see the constructor.
  void planWorkspace(const std::optional<FinderPosition>& from, const FinderPosition& to,
                     const Components::Schemas::CatalogEntry& entry, const std::optional<std::string>& adopted,
                     const std::optional<Anchor>& legacyAnchor);
  // The steps of the workspaces of `from` that `to` no longer shows.
  void planVanished(const FinderPosition& from, const FinderPosition& to);

  // Each runs one step with `remaining` (>= 1) updates still allowed,
  // appending to `updates`; returns whether the step completed, having
  // cleared its cursor field, or stopped part-way with its field advanced.
  bool run(const Single& step, Cursor& cursor, std::int64_t remaining, const IndexOpener& index,
           std::vector<FinderUpdate>& updates) const;
  bool run(const Listing& step, Cursor& cursor, std::int64_t remaining, const IndexOpener& index,
           std::vector<FinderUpdate>& updates) const;
  bool run(const Journal& step, Cursor& cursor, std::int64_t remaining, const IndexOpener& index,
           std::vector<FinderUpdate>& updates) const;
  bool run(const Removals& step, Cursor& cursor, std::int64_t remaining, const IndexOpener& index,
           std::vector<FinderUpdate>& updates) const;

  std::vector<Step> steps_;  // run in order
  Scope scope_;              // trash for the trash container, else workingSet
  bool isRoot_;              // the container is the root container
  bool isTrash_;             // the container is the trash
};

}  // namespace vantrel

namespace vantrel::json {

template <>
struct JsonCoding<FinderProjection::Cursor> {
  static FinderProjection::Cursor decode(const Json& value, const Path& path);
  static OrderedJson encode(const FinderProjection::Cursor& cursor);
};

}  // namespace vantrel::json
