// Fixtures of the upload tests: an engine with test hooks over the fake
// with transfer routes, and views of what the fake received and stored.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sync/engine/originals_test_support.h"
#include "sync/foundation/identifiers.h"

namespace vantrel::testing {

inline constexpr std::int64_t MiB = 1024 * 1024;
inline constexpr const char* kIntent = "create-request-1";

// Progress reports, safe to record from the transfer's thread.
class ProgressLog {
 public:
  WorkspaceSync::UploadCallback callback() {
    return [this](std::int64_t stored, std::int64_t total) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(stored, total);
    };
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports_;
};

// Thrown by a test hook to stop an upload at a named point.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted by the test") {}
};

class UploadTest : public TransferEngineTest {
 protected:
  void SetUp() override {
    TransferEngineTest::SetUp();
    sync_.emplace(engine("g1", &hooks_));
  }

  fs::path pending() const { return sync_->directory() / std::string(kPendingOriginalsFolder); }
  fs::path locks() const { return sync_->directory() / std::string(WorkspaceSync::kLocksFolder); }
  std::vector<std::string> pendingFiles() const { return fs::exists(pending()) ? filesIn(pending()) : std::vector<std::string>{}; }

  static std::string createKey(const std::string& parent, const std::string& name, const std::string& intent = kIntent) {
    return stableIntent({"create", intent, parent, name});
  }
  std::optional<PendingUpload> entry(const std::string& key) const { return sync_->journalEntry<PendingUpload>(key); }

  Publication create(const fs::path& source, const std::string& name = "data.bin", const std::string& parent = kRootA,
                     const WorkspaceSync::UploadCallback& onProgress = {}, std::stop_token stop = {}) {
    return sync_->createFile(kIntent, parent, name, source, false, onProgress, stop);
  }

  std::vector<loopback::RecordedRequest> initiates() const { return apiRequests("POST", "/workspaces/[^/]+/uploads"); }
  std::vector<loopback::RecordedRequest> partURLs() const {
    return apiRequests("GET", "/workspaces/[^/]+/uploads/[^/]+/parts/[0-9]+");
  }
  std::vector<loopback::RecordedRequest> finalizes() const {
    return apiRequests("POST", "/workspaces/[^/]+/uploads/[^/]+/finalize");
  }
  std::vector<loopback::RecordedRequest> itemReads() const { return apiRequests("GET", "/workspaces/[^/]+/items/[^/]+"); }
  // The part numbers PUT to storage, in order.
  std::vector<int> partsSent() const {
    std::vector<int> numbers;
    for (const auto& request : storageRequests("PUT")) {
      const std::string path = request.path();
      numbers.push_back(std::stoi(path.substr(path.rfind('/') + 1)));
    }
    return numbers;
  }
  // How many requests (API and storage) the fake has received so far.
  std::size_t sentCount() const { return service_.requests().size(); }
  // The requests received from the `from`th on, as short labels: "initiate",
  // "resume", "partURL", "put" (storage), "finalize", "item" (plain view),
  // "providerItem", else "<method> <path>".
  std::vector<std::string> sentSince(std::size_t from) const {
    static const std::vector<std::tuple<const char*, std::regex, const char*>> kinds = {
        {"POST", std::regex("/v1/workspaces/[^/]+/uploads"), "initiate"},
        {"GET", std::regex("/v1/workspaces/[^/]+/uploads/[^/]+"), "resume"},
        {"GET", std::regex("/v1/workspaces/[^/]+/uploads/[^/]+/parts/[0-9]+"), "partURL"},
        {"POST", std::regex("/v1/workspaces/[^/]+/uploads/[^/]+/finalize"), "finalize"},
        {"GET", std::regex("/v1/workspaces/[^/]+/items/[^/]+"), "item"},
        {"PUT", std::regex("/up/.*"), "put"},
    };
    std::vector<std::string> labels;
    const auto received = service_.requests();
    for (std::size_t i = from; i < received.size(); ++i) {
      const loopback::RecordedRequest& request = received[i];
      std::string label = request.method + " " + request.path();
      for (const auto& [method, pattern, name] : kinds) {
        if (request.method == method && std::regex_match(request.path(), pattern)) label = name;
      }
      if (label == "item" && request.target.find("view=provider") != std::string::npos) label = "providerItem";
      labels.push_back(label);
    }
    return labels;
  }
  fake::FakeUpload uploadNamed(const std::string& id) {
    const fake::LockedState state = service_.state();
    return fake::transfers(*state).upload(id);
  }
  std::string storedContents(const std::string& itemId) {
    const fake::LockedState state = service_.state();
    const Item& item = state->item(kWorkspaceA, itemId);
    return state->workspace(kWorkspaceA).contents.at(*item.contentVersionId).bytes;
  }

  // Acts on `point` once, on its `nth` arrival.
  void onPoint(std::string_view point, std::function<void()> action, int nth = 1) {
    hooks_.reached = [point = std::string(point), action = std::move(action), nth, count = 0](std::string_view reached) mutable {
      if (reached == point && ++count == nth) action();
    };
  }

  // Runs `upload`, which the test stops with Interrupted at the `nth`
  // arrival at `point`; the hooks are cleared afterwards.
  void interruptAt(std::string_view point, const std::function<void()>& upload, int nth = 1) {
    onPoint(point, [] { throw Interrupted(); }, nth);
    EXPECT_THROW(upload(), Interrupted);
    hooks_.reached = nullptr;
  }

  EngineTestHooks hooks_;
  std::optional<WorkspaceSync> sync_;
};

}  // namespace vantrel::testing
