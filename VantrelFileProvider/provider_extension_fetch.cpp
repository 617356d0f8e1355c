// Fetching contents: the item's current record from the service, its
// content version (the one the system asked for, or fails), downloaded and
// verified by the engine into a fresh file of the domain's temporary
// directory. Progress counts bytes: the total becomes the expected size with
// the first report, and the completed count stays below it (and never goes
// back) until the frame completes the request.
//
// The downloaded file belongs to the system only once the request succeeds:
// a request that fails after the download landed in the temporary directory
// (the binding checked after the transfer, a late cancellation) removes it.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_error.h"
#include "VantrelFileProvider/finder_item.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/error.h"

namespace vantrel {

namespace {

struct Fetched {
  std::filesystem::path contents;
  std::shared_ptr<const fp::Item> item;
};

void updateDownloadProgress(fp::Progress& progress, std::int64_t received, std::int64_t expected) {
  if (expected != progress.totalUnitCount()) progress.setTotalUnitCount(expected);
  const std::int64_t completed = std::min(received, expected - 1);
  if (completed > progress.completedUnitCount()) progress.setCompletedUnitCount(completed);
}

// Where a request's download lands; set before the transfer starts.
using Destination = std::shared_ptr<std::optional<std::filesystem::path>>;

Fetched fetchItemContents(const ExtensionContext& context, const fp::ItemIdentifier& identifier,
                          const std::optional<fp::ItemVersion>& version, fp::Progress& progress,
                          const Destination& landed, std::stop_token stop) {
  const Components::Schemas::Item record = context.sync().item(context.itemID(identifier), true, stop);
  if (!record.contentVersionId) throw fp::Error(fp::Error::noSuchItem);
  const std::string& current = *record.contentVersionId;
  if (version && version->contentVersion != Bytes(current.begin(), current.end())) {
    throw fp::Error(fp::Error::versionNoLongerAvailable);
  }
  const auto destination = context.owner().manager().temporaryDirectory(stop) / Uuid::random().wire();
  *landed = destination;
  context.sync().materialize(
      record, current, destination,
      [&progress](std::int64_t received, std::int64_t expected) { updateDownloadProgress(progress, received, expected); },
      std::move(stop));
  return {destination, context.item(record)};
}

}  // namespace

std::shared_ptr<fp::Progress> ProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                               const std::optional<fp::ItemVersion>& version,
                                                               const fp::Request&, FetchCompletion completion) {
  const Destination landed = std::make_shared<std::optional<std::filesystem::path>>();
  return startRequest<Fetched>(
      identifier, false, kRequestUnits,
      [identifier, version, landed](const ExtensionContext& context, fp::Progress& progress, std::stop_token stop) {
        return fetchItemContents(context, identifier, version, progress, landed, std::move(stop));
      },
      [completion = std::move(completion), landed](std::optional<Fetched> fetched, std::exception_ptr error) {
        if (fetched) return completion(std::move(fetched->contents), std::move(fetched->item), nullptr);
        if (*landed) {
          std::error_code ignored;  // none there when the transfer itself failed
          std::filesystem::remove(**landed, ignored);
        }
        completion(std::nullopt, nullptr, finderError(error));
      });
}

}  // namespace vantrel
