// Enumerator: lists one container of a domain (a folder, the working set, the
// trash, or the materialized items) and reports its changes.
//
// The system gets an enumerator for a container, asks it for the current sync
// anchor, lists the container page by page from an initial page, and later
// asks for the changes since the anchor it reached, for as long as it keeps
// the enumerator. When it stops using it, it calls invalidate() and then
// releases it.
//
// Every call returns at once; the answer comes later (or before the call
// returns) through the observer or the completion, exactly once per call,
// from any thread. Several calls may run at once. Implementations are
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/fileprovider/change_observer.h"
#include "platform/fileprovider/enumeration_observer.h"
#include "platform/fileprovider/page.h"

namespace vantrel::fp {

class Enumerator {
 public:
  using AnchorCompletion = std::function<void(std::optional<SyncAnchor>)>;

  virtual ~Enumerator() = default;

  // Stops the enumerator's running work and refuses new work: later calls
  // answer at once (a listing or batch with the Cocoa error userCancelled,
  // the anchor with none). Does not wait for running work to end; releasing
  // the enumerator does.
  virtual void invalidate() = 0;

  // Reports one page of the listing, starting at `page`: an initial page or
  // a marker this enumerator issued. The enumerator keeps `observer` until
  // its finish call.
  virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;

  // Reports one batch of the changes since `anchor`, an anchor this
  // enumerator issued. An enumerator without change tracking (the default)
  // finishes with the Cocoa error featureUnsupported.
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor);

  // Calls `completion` once with the anchor of the container's current
  // state, or none when there is none to give (no change tracking, the
  // default, or a failure).
  virtual void currentSyncAnchor(AnchorCompletion completion);

 protected:
  Enumerator() = default;
};

}  // namespace vantrel::fp
