/*
 * Drives WorkOSBrowser against a fake sign-in host, first alone and then as part of the whole
 * model. WorkOSBrowserTest plays the window, the desktop and the callback by hand to cover
 * cancelling, a browser that does not start and the code exchange. SignInEndToEndTest instead lets
 * a thread act as the browser and a forked process deliver the callback over the instance socket.
 * Both fixtures must end their background work before the base fixture is torn down.
 */
#include "Vantrel/model/workos_browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "Vantrel/model/companion_test_support.h"
#include "Vantrel/model/instance_server.h"
#include "Vantrel/model/sign_in_request.h"
#include "Vantrel/model/url_router.h"
#include "platform/instance/instance_socket.h"
#include "sync/client/curl_transport.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

// A sign-in window that records whether it was closed.
class FakeWindow final : public SignInWindow {
 public:
  // The flag is a reference to the fixture's member because authenticate destroys the window right
  // after closing it, and the test reads the flag later.
  explicit FakeWindow(bool& closed) : closed_(closed) {}
  void close() override { closed_ = true; }

 private:
  bool& closed_;
};

// The query item `name` of `url`, percent-decoded.
std::string queryValue(const std::string& url, const std::string& name) {
  // The name is searched with its leading "?" or "&", so that "state" cannot match the end of a
  // longer name.
  const std::string marker = name + "=";
  std::size_t at = url.find("?" + marker);
  if (at == std::string::npos) at = url.find("&" + marker);
  if (at == std::string::npos) return {};
  const std::size_t start = at + 1 + marker.size();
  // For the last item find returns npos; the count is then larger than the rest of the text, and
  // substr stops at its end.
  return percentDecode(url.substr(start, url.find('&', start) - start));
}

class WorkOSBrowserTest : public CompanionTest {
 protected:
  // Built on first use and shared by later calls in the same test. The factory resets windowClosed
  // for each window, so the flag describes the latest one.
  WorkOSBrowser& browser() {
    if (!browser_) {
      browser_ = std::make_unique<WorkOSBrowser>(runtime_, desktop, [this](WorkOSBrowser&, const std::string& pageURL) {
        ++windowsShown;
        windowPage = pageURL;
        windowClosed = false;
        return std::make_unique<FakeWindow>(windowClosed);
      }, fake.baseURL(fake::FakeHost::signIn));
    }
    return *browser_;
  }

  // The runtime is joined first because a sign-in still waiting resumes into members of the
  // browser, which must exist until that coroutine has ended.
  void TearDown() override {
    runtime_.join();
    browser_.reset();
    CompanionTest::TearDown();
  }

