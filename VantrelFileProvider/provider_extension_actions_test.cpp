// The custom actions against the fake service and recording desktop
// doubles: the selection and start-up checks, the messages and shape of
// every failure, the copied link and its notification flows, and the page
// opened on the website.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "VantrelFileProvider/provider_extension_writes_test_support.h"

namespace vantrel::testing {
namespace {

using fp::ItemIdentifier;
using Code = Components::Schemas::_Error::codePayload;
using Authorization = desktop::NotificationAuthorization;

constexpr const char* kCopy = "com.vantrel.copy-share-link";
constexpr const char* kView = "com.vantrel.view-on-web";
// A pattern, not a path: each `[^/]+` stands for one path segment, so it covers the share-link
// request of any item in any workspace.
constexpr const char* kShareLinks = "/v1/workspaces/[^/]+/items/[^/]+/share-link";

// Carries the completion's error from the request's thread to the test's thread. The mutex guards
// both the count and the error.
struct ActionAnswer {
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  std::exception_ptr error;

  bool await() {
    std::unique_lock lock(mutex);
    // The predicate covers a completion that ran before the wait began. After 30 seconds without
    // one the wait gives false, so the test fails instead of hanging.
    return done.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; });
  }
  void take(std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    ++calls;
    error = std::move(failure);
    // Notified under the lock: the waiter cannot leave await() and destroy this object, which
    // lives on perform()'s stack, until notify_all has returned.
    done.notify_all();
  }
};

// The fixture adds a file to workspace A but starts no extension; each test does that itself,
// after arranging the doubles it needs.
class ActionsTest : public WritesTest {
 protected:
  void SetUp() override {
    WritesTest::SetUp();
    file = fake.state()->addFile(kWorkspaceA, kRootA, "plan.txt", "words");
  }

  // Runs `action` on `items` to its end; the error's view, and the progress.
  std::pair<ErrorView, std::shared_ptr<fp::Progress>> perform(const std::string& action,
                                                              std::vector<ItemIdentifier> items) {
    ActionAnswer answer;
    auto progress = extension->performAction(action, std::move(items),
                                             [&answer](std::exception_ptr error) { answer.take(std::move(error)); });
    EXPECT_EQ(progress->totalUnitCount(), 1);
    // Once this holds, error and progress are settled: on success performAction sets the completed
    // count before it calls the completion.
    EXPECT_TRUE(answer.await());
    return {viewOf(answer.error), progress};
  }

  // The action fails with `message` in the actions' error shape and leaves
  // its progress at 0.
  void expectFailure(const std::string& action, std::vector<ItemIdentifier> items, const std::string& message) {
    const auto [error, progress] = perform(action, std::move(items));
    EXPECT_EQ(error.domain, "com.vantrel.share");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, message);
    // Compares the whole map, so an extra user info entry fails too.
    EXPECT_EQ(error.userInfo, (std::map<std::string, std::string>{{"NSLocalizedDescriptionKey", message}}));
    EXPECT_EQ(progress->completedUnitCount(), 0);
  }

  void expectSuccess(const std::string& action, const ItemIdentifier& item) {
    const auto [error, progress] = perform(action, {item});
    // A success hands over a null error, which is expected to read as code 0; an action's failure
    // has code 1.
    EXPECT_EQ(error.code, 0) << error.description;
    EXPECT_EQ(progress->completedUnitCount(), 1);
  }

  // A new extension of the mounted account, with the doubles as they are now.
  void restart() {
    if (!account) return startAccount();
    // Destroying the old extension stops its requests and waits for them before a new one is made
    // on the same account.
    extension.reset();
    extension = std::make_unique<ProviderExtension>(environment());
  }

  Components::Schemas::Item file;
};

TEST_F(ActionsTest, TheSelectionIsCheckedBeforeTheStart) {
  account.emplace(mountAccount());
  // Must come before the extension is made, because the start runs in its constructor and its
  // failure is kept from then on.
  session().beginSignOut({});  // the domain fails to start
  extension = std::make_unique<ProviderExtension>(environment());
  ASSERT_NE(extension->startError(), nullptr);
  const std::string selectOne = "Select one synced Vantrel file or folder.";
  // Sizes 0 and 2 fail on the count alone; the three single containers pass the count and fail on
  // their identifier.
  for (const auto& items : std::vector<std::vector<ItemIdentifier>>{
           {}, {inA(file.id), inA(kRootA)}, {ItemIdentifier::rootContainer()}, {ItemIdentifier::trashContainer()},
           {ItemIdentifier::workingSet()}}) {
    SCOPED_TRACE(items.size());
    expectFailure(kCopy, items, selectOne);
  }
  // A valid selection gets past selectedItem and meets the stored start error, whose own
  // description becomes the message.
  expectFailure(kView, {inA(file.id)}, "Sign in to Vantrel.");
  EXPECT_TRUE(finderLines(logs).empty());
}

TEST_F(ActionsTest, AnUnknownActionIsRefused) {
  startAccount();
  // The item is valid because runAction compares the action's name last, after the selection, the
  // context and the item's ID.
  expectFailure("com.vantrel.print", {inA(file.id)}, "Unknown Vantrel action.");
}

TEST_F(ActionsTest, CopyingALinkPutsItOnTheClipboardAndNotifies) {
  startAccount();
  expectSuccess(kCopy, inA(file.id));
  const auto copied = clipboard->text();
  ASSERT_TRUE(copied);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix.
  EXPECT_EQ(copied->rfind("https://", 0), 0u) << *copied;
  EXPECT_NE(copied->find("/s/"), std::string::npos) << *copied;
  // No further wait is needed: the notification is posted inside runAction, before the completion
  // is called.
  ASSERT_EQ(notifier->posted().size(), 1u);
  EXPECT_EQ(notifier->posted()[0].title, "Copied link to clipboard");
  EXPECT_EQ(notifier->posted()[0].body, "");
  EXPECT_TRUE(finderLines(logs).empty());
  EXPECT_TRUE(signals().empty());
}

