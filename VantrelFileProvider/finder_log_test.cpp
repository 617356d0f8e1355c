// The extension's log lines: exact texts, levels and the privacy of their
// arguments, as the journal receives them.
#include "VantrelFileProvider/finder_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/capture.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using log::Argument;
using log::Level;

// One error serves every line that takes one. Its text must match kDescription exactly, since the
// tests compare the logged argument with that string.
const std::exception_ptr kError =
    std::make_exception_ptr(SyncError::invalidResponse("Vantrel returned an invalid share URL."));
const std::string kDescription = "Vantrel returned an invalid share URL.";

// One expected log entry and the call that should produce it. The call is stored as a function, so
// that building the table writes nothing and each line is written only once a capture is
// listening.
struct Line {
  const char* what;
  std::function<void()> write;
  Level level;
  std::string format;
  std::vector<Argument> arguments;
  std::string message;  // as written, private data hidden
};

// Format and message are both compared because they differ when a line has arguments: the format
// keeps its placeholders, while the message shows public values and puts "<private>" for private
// ones. The flag beside each argument is true for private, so {"7", false} is a public 7. Metadata
// versions arrive as text, even the negative one.
TEST(FinderLog, WritesEachLineWithItsLevelAndPrivacy) {
  const std::vector<Line> lines = {
      {"mapping", [] { finder_log::operationFailed(kError); }, Level::error, "Finder operation failed: %{private}s",
       {{kDescription, true}}, "Finder operation failed: <private>"},
      {"signal", [] { finder_log::signalFailed(kError); }, Level::debug, "Finder signal failed: %{private}s",
       {{kDescription, true}}, "Finder signal failed: <private>"},
      {"refresh", [] { finder_log::membershipRefreshFailed(kError); }, Level::debug,
       "Membership refresh failed: %{private}s", {{kDescription, true}}, "Membership refresh failed: <private>"},
      {"entitlement", [] { finder_log::pushEntitlementMissing(); }, Level::error,
       "Finder push requires the signed macOS APNs entitlement", {},
       "Finder push requires the signed macOS APNs entitlement"},
      {"working set", [] { finder_log::workingSetEnumerationStarted(); }, Level::info,
       "Finder working-set enumeration started", {}, "Finder working-set enumeration started"},
      {"accepted", [] { finder_log::pushRegistrationAccepted(); }, Level::info, "Finder push registration accepted",
       {}, "Finder push registration accepted"},
      {"registration", [] { finder_log::pushRegistrationFailed(kError); }, Level::error,
       "Finder push registration failed: %{private}s", {{kDescription, true}},
       "Finder push registration failed: <private>"},
      {"removal", [] { finder_log::pushTokenRemovalFailed(kError); }, Level::error,
       "Finder push token removal failed: %{private}s", {{kDescription, true}},
       "Finder push token removal failed: <private>"},
      {"push", [] { finder_log::workingSetPushReceived(); }, Level::info, "Finder working-set push received", {},
       "Finder working-set push received"},
      {"notification", [] { finder_log::shareNotificationFailed(); }, Level::error,
       "Share link copied but macOS could not deliver its notification.", {},
       "Share link copied but macOS could not deliver its notification."},
      {"to trash", [] { finder_log::modifyToTrash("2c1b2c3d-4e5f", 7); }, Level::info,
       "modifyItem to Trash: %{public}s at metadata %ld", {{"2c1b2c3d-4e5f", false}, {"7", false}},
       "modifyItem to Trash: 2c1b2c3d-4e5f at metadata 7"},
      {"trashed", [] { finder_log::trashAcknowledged("2c1b2c3d-4e5f", 8); }, Level::info,
       "Trash acknowledged: %{public}s at metadata %ld", {{"2c1b2c3d-4e5f", false}, {"8", false}},
       "Trash acknowledged: 2c1b2c3d-4e5f at metadata 8"},
      {"delete", [] { finder_log::deleteItem("2c1b2c3d-4e5f", -1); }, Level::info,
       "deleteItem: %{public}s at metadata %ld", {{"2c1b2c3d-4e5f", false}, {"-1", false}},
       "deleteItem: 2c1b2c3d-4e5f at metadata -1"},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.what);
    // A new capture for each row, made before the call, so that the entries hold this row's output
    // alone and a count of one proves that nothing extra was written.
    log::LogCapture capture;
    line.write();
    const auto entries = capture.entries();
    // Must be an assertion that stops the test: with no entry, entries[0] below would read past
    // the end.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, "com.vantrel.sync");
    EXPECT_EQ(entries[0].category, "finder");
    EXPECT_EQ(entries[0].level, line.level);
    EXPECT_EQ(entries[0].format, line.format);
    // The argument still holds the full description here; only the message hides it. A line that
    // lost its private marking would fail both checks.
    EXPECT_EQ(entries[0].arguments, line.arguments);
    EXPECT_EQ(entries[0].message, line.message);
  }
}

// The text comes back unchanged, without a prefix or an error code. A null exception pointer is
// allowed and gives an empty string.
TEST(FinderLog, ErrorDescriptionIsTheErrorsOwnText) {
  EXPECT_EQ(errorDescription(kError), kDescription);
  EXPECT_EQ(errorDescription(std::make_exception_ptr(SyncError::signInRequired())), "Sign in to Vantrel.");
  EXPECT_EQ(errorDescription(nullptr), "");
}

}  // namespace
}  // namespace vantrel
