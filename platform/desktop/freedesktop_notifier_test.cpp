/*
 * Runs the notifier against a notification server on a private bus and compares the recorded calls
 * as GVariant text. That text shows each argument in order, so a swapped title and body or a
 * changed default would be caught. The failure cases differ in where the post breaks down: in the
 * server, in finding its name, in reaching the bus, or in the text itself.
 */
#include "platform/desktop/freedesktop_notifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/private_bus_test_support.h"

namespace vantrel::desktop {
namespace {

using namespace std::chrono_literals;

// Declares Notify with the signature the notifier sends, (susssasa{sv}i), and the reply it
// expects, (u).
constexpr const char* kNotificationsIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification server on the test's own bus that records each Notify call
// (as GVariant text) and answers with id 7, or with an error when told to.
class NotificationServer {
 public:
  NotificationServer(const PrivateBus& bus, bool fails)
      : service_(bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsIntrospection,
                 [this, fails](const std::string& method, GVariant* parameters) -> GVariant* {
                   // The handler and calls() share the list, so both take the lock.
                   const std::lock_guard lock(mutex_);
                   gchar* text = g_variant_print(parameters, FALSE);
                   calls_.push_back(method + text);
                   g_free(text);
                   return fails ? nullptr : g_variant_new("(u)", 7u);
                 }) {}

  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  // Goes first on destruction, while the mutex and list its handler uses still exist.
  FakeBusService service_;
};

class FreedesktopNotifierTest : public ::testing::Test {
 protected:
  FreedesktopNotifier notifierOn(const std::string& address) {
    return FreedesktopNotifier({.appName = "Vantrel", .busAddress = address, .timeout = 10s});
  }

  PrivateBus bus;
};

TEST_F(FreedesktopNotifierTest, APostReachesTheServerWithTheAppNameSummaryAndBody) {
  const NotificationServer server(bus, false);
  FreedesktopNotifier notifier = notifierOn(bus.address());
  EXPECT_EQ(notifier.authorization(), NotificationAuthorization::authorized);
  EXPECT_TRUE(notifier.requestAuthorization({}));

  notifier.post({.title = "Copied link to clipboard", .body = ""}, {});
  // Non-ASCII letters, a line break and markup must all arrive unchanged.
  notifier.post({.title = "Été", .body = "Two\nlines & <b>markup</b>"}, {});
  // The printed form escapes the line break, so the expected text has a backslash and "n" where
  // the body had a real line feed.
  EXPECT_EQ(server.calls(), (std::vector<std::string>{
                                "Notify('Vantrel', 0, '', 'Copied link to clipboard', '', [], {}, -1)",
                                "Notify('Vantrel', 0, '', 'Été', 'Two\\nlines & <b>markup</b>', [], {}, -1)",
                            }));
}

TEST_F(FreedesktopNotifierTest, APostNoServerTookIsAnError) {
  const NotificationServer failing(bus, true);
  // A working bus without a server, so that a missing service is told apart from a missing bus.
  const PrivateBus emptyBus;
  const struct {
    const char* what;
    std::string address;
  } rows[] = {
      {"a server answering with an error", bus.address()},
      {"no notification server on the bus", emptyBus.address()},
      {"no bus at the address", "unix:path=/nonexistent/vantrel-bus"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      notifierOn(row.address).post({.title = "Copied link to clipboard", .body = ""}, {});
      ADD_FAILURE() << "no error";
    } catch (const DesktopError& error) {
      EXPECT_EQ(error.code(), DesktopError::notificationNotDelivered);
      EXPECT_EQ(error.domain(), kDesktopErrorDomain);
      // The bus's own error must travel along as the cause.
      EXPECT_NE(error.underlying(), nullptr);
    }
  }
  // 0xff never occurs in UTF-8, so this post fails before a connection is made.
  EXPECT_THROW(notifierOn(bus.address()).post({.title = "bad \xff", .body = ""}, {}), DesktopError);
  // Only the first row reached this server; the other rows used other addresses and the malformed
  // title was never sent.
  EXPECT_EQ(failing.calls().size(), 1u);
}

TEST_F(FreedesktopNotifierTest, AStoppedPostSendsNothing) {
  const NotificationServer server(bus, false);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(notifierOn(bus.address()).post({.title = "t", .body = ""}, stop.get_token()), CancellationError);
  // The stop was requested before the post, so the call ends on entry and the server sees nothing.
  EXPECT_TRUE(server.calls().empty());
}

}  // namespace
}  // namespace vantrel::desktop
