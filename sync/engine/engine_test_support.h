// Fixtures of the engine tests: a configuration in a temporary container and
// the fake service over loopback HTTPS, seeded with one user who edits one
// workspace, and engines built on them as the extension builds them.
#pragma once

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/child_program_test_support.h"
#include "platform/base/manual_clock.h"
#include "platform/base/url_error.h"
#include "sync/account/account_test_support.h"
#include "sync/client/curl_session.h"
#include "sync/client/curl_transport.h"
#include "sync/engine/workspace_indexes.h"
#include "sync/engine/workspace_sync.h"
#include "testing/fake_service/fake_service.h"

namespace vantrel::testing {

using Components::Schemas::Item;
using fake::ErrorCode;
using fake::FakeHost;

// The workspace the fixture's user edits (the ids are UUIDs, as folders need).
inline Components::Schemas::Workspace designWorkspace(
    Components::Schemas::Workspace::rolePayload role = Components::Schemas::Workspace::rolePayload::editor) {
  return {kWorkspaceA, "Design", kRootA, role};
}

// A CurlSession that trusts the fake's authority and routes its host names to
// its port (any port in the URL).
inline std::shared_ptr<const http::CurlSession> fakeSession(const fs::path& authority, int port) {
  http::CurlSession::Options options;
  options.extraCertificateAuthorities = authority;
  for (FakeHost host : {FakeHost::api, FakeHost::signIn, FakeHost::storage}) {
    options.loopbackRoutes.push_back({std::string(fake::hostName(host)), port});
  }
  return std::make_shared<const http::CurlSession>(options);
}
inline std::shared_ptr<const http::CurlSession> fakeSession(const fake::FakeService& service) {
  return fakeSession(service.certificateAuthorityFile(), service.port());
}

// A service client of the fixture's user over `session`, retrying on
// `retryClock` (no real waits).
inline SyncAPI fakeAPI(const Settings& settings, std::shared_ptr<const http::CurlSession> session,
                       const std::string& token, ManualClock& retryClock) {
  return SyncAPI(
      settings.server(), [token](const std::optional<std::string>&, std::stop_token) { return token; },
      std::make_shared<http::CurlTransport>(std::move(session)), retryClock);
}

// The fixture's world as a child program reaches it (see
// EngineTest::attachment): the same container, fake service and token, with
// a client and open indexes of its own.
class AttachedEngine {
 public:
  explicit AttachedEngine(const ChildJob& job)
      : settings_(stagingSettings(job.at("root"), kServer)),
        session_(fakeSession(job.at("authority"), std::stoi(job.at("port")))),
        token_(job.at("token")) {}

  const Settings& settings() const { return settings_; }

  // The engine of the fixture's workspace under generation "g1", as
  // EngineTest::engine() makes it.
  WorkspaceSync engine(const EngineTestHooks* hooks = nullptr) const {
    const Mount mount(kUserID, designWorkspace(), settings_.server());
    return WorkspaceSync(settings_, mount, fakeAPI(settings_, session_, token_, retryClock_), std::string("g1"),
                         indexes_.open(settings_, mount), hooks);
  }

