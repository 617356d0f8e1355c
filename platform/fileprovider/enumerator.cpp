/*
 * Holds the answers of an enumerator that tracks no changes: both run on the calling thread,
 * before the call returns, and keep nothing afterwards.
 */
#include "platform/fileprovider/enumerator.h"

#include <exception>
#include <utility>

#include "platform/base/error.h"

namespace vantrel::fp {

void Enumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor) {
  observer->finishEnumeratingWithError(
      std::make_exception_ptr(CocoaError(CocoaError::featureUnsupported)));
}

void Enumerator::currentSyncAnchor(AnchorCompletion completion) { completion(std::nullopt); }

}  // namespace vantrel::fp