TEST_F(ActionsTest, FailuresOfTheShareLinkAndTheClipboard) {
  startAccount();
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string message;
  };
  // The cases share one account and one fake service and run in this order; later ones undo what
  // earlier ones arranged.
  const std::vector<Case> cases{
      {"a missing item", [&] { fake.state()->faults.add(fake::Fault::error("POST", kShareLinks, Code::not_found)); },
       "This item is unavailable or has not finished syncing."},
      {"a refusal", [&] { fake.state()->faults.add(fake::Fault::error("POST", kShareLinks, Code::forbidden)); },
       "You do not have permission to share this item."},
      {"no network",
       [&] {
         auto fault = fake::Fault::of(fake::FaultKind::dropBeforeHandling, "POST", kShareLinks);
         fault.times = std::nullopt;
         fake.state()->faults.add(fault);
       },
       "Vantrel is offline. Reconnect and copy the link again."},
      {"a link that is not a share link",
       [&] {
         // Removes the network fault, so that the request is answered and the link itself is what
         // gets refused.
         fake.state()->faults.clear();
         fake.state()->shareURLOverride = std::optional<std::string>("http://elsewhere.test/s/x");
       },
       "Vantrel returned an invalid share URL."},
      {"a clipboard that refuses",
       [&] {
         // With a valid link again, the copy gets as far as the clipboard, whose DesktopError is
         // replaced by the message below.
         fake.state()->shareURLOverride.reset();
         clipboard->setRefuses(true);
       },
       "Could not write the share link to the clipboard."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    expectFailure(kCopy, {inA(file.id)}, c.message);
  }
  EXPECT_EQ(clipboard->text(), std::nullopt);
  EXPECT_TRUE(notifier->posted().empty());
  EXPECT_TRUE(finderLines(logs).empty());
  EXPECT_TRUE(signals().empty());
}

TEST_F(ActionsTest, AReaderMayViewButNotShare) {
  startAccount();
  expectFailure(kCopy, {inB(kItem)}, "You do not have permission to share this item.");
  // The role is read from the mounted workspace before the service is asked, so a refused reader
  // causes no share-link request.
  EXPECT_EQ(apiRequests("POST", kShareLinks), 0u);
  expectSuccess(kView, inB(kItem));
  EXPECT_EQ(urlOpener->opened(), (std::vector<std::string>{"https://app.vantrel.test/workspaces/" +
                                                           std::string(kWorkspaceB) + "/items/" + kItem}));
}

TEST_F(ActionsTest, TheNotificationNeverFailsTheCopy) {
  // The script holds the authorization, the answer to the question (none makes asking fail) and
  // whether posting fails. The numbers are the expected questions, posts and log lines. For
  // "asking fails", requestAuthorization throws, so nothing is posted and one line is logged, yet
  // the copy succeeds.
  struct Case {
    const char* label;
    desktop::RecordingUserNotifier::Script script;
    int questions;
    std::size_t posts;
    std::size_t lines;
  };
  const std::vector<Case> cases{
      {"allowed", {Authorization::authorized, true, false}, 0, 1, 0},
      {"denied", {Authorization::denied, true, false}, 0, 0, 0},
      {"asked and allowed", {Authorization::notDetermined, true, false}, 1, 1, 0},
      {"asked and refused", {Authorization::notDetermined, false, false}, 1, 0, 0},
      {"asking fails", {Authorization::notDetermined, std::nullopt, false}, 1, 0, 1},
      {"not delivered", {Authorization::authorized, true, true}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    notifier = std::make_shared<desktop::RecordingUserNotifier>(c.script);
    // The extension keeps the environment it was made with, so a new notifier takes effect only in
    // a new extension.
    restart();
    // The log carries over from case to case, so each case is judged by the lines it adds.
    const std::size_t linesBefore = finderLines(logs).size();
    expectSuccess(kCopy, inA(file.id));
    EXPECT_TRUE(clipboard->text());
    EXPECT_EQ(notifier->questions(), c.questions);
    EXPECT_EQ(notifier->posted().size(), c.posts);
    const auto lines = finderLines(logs);
    ASSERT_EQ(lines.size(), linesBefore + c.lines);
    if (c.lines) {
      EXPECT_EQ(lines.back(), "Share link copied but macOS could not deliver its notification.");
    }
  }
}

TEST_F(ActionsTest, ViewingOnTheWeb) {
  // A missing origin and an http one give the same message; the second differs from the accepted
  // origin below only in its scheme.
  for (const std::optional<std::string>& origin :
       {std::optional<std::string>(), std::optional<std::string>("http://app.vantrel.test")}) {
    webOrigin = origin;
    restart();
    expectFailure(kView, {inA(file.id)}, "Set the Vantrel website origin for this build.");
  }
  webOrigin = "https://app.vantrel.test";
  restart();
  // No restart here: the extension shares this opener, so the switch reaches it directly.
  urlOpener->setFails(true);
  expectFailure(kView, {inA(file.id)}, "Could not open the Vantrel website.");
  urlOpener->setFails(false);
  expectSuccess(kView, inA(file.id));
  // Exactly one page is expected, so neither the refused origins nor the failed opening left an
  // entry.
  EXPECT_EQ(urlOpener->opened(), (std::vector<std::string>{"https://app.vantrel.test/workspaces/" +
                                                           std::string(kWorkspaceA) + "/items/" + file.id}));
}

}  // namespace
}  // namespace vantrel::testing
