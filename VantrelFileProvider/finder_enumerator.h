// FinderEnumerator: the enumerator of one scope of one workspace: a folder
// (children) in either kind of domain, and the working set and trash of a
// legacy single-workspace domain.
//
// Everything comes from the workspace's index through the engine. What goes
// to the system is self-contained JSON, stored nowhere:
//   sync anchor   an Anchor {"generation", "sequence"}
//   page marker   a PagePosition {"anchor", "scope", "afterID"}
// Both initial pages start the listing at the first item (by item id).
//
// currentSyncAnchor brings the index up to date and answers its anchor,
// which the enumerator keeps (`captured`) so that the first page of the next
// listing is read at it while its generation is current. A page or a batch
// holds at most the observer's suggested size clamped to 1..200 (200 without
// a suggestion). Each call checks the context's binding before and after its
// work; a forbidden reply during the work (the guarded steps) makes the
// domain refresh before the error is reported. Every error reaches the
// system through finderError; a page at an expired anchor is reported as an
// invalid page.
//
// Every call returns at once; its work runs on a thread of the enumerator's
// task set and answers once. After invalidate() running work is cancelled
// and later calls answer at once (userCancelled, or no anchor). Releasing
// the enumerator waits for its work. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/fileprovider/enumerator.h"
#include "sync/index/finder_enumeration_tasks.h"
#include "sync/index/index_anchor.h"
#include "sync/index/index_scope.h"

namespace vantrel {

class ExtensionContext;

// The size of a page or batch for an observer's suggestion: none gives 200,
// anything below 2 gives 1, anything above 200 gives 200.
int enumerationLimit(std::optional<int> suggested) noexcept;

class FinderEnumerator final : public fp::Enumerator {
 public:
  // `context` is a reading context of the scope's workspace.
  FinderEnumerator(std::shared_ptr<ExtensionContext> context, Scope scope);

  const Scope& scope() const noexcept { return scope_; }

  void invalidate() override;
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override;
  void currentSyncAnchor(AnchorCompletion completion) override;

 private:
  // The work of each call, on its task's thread; each answers exactly once.
  void listPage(fp::EnumerationObserver& observer, const fp::Page& page, int limit, std::stop_token stop);
  void listChanges(fp::ChangeObserver& observer, const fp::SyncAnchor& anchor, int limit, std::stop_token stop);
  void answerAnchor(const AnchorCompletion& completion, std::stop_token stop);

  // Runs `step`; a forbidden refusal first asks the domain to refresh.
  template <class Step>
  auto guarded(Step&& step) -> decltype(step());

  std::optional<Anchor> captured() const;

  const std::shared_ptr<ExtensionContext> context_;
  const Scope scope_;
  mutable std::mutex capturedMutex_;
  std::optional<Anchor> captured_;  // the anchor currentSyncAnchor last answered
  FinderEnumerationTasks tasks_;    // last: the work ends before the fields above go
};

}  // namespace vantrel
