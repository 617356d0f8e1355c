// One renewal across processes: two programs holding an expiring token ask
// for it at once, against the user's Secret Service (the private keyring of
// scripts/keyring-session).
//
// This file holds that one test alone: its children are forked before the
// test process talks to the keyring, which no earlier test of the same
// process may have done, since the keyring connection does not survive a fork.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "sync/account/fake_account_test_support.h"
#include "sync/account/session.h"
#include "sync/account/session_test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

class SessionProcessesTest : public testing::KeyringTest {};

// A forked child that waits for the word to go (a text: where to reach the
// service), then asks for a token and reports it on a pipe.
class TokenChild {
 public:
  template <class Body>
  explicit TokenChild(Body body) {
    int go[2];
    int result[2];
    if (::pipe(go) != 0 || ::pipe(result) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // never outlive a test that went wrong
      ::close(go[1]);
      ::close(result[0]);
      // Up to its line break: a later child holds a copy of this pipe's
      // writing end, so its end of file would come only when that child ends.
      std::string word;
      for (char c; ::read(go[0], &c, 1) == 1 && c != '\n';) word += c;
      if (word.empty()) ::_exit(2);
      std::string answer;
      try {
        answer = "token:" + body(word);
      } catch (const std::exception& error) {
        answer = std::string("error:") + error.what();
      }
      const bool written = ::write(result[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
      ::_exit(written ? 0 : 3);
    }
    ::close(go[0]);
    ::close(result[1]);
    go_ = go[1];
    result_ = result[0];
  }
  TokenChild(const TokenChild&) = delete;
  TokenChild& operator=(const TokenChild&) = delete;
  ~TokenChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends `word` (one line) to the child.
  void start(const std::string& word) {
    const std::string line = word + "\n";
    ASSERT_EQ(::write(go_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(go_);
    go_ = -1;
  }

  // What the child reported: "token:<access token>" or "error:<description>".
  std::string finish() {
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(result_, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(result_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int result_ = -1;
};

TEST_F(SessionProcessesTest, TwoProcessesWithAnExpiringTokenRenewItOnce) {
  // The children are forked before this process talks to the keyring or
  // starts the service's threads; each opens its own keyring connection.
  // Their word to go is the service's port and certificate authority.
  const auto askForToken = [this](const std::string& word) {
    std::istringstream reached(word);
    int port = 0;
    http::CurlSession::Options network;
    std::string authority;
    std::getline(reached >> port >> std::ws, authority);
    network.extraCertificateAuthorities = authority;
    network.loopbackRoutes = {{testing::kSignInHost, port}};
    const Session session(settings(), keyringServices(network, std::string("https://") + testing::kSignInHost));
    return session.token(std::nullopt, {}, {});
  };
  TokenChild first(askForToken);
  TokenChild second(askForToken);

  fake::FakeService service;
  Tokens expiring;
  {
    auto state = service.state();
    state->addUser(testing::kUserID);
    fake::signIn(*state).clientId = settings().clientID();
    expiring = Tokens{fake::issueWebToken(*state, testing::kUserID, 10s),
                      fake::signIn(*state).issueRefreshToken(testing::kUserID), std::nullopt};
    // Slow enough that the other process waits on the lock meanwhile.
    fake::Fault slow = fake::Fault::of(fake::FaultKind::delay, "POST", "/user_management/authenticate");
    slow.delay = 300ms;
    slow.times = std::nullopt;
    state->faults.add(slow);
  }
  const Session session(settings(), keyringServices(testing::fakeNetwork(service), service.baseURL(fake::FakeHost::signIn)));
  session.install(expiring, {});

  const std::string word = std::to_string(service.port()) + " " + service.certificateAuthorityFile().string();
  first.start(word);
  second.start(word);
  const std::string firstAnswer = first.finish();
  const std::string secondAnswer = second.finish();

  EXPECT_EQ(fake::signIn(*service.state()).requestCount, 1u);
  const std::optional<Tokens> stored = session.keychain().read({});
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->refreshToken, expiring.refreshToken);
  EXPECT_FALSE(accessTokenNeedsRefresh(stored->accessToken));
  EXPECT_EQ(firstAnswer, "token:" + stored->accessToken);
  EXPECT_EQ(secondAnswer, "token:" + stored->accessToken);
}

}  // namespace
}  // namespace vantrel
