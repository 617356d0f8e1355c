// Blocking forms of the extension's asynchronous calls, for the host's
// driver: each starts the call, waits for its one answer and returns it or
// throws the error it carried.
//
// Stopping the caller's token cancels the call (a request's Progress is
// cancelled, an enumerator invalidated); the wait still ends only with the
// call's answer, since the extension keeps using what it was given until
// then; the enumeration calls then throw CancellationError.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "host/replica/replica_item.h"
#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/progress.h"

namespace vantrel::host {

// Progress of a request: units completed of a total.
using ProgressReport = std::function<void(std::int64_t completed, std::int64_t total)>;

struct ListedItems {
  std::vector<std::shared_ptr<const fp::Item>> items;
  std::optional<fp::Page> nextPage;
};

struct ChangedItems {
  std::vector<std::shared_ptr<const fp::Item>> updated;
  std::vector<fp::ItemIdentifier> deleted;
  fp::SyncAnchor anchor;
  bool moreComing = false;
};

std::optional<fp::SyncAnchor> currentSyncAnchor(fp::Enumerator& enumerator, std::stop_token stop);
ListedItems listPage(fp::Enumerator& enumerator, const fp::Page& page, std::optional<int> pageSize,
                     std::stop_token stop);
ChangedItems changesSince(fp::Enumerator& enumerator, const fp::SyncAnchor& anchor,
                          std::optional<int> batchSize, std::stop_token stop);

// Runs one request: `start` receives the function to call with the
// request's outcome and returns the request's Progress. Waits for the
// outcome, reporting the progress's counts to `progress` (when given) as
// they change, and returns it; throws nothing itself: the outcome carries
// the error (a cancelled request's is normally Cocoa userCancelled). The
// request's progress is cancelled when `stop` or `invalidated` (the host
// stops using the extension) is requested.
template <class Outcome>
Outcome awaitRequest(const std::function<std::shared_ptr<fp::Progress>(std::function<void(Outcome)>)>& start,
                     const ProgressReport& progress, std::stop_token stop, std::stop_token invalidated);

// The replica's form of an item, and an item of the replica's properties.
ItemProperties propertiesOf(const fp::Item& item);
std::shared_ptr<const fp::Item> itemOf(const ItemProperties& properties);
StoredVersion storedVersion(const fp::ItemVersion& version);
fp::ItemVersion itemVersion(const StoredVersion& version);

}  // namespace vantrel::host

#include "host/extension_calls_inl.h"
