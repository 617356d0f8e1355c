#include "sync/engine/web_links.h"

#include <gtest/gtest.h>

#include "platform/base/url_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

const char* const kWorkspace = "AbCd-1234";

TEST(WebItemURLTest, RefusesEveryOriginThatIsNotABareHTTPSOrigin) {
  const std::optional<std::string> refused[] = {
      std::nullopt,
      "not a url",
      "http://vantrel.test",
      "https://",
      "vantrel.test",
      "https://vantrel.test/",
      "https://vantrel.test/app",
      "https://vantrel.test?x=1",
      "https://vantrel.test#top",
      "https://user@vantrel.test",
      "https://user:secret@vantrel.test",
      "HTTPS://vantrel.test",
  };
  for (const auto& origin : refused) {
    try {
      webItemURL(origin, kWorkspace, "item");
      ADD_FAILURE() << origin.value_or("(none)");
    } catch (const SyncError& error) {
      EXPECT_EQ(error, SyncError::configuration("Set the Vantrel website origin for this build."))
          << origin.value_or("(none)");
    }
  }
}

TEST(WebItemURLTest, AppendsTheIdsAsSegmentsKeepingTheirCaseAndThePort) {
  EXPECT_EQ(webItemURL("https://vantrel.test", kWorkspace, "It3m-ID").text(),
            "https://vantrel.test/workspaces/AbCd-1234/items/It3m-ID");
  EXPECT_EQ(webItemURL("https://vantrel.test:8443", kWorkspace, "x").text(),
            "https://vantrel.test:8443/workspaces/AbCd-1234/items/x");
  // An id cannot move the address elsewhere.
  EXPECT_EQ(webItemURL("https://vantrel.test", "w/../../admin", "a?b#c%").text(),
            "https://vantrel.test/workspaces/w%2F..%2F..%2Fadmin/items/a%3Fb%23c%25");
  EXPECT_THROW(webItemURL("https://vantrel.test", kWorkspace, ".."), URLError);
}

TEST(ShareURLTest, AcceptsOnlyHTTPSLinksUnderSlashS) {
  const std::optional<std::string> refused[] = {
      std::nullopt,         "no url",          "http://vantrel.test/s/abc", "https:///s/abc",
      "https://u@h/s/abc", "https://u:p@h/s/abc", "https://h/sx/abc",        "https://h/s",
      "/s/abc",
  };
  for (const auto& text : refused) {
    try {
      checkedShareURL(text);
      ADD_FAILURE() << text.value_or("(none)");
    } catch (const SyncError& error) {
      EXPECT_EQ(error, SyncError::invalidResponse("Vantrel returned an invalid share URL."));
    }
  }
  EXPECT_EQ(checkedShareURL("https://h:8443/s/abc?x=1#f").text(), "https://h:8443/s/abc?x=1#f");
}

}  // namespace
}  // namespace vantrel
