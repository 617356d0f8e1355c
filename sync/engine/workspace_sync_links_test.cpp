// The web address of an item and its public share link, through the engine
// against the fake service.
#include <regex>

#include "sync/engine/engine_test_support.h"
#include "sync/engine/workspace_sync.h"

namespace vantrel::testing {
namespace {

// Passes every request on, and runs `afterReply` once the reply to a
// share-link request has come back: the moment between the service's
// answer and the engine's use of it.
class ObservingTransport final : public http::Transport {
 public:
  // What afterReply captures by reference is not kept alive here and must outlast the requests
  // sent through this transport.
  ObservingTransport(std::shared_ptr<const http::Transport> inner, std::function<void()> afterReply)
      : inner_(std::move(inner)), afterReply_(std::move(afterReply)) {}

  http::Reply send(const http::Request& request, const http::Body& body, const std::string& baseURL,
                   std::string_view operationId, std::stop_token stop) const override {
    // If the inner send throws, afterReply does not run. Otherwise the service has already acted
    // when it does.
    http::Reply reply = inner_->send(request, body, baseURL, operationId, stop);
    if (request.pathAndQuery.ends_with("/share-link")) afterReply_();
    return reply;
  }

 private:
  std::shared_ptr<const http::Transport> inner_;
  std::function<void()> afterReply_;
};

class LinksTest : public EngineTest {
 protected:
  std::vector<loopback::RecordedRequest> shareRequests() const {
    return apiRequests("POST", "/workspaces/[^/]+/items/[^/]+/share-link");
  }
  // No value is an override too: it makes the service reply without a URL, which the first row of
  // the URL checks relies on.
  void setShareURL(std::optional<std::string> url) { service_.state()->shareURLOverride = std::move(url); }