  // The error `task` ends with.
  std::exception_ptr failureOf(QCoro::Task<Tokens> task) {
    try {
      finish(task);
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the sign-in succeeded";
    return nullptr;
  }

  // Declared before browser_, which keeps a reference to it and is therefore destroyed first.
  Runtime runtime_;
  std::unique_ptr<WorkOSBrowser> browser_;
  int windowsShown = 0;
  std::string windowPage;  // the sign-in page the last window was given
  bool windowClosed = false;
};

// A QCoro task runs at once up to its first real suspension, so the browser has been opened and
// the wait is running when signIn returns. Closing the window only ends the wait; cleanup follows
// when the coroutine resumes in failureOf.
TEST_F(WorkOSBrowserTest, ClosingTheWindowCancelsAndALateCallbackChangesNothing) {
  QCoro::Task<Tokens> signingIn = browser().signIn(settings(), session());
  ASSERT_EQ(desktop->urls.size(), 1u);
  ASSERT_TRUE(browser().signingIn());
  EXPECT_FALSE(browser().windowShouldClose()) << "the window never closes itself";
  EXPECT_FALSE(windowClosed) << "it closes only once the sign-in has ended";
  const std::exception_ptr failure = failureOf(std::move(signingIn));
  EXPECT_EQ(describeError(failure).domain, kWebAuthenticationSessionErrorDomain);
  EXPECT_EQ(describeError(failure).code, 1);
  EXPECT_TRUE(windowClosed);
  // The late callback carries the right scheme and state, so it can only be refused because the
  // wait is over.
  const std::string state = queryValue(desktop->urls[0], "state");
  EXPECT_FALSE(browser().deliverCallback("com.vantrel.app://callback?code=abc&state=" + state));
  EXPECT_EQ(fake::signIn(*fake.state()).requestCount, 0u);
}

// The window is created before the browser is opened, so this path has to close it as well.
TEST_F(WorkOSBrowserTest, ABrowserThatWillNotStartEndsTheSignIn) {
  desktop->opens = false;
  const std::exception_ptr failure = failureOf(browser().signIn(settings(), session()));
  EXPECT_EQ(describeError(failure).description, "Sign in to Vantrel.");
  EXPECT_TRUE(windowClosed);
  EXPECT_FALSE(browser().signingIn());
}

TEST_F(WorkOSBrowserTest, TheCodeIsExchangedWithTheVerifierAndExchangeErrorsPassThrough) {
  // Queued, so that the callback is delivered from the event loop after openURL has returned and
  // the sign-in is suspended.
  desktop->onOpenURL = [this](const std::string& url) {
    // The callback arrives from elsewhere: not while the browser is being opened.
    QMetaObject::invokeMethod(&application(), [this, url] {
      // A foreign scheme is turned away without ending the wait, which the accepted delivery right
      // after it shows.
      EXPECT_FALSE(browser().deliverCallback("com.vantrel.other://callback?code=abc"));
      EXPECT_TRUE(browser().deliverCallback("com.vantrel.app://callback?state=" + queryValue(url, "state") +
                                            "&code=abc&extra=1"));
    }, Qt::QueuedConnection);
  };
  // Scripting a refusal from the token endpoint lets the test see both the request that was sent
  // and the error that comes back through signIn.
  fake::signIn(*fake.state()).script.push_back(fake::SignInReply::invalidGrant());
  const std::exception_ptr failure = failureOf(browser().signIn(settings(), session()));
  EXPECT_EQ(describeError(failure).description, "Sign in to Vantrel.");

  const auto exchanges = fake.requests(fake::FakeHost::signIn, "POST", "/user_management/authenticate");
  ASSERT_EQ(exchanges.size(), 1u);
  const auto body = nlohmann::json::parse(exchanges[0].body);
  EXPECT_EQ(body.at("code"), "abc");
  // The verifier is never exposed, so it is checked through its digest: hashing the one sent in
  // the exchange must give the challenge in the opened URL.
  EXPECT_EQ(signInCodeChallenge(body.at("code_verifier").get<std::string>()),
            queryValue(desktop->urls.at(0), "code_challenge"));
  EXPECT_EQ(windowPage, desktop->urls.at(0)) << "the window offers the page the browser was asked to open";
}

// The whole road: the model signs in interactively, the "browser" approves
// at the fake's page, and a second process hands the callback over the
// application's socket, as the desktop would when it starts the application
// with the callback URL.
class SignInEndToEndTest : public CompanionTest {
 protected:
  // Points XDG_RUNTIME_DIR at a private directory below the test's root, with owner-only access as
  // the XDG specification asks. The previous value is saved before it is overwritten so that
  // TearDown can restore it.
  void SetUp() override {
    CompanionTest::SetUp();
    runtimeDir_ = root_ / "runtime";
    std::filesystem::create_directory(runtimeDir_);
    std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previousRuntime_ = previous;
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    auto state = fake.state();
    fake::signIn(*state).clientId = settings().clientID();
    fake::signIn(*state).browserUser = kUserID;
    fake::signIn(*state).profiles[kUserID].email = "ada@example.test";
  }
  // The browser thread uses this fixture's members, and destroying a std::thread that is still
  // joinable ends the process, so it is joined before anything else. A variable that was not set
  // before is unset again, not left empty.
  void TearDown() override {
    if (browserThread_.joinable()) browserThread_.join();
    if (previousRuntime_) {
      ::setenv("XDG_RUNTIME_DIR", previousRuntime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    CompanionTest::TearDown();
  }

  // The browser: shows the page, posts its form, follows the redirect by
  // starting a second process that forwards the callback.
  void browse(const std::string& url, const std::filesystem::path& socket) {
    const std::size_t pathStart = url.find('/', url.find("//") + 2);
    const std::string origin = url.substr(0, pathStart);
    const http::CurlTransport transport(services.signInSession);
    const http::Reply page =
        transport.send(http::Request{http::Method::GET, url.substr(pathStart), {}}, nullptr, origin, "test", {});
    pageStatus = page.response.status;
    pageBody = page.body ? *page.body : "";
    http::HeaderFields form;
    form.add("Content-Type", "application/x-www-form-urlencoded");
    // The approval posts the page's own query as its form, so the state and the challenge reach
    // the fake host unchanged.
    const std::string query = url.substr(url.find('?') + 1);
    const http::Reply approved = transport.send(http::Request{http::Method::POST, "/user_management/authorize", form},
                                                http::makeBody(query), origin, "test", {});
    // The redirect leads to the application's own scheme, which HTTP cannot follow, so its target
    // is read from the header and handed over as a desktop would.
    const std::string callback = approved.response.headers.get("Location").value_or("");
    const pid_t child = ::fork();
    // The child leaves with _exit on each path, so it never returns into the test or runs the
    // parent's exit handlers. Status 0 means delivered, 1 another delivery result and 2 an
    // exception.
    if (child == 0) {
      try {
        const auto delivery = instance::sendToRunningInstance(socket, instance::OpenURLs{{callback}},
                                                              std::chrono::seconds(30));
        ::_exit(delivery == instance::Delivery::delivered ? 0 : 1);
      } catch (...) {
        ::_exit(2);
      }
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    forwarderStatus = status;
  }

  std::filesystem::path runtimeDir_;
  std::optional<std::string> previousRuntime_;
  std::thread browserThread_;
  // These results are written on the browser thread; the test reads them after joining it.
  int pageStatus = 0;
  std::string pageBody;
  int forwarderStatus = -1;
};

TEST_F(SignInEndToEndTest, ACallbackForwardedByASecondProcessCompletesTheSignIn) {
  await(companion().start());
  ASSERT_EQ(companion().status(), "Sign in to Vantrel.");
  UrlRouter router(companion());
  // Declared after the router that its handler refers to, so it is destroyed first.
  InstanceServer server([&router](const std::vector<std::string>& urls) { router.open(urls); });
  const std::filesystem::path socket = instance::socketPath("com.vantrel.test");
  ASSERT_TRUE(server.listen(socket));
  // browse blocks on HTTP and on the child process, while the GUI thread must keep serving events
  // to receive the forwarded callback. It therefore gets a thread of its own.
  desktop->onOpenURL = [this, socket](const std::string& url) {
    browserThread_ = std::thread([this, url, socket] { browse(url, socket); });
  };

  await(companion().connectAccount(true));
  // Joined before the checks because the sign-in can complete while browse is still waiting for
  // the child to exit.
  browserThread_.join();
  EXPECT_EQ(pageStatus, 200);
  EXPECT_NE(pageBody.find("ada@example.test"), std::string::npos);
  EXPECT_TRUE(WIFEXITED(forwarderStatus) && WEXITSTATUS(forwarderStatus) == 0) << forwarderStatus;
  EXPECT_EQ(companion().status(), "Ready to mount in your file manager.");
  EXPECT_TRUE(companion().canSignOut());
  EXPECT_TRUE(AccountMount::load(settings()));
  // Shows that the model stored the tokens: a session can supply one without another sign-in.
  EXPECT_NO_THROW(session().token(std::nullopt, {}, {}));
}

// The two schemes take different routes. A callback with no wait to receive it leaves no request
// and no pending link, while a reveal link is processed by the model. Its scheme is in capitals to
// show that letter case does not matter, and the malformed link is reported through the status.
TEST_F(SignInEndToEndTest, ACallbackWithoutARunningSignInIsDroppedAndRevealLinksWait) {
  await(companion().start());
  UrlRouter router(companion());
  router.open(std::vector<std::string>{"com.vantrel.app://callback?code=abc&state=s"});
  EXPECT_EQ(fake::signIn(*fake.state()).requestCount, 0u);
  EXPECT_FALSE(companion().pendingReveal());
  router.open("VANTREL-STAGING://reveal/x/y");
  settle();
  EXPECT_EQ(companion().status(), "This Show in File Manager link is invalid. Try again from your Vantrel Workspace.");
}

}  // namespace
}  // namespace vantrel::testing
