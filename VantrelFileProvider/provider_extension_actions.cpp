// The custom actions: copying an item's public share link to the clipboard
// (with a "Copied link to clipboard" notification) and opening the item's
// page on the website.
//
// The action has its own frame: a progress of one unit, the request on its
// own thread, and cancelling the progress stopping it. Its errors do not go
// through finderError: each is one error of the domain "com.vantrel.share",
// code 1, whose only user info is the message shown to the user. The
// selection is checked before the domain's start-up is looked at, the role
// before the service is asked; the context is a reading one. A failure
// leaves the progress at 0 and signals, refreshes and logs nothing; the only
// log line is the one of a notification that could not be delivered.
#include <string_view>
#include <utility>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_log.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/base/error.h"
#include "platform/base/url_error.h"
#include "platform/desktop/desktop_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

constexpr std::string_view kCopyShareLink = "com.vantrel.copy-share-link";
constexpr std::string_view kViewOnWeb = "com.vantrel.view-on-web";
constexpr std::string_view kShareErrorDomain = "com.vantrel.share";
constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescriptionKey";

// The one item an action applies to: exactly one, and not a container.
const fp::ItemIdentifier& selectedItem(const std::vector<fp::ItemIdentifier>& items) {
  const bool one = items.size() == 1 && items[0] != fp::ItemIdentifier::rootContainer() &&
                   items[0] != fp::ItemIdentifier::trashContainer() &&
                   items[0] != fp::ItemIdentifier::workingSet();
  if (!one) throw SyncError::invalidResponse("Select one synced Vantrel file or folder.");
  return items[0];
}

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

// Posts "Copied link to clipboard" when the user allows notifications. The
// link is copied already: a notification that cannot be delivered leaves one
// log line and nothing else.
void notifyLinkCopied(desktop::UserNotifier& notifier, const std::stop_token& stop) {
  try {
    switch (notifier.authorization()) {
      case desktop::NotificationAuthorization::denied:
        return;
      case desktop::NotificationAuthorization::notDetermined:
        if (!notifier.requestAuthorization(stop)) return;
        break;
      case desktop::NotificationAuthorization::authorized:
        break;
    }
    notifier.post(desktop::Notification{.title = "Copied link to clipboard", .body = {}}, stop);
  } catch (...) {
    finder_log::shareNotificationFailed();
  }
}

void copyShareLink(const ExtensionEnvironment& environment, const ExtensionContext& context,
                   const std::string& itemID, const std::stop_token& stop) {
  if (context.sync().mount().workspace.role != Components::Schemas::Workspace::rolePayload::editor) {
    throw SyncError::api(403, SyncError::ServiceCode::forbidden, "You do not have permission to share this item.");
  }
  const Url link = context.sync().publicShareURL(itemID, stop);
  throwIfStopped(stop);
  context.requireActive();
  try {
    environment.clipboard->setText(link.text(), stop);
  } catch (const desktop::DesktopError&) {
    throw SyncError::invalidResponse("Could not write the share link to the clipboard.");
  }
  notifyLinkCopied(*environment.notifier, stop);
}

void viewOnWeb(const ExtensionEnvironment& environment, const ExtensionContext& context, const std::string& itemID,
               const std::stop_token& stop) {
  throwIfStopped(stop);
  context.requireActive();
  const Url page = context.sync().webItemURL(itemID, environment.webOrigin());
  try {
    environment.urlOpener->open(page, stop);
  } catch (const desktop::DesktopError&) {
    throw SyncError::invalidResponse("Could not open the Vantrel website.");
  }
}

// The message the user sees for an action's `failure`.
std::string actionMessage(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SyncError& error) {
    if (error.kind() == SyncError::Case::api && error.status() == 404) {
      return "This item is unavailable or has not finished syncing.";
    }
    if (error.kind() == SyncError::Case::api && error.status() == 403) {
      return "You do not have permission to share this item.";
    }
  } catch (const URLError&) {
    return "Vantrel is offline. Reconnect and copy the link again.";
  } catch (...) {
  }
  return describeError(failure).description;
}

// The error the system receives for an action's `failure`.
std::exception_ptr actionError(const std::exception_ptr& failure) {
  const std::string message = actionMessage(failure);
  return std::make_exception_ptr(
      Error(std::string(kShareErrorDomain), 1, message, {{std::string(kLocalizedDescriptionKey), message}}));
}

}  // namespace

void ProviderExtension::runAction(const std::string& actionIdentifier, const std::vector<fp::ItemIdentifier>& items,
                                  std::stop_token stop) const {
  const fp::ItemIdentifier& identifier = selectedItem(items);
  if (!context_) std::rethrow_exception(startError_);
  const std::shared_ptr<ExtensionContext> context = context_->context(identifier, false);
  context->requireActive();
  const std::string itemID = context->itemID(identifier);
  if (actionIdentifier == kCopyShareLink) return copyShareLink(environment_, *context, itemID, stop);
  if (actionIdentifier == kViewOnWeb) return viewOnWeb(environment_, *context, itemID, stop);
  throw SyncError::invalidResponse("Unknown Vantrel action.");
}

std::shared_ptr<fp::Progress> ProviderExtension::performAction(const std::string& actionIdentifier,
                                                               std::vector<fp::ItemIdentifier> items,
                                                               ActionCompletion completion) {
  auto progress = std::make_shared<fp::Progress>(kRequestUnits);
  auto request = [this, actionIdentifier, items = std::move(items), progress, completion](std::stop_token stop) {
    try {
      runAction(actionIdentifier, items, std::move(stop));
    } catch (...) {
      return completion(actionError(std::current_exception()));
    }
    progress->setCompletedUnitCount(progress->totalUnitCount());
    completion(nullptr);
  };
  std::optional<std::stop_source> task;
  try {
    task = requests_.spawn(request);
  } catch (const std::system_error&) {
    completion(actionError(std::current_exception()));
    return progress;
  }
  if (!task) {
    completion(actionError(std::make_exception_ptr(CancellationError())));  // the extension is going away
    return progress;
  }
  progress->setCancellationHandler([stop = *task]() mutable { stop.request_stop(); });
  return progress;
}

}  // namespace vantrel