  // The error `action` throws, as SyncError; none (and a failure) otherwise.
  static std::optional<SyncError> syncErrorOf(const std::function<void()>& action) { return errorOf<SyncError>(action); }
};

// The engine raises this itself in requireActive, with the status and code a service refusal would
// have.
const SyncError kRevoked = SyncError::api(403, SyncError::ServiceCode::forbidden,
                                          "This computer no longer has access to the workspace.");

TEST_F(LinksTest, WebItemURLUsesTheMountsWorkspaceAndKeepsEachIdOneSegment) {
  const WorkspaceSync sync = engine();
  EXPECT_EQ(sync.webItemURL("Item-ID-Mixed", "https://app.vantrel.test:8443").text(),
            std::string("https://app.vantrel.test:8443/workspaces/") + kWorkspaceA + "/items/Item-ID-Mixed");
  // Unescaped, the slash would start a new segment, the question mark a query and the hash a
  // fragment.
  EXPECT_EQ(sync.webItemURL("a/b?c#d", "https://app.vantrel.test").text(),
            std::string("https://app.vantrel.test/workspaces/") + kWorkspaceA + "/items/a%2Fb%3Fc%23d");
  // An origin ends after host and port, so even a lone trailing slash is refused, with the same
  // error as a missing origin.
  EXPECT_EQ(syncErrorOf([&] { sync.webItemURL("x", "https://app.vantrel.test/"); }),
            SyncError::configuration("Set the Vantrel website origin for this build."));
  EXPECT_EQ(syncErrorOf([&] { sync.webItemURL("x", std::nullopt); }),
            SyncError::configuration("Set the Vantrel website origin for this build."));
  // The address is put together locally, without asking the service.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(LinksTest, AShareLinkCallKeepsItsKeyAcrossRetriesAndTheNextCallMakesANewOne) {
  const Item file = addFile(kRootA, "report.pdf");
  failWith(ErrorCode::temporary_failure, "POST", "/workspaces/[^/]+/items/[^/]+/share-link");
  const WorkspaceSync sync = engine();

  const Url first = sync.publicShareURL(file.id, {});
  const Url second = sync.publicShareURL(file.id, {});

  const auto requests = shareRequests();
  // The first call fails once and retries, which makes requests 0 and 1. The second call makes
  // request 2.
  ASSERT_EQ(requests.size(), 3u);
  // A missing header becomes an empty string, which the pattern below does not match.
  const auto keyOf = [](const loopback::RecordedRequest& request) { return request.header("Idempotency-Key").value_or(""); };
  EXPECT_TRUE(std::regex_match(keyOf(requests[0]), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(keyOf(requests[1]), keyOf(requests[0]));
  EXPECT_NE(keyOf(requests[2]), keyOf(requests[0]));
  for (const auto& request : requests) {
    // Compared as parsed JSON, so spacing does not matter, but an extra field would fail.
    EXPECT_EQ(nlohmann::json::parse(request.body), nlohmann::json({{"action", "copy"}}));
  }
  // The service keeps one link per item: both calls return it.
  const fake::ShareLink link = service_.state()->workspaces.at(kWorkspaceA).shareLinks.at(file.id);
  EXPECT_EQ(first.text(), "https://share.vantrel.test/s/" + link.token);
  EXPECT_EQ(second, first);
}

TEST_F(LinksTest, ARevokedWorkspaceGetsNoLinkWhetherRevokedBeforeOrDuringTheCall) {
  const Item file = addFile(kRootA, "report.pdf");
  {
    const WorkspaceSync sync = engine();
    sync.markRevoked();
    EXPECT_EQ(syncErrorOf([&] { sync.publicShareURL(file.id, {}); }), kRevoked);
    // The first requireActive throws before a request is made.
    EXPECT_TRUE(shareRequests().empty());
    // Lifts the mark again, so that the second engine, on the same mount, gets past its first
    // requireActive.
    sync.allowAfterSignIn();
  }
  // Revoked while the request ran: the service made the link, the engine drops it.
  std::optional<WorkspaceSync> sync;
  const std::string token = token_;
  // The engine needs this client and the client's hook needs the engine, so the hook refers to the
  // still empty optional. That holds because it runs only after a share-link reply, when sync has
  // been filled.
  const SyncAPI revoking(
      settings().server(), [token](const std::optional<std::string>&, std::stop_token) { return token; },
      std::make_shared<ObservingTransport>(std::make_shared<http::CurlTransport>(fakeSession(service_)),
                                           [&] { sync->markRevoked(); }),
      retryClock_);
  sync.emplace(settings(), mount(), revoking, std::string("g1"), WorkspaceIndexes().open(settings(), mount()));
  EXPECT_EQ(syncErrorOf([&] { sync->publicShareURL(file.id, {}); }), kRevoked);
  // One request shows that the first check passed and the second one, after the reply, threw.
  EXPECT_EQ(shareRequests().size(), 1u);
}

TEST_F(LinksTest, TheRepliedShareURLIsCheckedAndTheServicesRefusalPassedOn) {
  const Item file = addFile(kRootA, "report.pdf");
  const WorkspaceSync sync = engine();
  const SyncError invalid = SyncError::invalidResponse("Vantrel returned an invalid share URL.");
  // Refused in turn are a missing URL, plain http, an empty host, user info and a path outside
  // /s/. A port, a query and a fragment are allowed.
  const std::pair<std::optional<std::string>, std::optional<SyncError>> rows[] = {
      {std::nullopt, invalid},
      {"http://share.vantrel.test/s/abc", invalid},
      {"https:///s/abc", invalid},
      {"https://user@share.vantrel.test/s/abc", invalid},
      {"https://share.vantrel.test/sx/abc", invalid},
      {"https://share.vantrel.test:8443/s/abc?x=1#f", std::nullopt},
  };
  for (const auto& [url, error] : rows) {
    SCOPED_TRACE(url.value_or("(no url)"));
    setShareURL(url);
    if (error) {
      EXPECT_EQ(syncErrorOf([&] { sync.publicShareURL(file.id, {}); }), *error);
    } else {
      // An accepted URL comes back unchanged, with its port, query and fragment.
      EXPECT_EQ(sync.publicShareURL(file.id, {}).text(), *url);
    }
  }
  service_.state()->setPublicLinkBlocked(kWorkspaceA, file.id, true);
  // publicShareURL does not go through sendWritable, so a forbidden refusal reaches the caller
  // without a membership lookup.
  expectServiceError([&] { sync.publicShareURL(file.id, {}); }, ErrorCode::forbidden);
}

}  // namespace
}  // namespace vantrel::testing
