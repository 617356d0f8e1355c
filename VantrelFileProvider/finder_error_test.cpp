// What the system receives for each error the extension meets, and which of
// them leave a line in the log.
#include "VantrelFileProvider/finder_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/url_error.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/error.h"
#include "platform/log/capture.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using Code = SyncError::ServiceCode;

// Both codes are written out as numbers, so the test pins what the system receives and would
// notice a change to the named constants.
constexpr std::int64_t kUserCancelled = 3072;
constexpr std::int64_t kWrapped = 4101;

// Each of these errors carries a message from the service. The tests below check that it leaves
// only as part of a wrapped error and as a private log argument.
std::exception_ptr api(int status, std::optional<Code> code) {
  return std::make_exception_ptr(SyncError::api(status, code, "Sync failed (from the service)."));
}

template <class E>
std::exception_ptr thrown(E error) {
  // The exception is stored under its static type E, and the handlers in map choose by type. Pass
  // the concrete error, not a reference to a base class, or the derived part is cut off.
  return std::make_exception_ptr(std::move(error));
}

// The three kinds of error that may leave finderError. The outcome decides which domain, code,
// underlying error and log lines the test expects.
enum class Outcome { fileProvider, userCancelled, wrapped };

struct Row {
  const char* what;
  std::exception_ptr input;
  Outcome outcome;
  // Read for the fileProvider outcome alone. Rows of the other two leave it at 0, since their
  // codes are fixed by the constants above.
  std::int64_t code = 0;  // the File Provider code
};

// One row for each rule or refusal code, in pairs where the order of rules matters. For example,
// not_found gives notAuthenticated with status 403 but noSuchItem with 404, and forbidden with
// status 409 is wrapped because the status, not the code, leads to notAuthenticated. A new service
// code or sync error case needs a row here.
std::vector<Row> rows() {
  return {
      {"403 with not_found", api(403, Code::not_found), Outcome::fileProvider, fp::Error::notAuthenticated},
      {"403 forbidden (a revoked workspace)", api(403, Code::forbidden), Outcome::fileProvider,
       fp::Error::notAuthenticated},
      {"403 without a code", api(403, std::nullopt), Outcome::fileProvider, fp::Error::notAuthenticated},
      {"404 not_found", api(404, Code::not_found), Outcome::fileProvider, fp::Error::noSuchItem},
      {"400 invalid_request", api(400, Code::invalid_request), Outcome::fileProvider, fp::Error::cannotSynchronize},
      {"409 stale_base", api(409, Code::stale_base), Outcome::fileProvider, fp::Error::cannotSynchronize},
      {"409 idempotency_mismatch", api(409, Code::idempotency_mismatch), Outcome::fileProvider,
       fp::Error::cannotSynchronize},
      {"409 invalid_move (a cross-workspace move)", api(409, Code::invalid_move), Outcome::fileProvider,
       fp::Error::cannotSynchronize},
      {"409 name_collision", api(409, Code::name_collision), Outcome::fileProvider, fp::Error::filenameCollision},
      {"409 folder_not_empty", api(409, Code::folder_not_empty), Outcome::fileProvider,
       fp::Error::directoryNotEmpty},
      {"503 temporary_failure", api(503, Code::temporary_failure), Outcome::fileProvider,
       fp::Error::serverUnreachable},
      {"409 forbidden", api(409, Code::forbidden), Outcome::wrapped},
      {"401 invalid_token", api(401, Code::invalid_token), Outcome::wrapped},
      {"409 upload_incomplete", api(409, Code::upload_incomplete), Outcome::wrapped},
      {"422 integrity_error", api(422, Code::integrity_error), Outcome::wrapped},
      {"410 cursor_expired", api(410, Code::cursor_expired), Outcome::wrapped},
      {"410 page_expired", api(410, Code::page_expired), Outcome::wrapped},
      {"410 upload_expired", api(410, Code::upload_expired), Outcome::wrapped},
      {"500 without a code", api(500, std::nullopt), Outcome::wrapped},
      {"signInRequired", thrown(SyncError::signInRequired()), Outcome::fileProvider, fp::Error::notAuthenticated},
      {"expiredAnchor", thrown(SyncError::expiredAnchor()), Outcome::fileProvider, fp::Error::syncAnchorExpired},
      {"invalidPage", thrown(SyncError::invalidPage()), Outcome::fileProvider, fp::Error::syncAnchorExpired},
      {"signedURLExpired", thrown(SyncError::signedURLExpired()), Outcome::fileProvider,
       fp::Error::serverUnreachable},
      {"integrity", thrown(SyncError::integrity()), Outcome::wrapped},
      {"configuration", thrown(SyncError::configuration("Set the Vantrel website origin for this build.")),
       Outcome::wrapped},
      {"invalidResponse", thrown(SyncError::invalidResponse("Vantrel returned an invalid share URL.")),
       Outcome::wrapped},
      {"URL error notConnectedToInternet", thrown(URLError(URLError::notConnectedToInternet)),
       Outcome::fileProvider, fp::Error::serverUnreachable},
      {"URL error timedOut", thrown(URLError(URLError::timedOut)), Outcome::fileProvider,
       fp::Error::serverUnreachable},
      {"URL error cancelled", thrown(URLError(URLError::cancelled)), Outcome::userCancelled},
      {"a task cancellation", thrown(CancellationError()), Outcome::userCancelled},
      {"a JSON decoding error (Cocoa domain)",
       thrown(DecodingError(DecodingError::Kind::keyNotFound, {CodingKey::key("item")}, "No value for key.")),
       Outcome::wrapped},
      {"a POSIX error", thrown(POSIXError(EACCES, "/private/path")), Outcome::wrapped},
      {"a plain exception", thrown(std::runtime_error("boom")), Outcome::wrapped},
  };
}

