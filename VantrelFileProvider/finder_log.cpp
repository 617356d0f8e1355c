/*
 * Turns events of the extension into lines of one shared logger. Calls about a failure pass
 * through withDescription, which first reduces the exception to its text; calls about an item pass
 * through withItem, which first turns the version into text; the others hand a fixed text straight
 * to the logger. The only shared state is the logger itself, made by whichever call comes first,
 * so no setup call is needed.
 */
#include "VantrelFileProvider/finder_log.h"

#include <string>

#include "platform/base/error.h"

namespace vantrel {

namespace {

// Writes `format` with the description of `error` as its one private argument.
void withDescription(log::Level level, std::string_view format, const std::exception_ptr& error) noexcept {
  // A null error gives an empty description, and the line is still written with it.
  const std::string description = errorDescription(error);
  finderLogger().log(level, format, {description});
}

// Writes `format` with an item id and a metadata version, both public.
void withItem(std::string_view format, std::string_view itemID, std::int64_t metadataVersion) noexcept {
  // Making the version's text may allocate and so throw, which must not leave a noexcept function:
  // that would end the process.
  try {
    const std::string version = std::to_string(metadataVersion);
    finderLogger().info(format, {itemID, version});
  } catch (...) {
    // No memory for the version's text: the line is lost.
  }
}

}  // namespace

// The language runs a local static's initializer once, even when several threads arrive together;
// later calls only read the pointer.
const log::Logger& finderLogger() {
  // Never destroyed: request threads of a host may still log while the
  // process exits.
  static const log::Logger* const logger = new log::Logger("com.vantrel.sync", "finder");
  return *logger;
}

std::string errorDescription(const std::exception_ptr& error) noexcept {
  try {
    return describeError(error).description;
  } catch (...) {
    // An empty string needs no allocation, so this return cannot fail in turn.
    return {};
  }
}

namespace finder_log {

void operationFailed(const std::exception_ptr& error) noexcept {
  withDescription(log::Level::error, "Finder operation failed: %{private}s", error);
}

void signalFailed(const std::exception_ptr& error) noexcept {
  withDescription(log::Level::debug, "Finder signal failed: %{private}s", error);
}

void membershipRefreshFailed(const std::exception_ptr& error) noexcept {
  withDescription(log::Level::debug, "Membership refresh failed: %{private}s", error);
}

void pushEntitlementMissing() noexcept {
  finderLogger().error("Finder push requires the signed macOS APNs entitlement");
}

void workingSetEnumerationStarted() noexcept { finderLogger().info("Finder working-set enumeration started"); }

void pushRegistrationAccepted() noexcept { finderLogger().info("Finder push registration accepted"); }

void pushRegistrationFailed(const std::exception_ptr& error) noexcept {
  withDescription(log::Level::error, "Finder push registration failed: %{private}s", error);
}

void pushTokenRemovalFailed(const std::exception_ptr& error) noexcept {
  withDescription(log::Level::error, "Finder push token removal failed: %{private}s", error);
}

void workingSetPushReceived() noexcept { finderLogger().info("Finder working-set push received"); }

void shareNotificationFailed() noexcept {
  finderLogger().error("Share link copied but macOS could not deliver its notification.");
}

void modifyToTrash(std::string_view itemID, std::int64_t metadataVersion) noexcept {
  withItem("modifyItem to Trash: %{public}s at metadata %ld", itemID, metadataVersion);
}

void trashAcknowledged(std::string_view itemID, std::int64_t metadataVersion) noexcept {
  withItem("Trash acknowledged: %{public}s at metadata %ld", itemID, metadataVersion);
}

// The version is written as it comes, without a range check: -1 appears as "-1".
void deleteItem(std::string_view itemID, std::int64_t metadataVersion) noexcept {
  withItem("deleteItem: %{public}s at metadata %ld", itemID, metadataVersion);
}

}  // namespace finder_log
}  // namespace vantrel