 private:
  Settings settings_;
  std::shared_ptr<const http::CurlSession> session_;
  std::string token_;
  mutable ManualClock retryClock_;
  mutable WorkspaceIndexes indexes_;
};

class EngineTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    auto state = service_.state();
    state->addUser(kUserID);
    state->addWorkspace(kWorkspaceA, "Design", "design", kRootA);
    state->setMembership(kUserID, kWorkspaceA, fake::Role::editor);
    token_ = state->issueAccessToken(kUserID);
  }

  Mount mount() const { return Mount(kUserID, designWorkspace(), settings().server()); }

  // A service client over a fresh session to the fake, retrying on a manual
  // clock (no real waits). Make it in the process that uses it: curl
  // handles do not survive a fork.
  SyncAPI api() const { return fakeAPI(settings(), fakeSession(service_), token_, retryClock_); }

  // What a child program needs to reach this fixture's world (AttachedEngine),
  // with `more` entries of its own.
  ChildJob attachment(ChildJob more = {}) const {
    more.insert({{"root", root_.string()},
                 {"port", std::to_string(service_.port())},
                 {"authority", service_.certificateAuthorityFile().string()},
                 {"token", token_}});
    return more;
  }

  // The engine of an account workspace held under `generation`, over the
  // fixture's open index of the workspace, as the extension builds it.
  WorkspaceSync engine(std::optional<std::string> generation = std::string("g1"),
                       const EngineTestHooks* hooks = nullptr) const {
    return WorkspaceSync(settings(), mount(), api(), std::move(generation), indexes_->open(settings(), mount()), hooks);
  }
  // The engine of engine()'s workspace whose service is `transport`'s script,
  // signed in with a fixed token: replies the fake service cannot give.
  WorkspaceSync scriptedEngine(std::shared_ptr<http::Transport> transport) const {
    const SyncAPI scripted(
        settings().server(), [](const std::optional<std::string>&, std::stop_token) { return std::string("t"); },
        std::move(transport), retryClock_);
    return WorkspaceSync(settings(), mount(), scripted, "g1", indexes_->open(settings(), mount()));
  }
  // The engine of the fixture's workspace as a legacy single-workspace
  // location, with its own service client.
  WorkspaceSync legacyEngine() const {
    return WorkspaceSync(settings(), mount(), indexes_->open(settings(), mount()));
  }
  // Closes the fixture's open indexes and removes every workspace folder: the
  // next engine starts from nothing. No engine of before may be used again.
  void removeWorkspaceFolders() {
    indexes_ = std::make_unique<WorkspaceIndexes>();
    fs::remove_all(directory() / "Workspaces");
  }

  // Writes "membership-generation" as a pass under `generation` would.
  void writeGeneration(const WorkspaceSync& sync, const std::string& generation) const {
    writeText(sync.directory() / std::string(WorkspaceSync::kMembershipGenerationFile), generation);
  }

  // The API requests received so far with `method` whose path (after "/v1",
  // without the query) matches `pattern`.
  std::vector<loopback::RecordedRequest> apiRequests(const std::string& method, const std::string& pattern) const {
    return service_.requests(FakeHost::api, method, "/v1" + pattern);
  }

  // What the fake did with the keyed requests of `operation`.
  fake::EffectCounts effects(const std::string& operation) { return service_.state()->effects(operation); }

  // A folder (or file) added by "another user".
  Item addFolder(const std::string& parent, const std::string& name) {
    return service_.state()->addFolder(kWorkspaceA, parent, name);
  }
  Item addFile(const std::string& parent, const std::string& name) {
    return service_.state()->addFile(kWorkspaceA, parent, name, "contents");
  }

  // Makes every request of `method` to `pattern` fail with `kind` from the
  // `nth` on (`times` of them; none: all).
  void fail(fake::FaultKind kind, const std::string& method, const std::string& pattern, std::size_t nth = 1,
            std::optional<std::size_t> times = 1) {
    fake::Fault fault = fake::Fault::of(kind, method, "/v1" + pattern);
    fault.host = FakeHost::api;
    fault.nth = nth;
    fault.times = times;
    service_.state()->faults.add(std::move(fault));
  }
  void failWith(ErrorCode code, const std::string& method, const std::string& pattern,
                std::optional<std::size_t> times = 1) {
    fake::Fault fault = fake::Fault::error(method, "/v1" + pattern, code);
    fault.host = FakeHost::api;
    fault.times = times;
    service_.state()->faults.add(std::move(fault));
  }

  mutable ManualClock retryClock_;
  // This program's open workspace indexes, as the extension keeps them.
  std::unique_ptr<WorkspaceIndexes> indexes_ = std::make_unique<WorkspaceIndexes>();
  fake::FakeService service_;
  std::string token_;
};

// The error `action` throws, as a pointer to inspect; fails the test when it
// throws nothing.
inline std::exception_ptr thrownBy(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "no error was thrown";
  return nullptr;
}

// The thrown value seen as a platform error: domain and code.
inline std::pair<std::string, std::int64_t> domainAndCode(const std::exception_ptr& error) {
  const ErrorView view = describeError(error);
  return {view.domain, view.code};
}

// `action` throws SyncError::api with service code `code`.
inline void expectServiceError(const std::function<void()>& action, ErrorCode code) {
  const auto error = errorOf<SyncError>(action);
  if (!error) return;
  EXPECT_EQ(error->kind(), SyncError::Case::api) << error->description();
  EXPECT_EQ(error->serviceCode(), code) << error->description();
}

// Runs `body` in a forked child, which exits with its result (2 when it
// throws) without running any destructor of this process. The child must
// make its own service client: curl handles and the fake's state stay here.
// A forked child may inherit a lock another thread held at the fork: where
// that can hang (under the sanitizers), start a child program instead
// (startChildTest).
inline pid_t forkChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 2;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  if (child < 0) throw std::runtime_error("fork");
  return child;
}

}  // namespace vantrel::testing