TEST(FinderError, MapsEveryErrorByTheFirstRuleThatMatches) {
  for (const Row& row : rows()) {
    // Names the row in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(row.what);
    // A fresh capture for each row, made before the call, so the lines counted below belong to
    // this row alone.
    log::LogCapture capture;
    const std::exception_ptr mapped = finderError(row.input);
    const ErrorView view = describeError(mapped);
    // Holds for all three outcomes: nothing in the table comes back with user info, not even the
    // wrapped errors.
    EXPECT_TRUE(view.userInfo.empty());
    const auto lines = capture.entries();
    switch (row.outcome) {
      case Outcome::fileProvider:
        EXPECT_EQ(view.domain, fp::kErrorDomain);
        EXPECT_EQ(view.code, row.code);
        // A mapped error drops its cause, so the service's message cannot reach the system this
        // way.
        EXPECT_EQ(view.underlying, nullptr);
        EXPECT_TRUE(lines.empty());
        break;
      case Outcome::userCancelled:
        EXPECT_EQ(view.domain, kCocoaErrorDomain);
        EXPECT_EQ(view.code, kUserCancelled);
        EXPECT_EQ(view.underlying, nullptr);
        // A cancellation is an expected end of work and leaves no trace in the log.
        EXPECT_TRUE(lines.empty());
        break;
      case Outcome::wrapped: {
        EXPECT_EQ(view.domain, kCocoaErrorDomain);
        EXPECT_EQ(view.code, kWrapped);
        try {
          // Rethrown to get at underlying(). An exception that is not an Error would escape this
          // handler and fail the test.
          std::rethrow_exception(mapped);
        } catch (const Error& wrapper) {
          // Comparing exception pointers checks identity: the underlying error is the same
          // exception object, not a copy with equal contents.
          EXPECT_EQ(wrapper.underlying(), row.input);  // the incoming error itself
        }
        // The log must describe the incoming error, not the general Cocoa message of the wrapper.
        const std::string description = describeError(row.input).description;
        // Asserted, not just expected, because the checks below index the first line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].category, "finder");
        EXPECT_EQ(lines[0].level, log::Level::error);
        EXPECT_EQ(lines[0].format, "Finder operation failed: %{private}s");
        // The flag marks the description as private. It is kept as an argument, while the rendered
        // message checked next shows "<private>" in its place.
        EXPECT_EQ(lines[0].arguments, (std::vector<log::Argument>{{description, true}}));
        EXPECT_EQ(lines[0].message, "Finder operation failed: <private>");
        break;
      }
    }
  }
}

TEST(FinderError, PassesFileProviderAndCocoaErrorsUnchangedWithTheirUserInfo) {
  // Each error carries something that a newly made one would lose: user info, or the item a name
  // collides with. Code 513 is not the user-cancelled code, so it shows that Cocoa errors pass by
  // their domain and not by one particular code.
  const std::vector<std::exception_ptr> raised = {
      thrown(fp::Error(fp::Error::versionNoLongerAvailable, {{"detail", "kept"}})),
      thrown(fp::Error::forCollision(std::make_shared<fp::BasicItem>(fp::BasicItem::Properties{
          .identifier = fp::ItemIdentifier("ws:item"), .parent = fp::ItemIdentifier::rootContainer(),
          .filename = "Notes"}))),
      thrown(CocoaError(513, "You don't have permission.", {{"NSFilePath", "kept"}})),
  };
  for (const std::exception_ptr& error : raised) {
    log::LogCapture capture;
    // Pointer equality proves that the error was handed back as it came, not rebuilt with the same
    // code.
    EXPECT_EQ(finderError(error), error);
    EXPECT_TRUE(capture.entries().empty());
  }
  // Null means no error and must stay null, so callers can pass a result on without checking it
  // first.
  EXPECT_EQ(finderError(nullptr), nullptr);
}

}  // namespace
}  // namespace vantrel
