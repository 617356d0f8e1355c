// One domain under load: a hundred requests in flight at once through the
// host (fetches, first listings of folders, creations and modifications)
// while the service holds every answer back, half of them cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "host/domain_host.h"
#include "host/host.h"
#include "host/scripted/scripted_extension.h"
#include "platform/base/error.h"
#include "platform/base/manual_clock.h"
#include "platform/base/serial_executor.h"
#include "platform/base/task_set.h"
#include "platform/database/test_support.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using scripted::ScriptedService;
using Request = ScriptedService::Request;
using namespace std::chrono_literals;

const ItemIdentifier& root() { return ItemIdentifier::rootContainer(); }

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `ready` holds, polling; fails the test after a minute (a bound
// that only keeps a broken build from hanging).
bool eventually(const std::function<bool()>& ready) {
  for (const auto deadline = std::chrono::steady_clock::now() + 1min; std::chrono::steady_clock::now() < deadline;) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the condition never held";
  return false;
}

// Holds listings back: while closed, a listing waits until the gate opens or
// its enumerator is invalidated (which is how the host cancels a listing).
class Gate {
 public:
  void setOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // True when the gate opened, false when `stop` came first.
  bool pass(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool opened = changed_.wait(lock, stop, [&] { return open_; });
    --waiting_;
    return opened;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = true;
  int waiting_ = 0;
};

// An enumerator of the scripted service whose listings answer on a thread
// of their own once the gate lets them.
class GatedEnumerator final : public fp::Enumerator {
 public:
  GatedEnumerator(std::shared_ptr<fp::Enumerator> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
  ~GatedEnumerator() override {
    tasks_.cancelAll();
    tasks_.waitAll();
  }

  void invalidate() override {
    invalidated_.request_stop();
    inner_->invalidate();
  }
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override {
    tasks_.spawn([this, observer, page = std::move(page)](std::stop_token stop) {
      std::stop_source either;
      const std::stop_callback a(stop, [&] { either.request_stop(); });
      const std::stop_callback b(invalidated_.get_token(), [&] { either.request_stop(); });
      if (!gate_.pass(either.get_token())) {
        return observer->finishEnumeratingWithError(std::make_exception_ptr(CocoaError(CocoaError::userCancelled)));
      }
      inner_->enumerateItems(observer, page);
    });
  }
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override {
    inner_->enumerateChanges(std::move(observer), std::move(anchor));
  }
  void currentSyncAnchor(AnchorCompletion completion) override { inner_->currentSyncAnchor(std::move(completion)); }

 private:
  std::shared_ptr<fp::Enumerator> inner_;
  Gate& gate_;
  std::stop_source invalidated_;
  TaskSet tasks_;  // the listings; last, so they end before the fields above go
};

ScriptedService* theService = nullptr;
Gate* theGate = nullptr;

// The scripted extension of `theService` with its listings behind `theGate`.
class GatedExtension final : public fp::ReplicatedExtension {
 public:
  explicit GatedExtension(std::shared_ptr<fp::Manager> manager)
      : inner_(std::make_shared<scripted::ScriptedExtension>(*theService, std::move(manager))) {}

  void invalidate() override { inner_->invalidate(); }
  std::shared_ptr<fp::Progress> item(const ItemIdentifier& identifier, const fp::Request& request,
                                     ItemCompletion completion) override {
    return inner_->item(identifier, request, std::move(completion));
  }
  std::shared_ptr<fp::Progress> fetchContents(const ItemIdentifier& identifier,
                                              const std::optional<fp::ItemVersion>& version, const fp::Request& request,
                                              FetchCompletion completion) override {
    return inner_->fetchContents(identifier, version, request, std::move(completion));
  }
  std::shared_ptr<fp::Progress> createItem(std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields fields,
                                           std::optional<std::filesystem::path> contents, fp::CreateItemOptions options,
                                           const fp::Request& request, WriteCompletion completion) override {
    return inner_->createItem(std::move(itemTemplate), fields, std::move(contents), options, request,
                              std::move(completion));
  }
  std::shared_ptr<fp::Progress> modifyItem(std::shared_ptr<const fp::Item> item, const fp::ItemVersion& baseVersion,
                                           fp::ItemFields changedFields, std::optional<std::filesystem::path> contents,
                                           fp::ModifyItemOptions options, const fp::Request& request,
                                           WriteCompletion completion) override {
    return inner_->modifyItem(std::move(item), baseVersion, changedFields, std::move(contents), options, request,
                              std::move(completion));
  }
  std::shared_ptr<fp::Progress> deleteItem(const ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                                           fp::DeleteItemOptions options, const fp::Request& request,
                                           DeleteCompletion completion) override {
    return inner_->deleteItem(identifier, baseVersion, options, request, std::move(completion));
  }
  std::shared_ptr<fp::Enumerator> enumerator(const ItemIdentifier& container, const fp::Request& request) override {
    return std::make_shared<GatedEnumerator>(inner_->enumerator(container, request), *theGate);
  }

 private:
  std::shared_ptr<scripted::ScriptedExtension> inner_;
};

void makeGatedExtension(const fp::ExtensionHostServices& services, fp::ExtensionInstance& made) {
  made.extension = std::make_shared<GatedExtension>(services.manager);
}

enum class Kind { fetch, list, create, modify };
constexpr int kPerKind = 25;

// One request of the load and how it ended.
struct Call {
  Kind kind;
  int index;  // among the calls of its kind
  bool cancel;
  std::stop_source stop;
  std::atomic<int> endings = 0;
  std::atomic<bool> ended = false;
  std::string outcome;  // "ok", "cancelled" or the error; written once by the call's thread
  std::string result;   // fetched contents, listed names, or the item's identifier
};

std::string name(const char* prefix, int index) { return prefix + std::to_string(index); }

class DomainHostLoadTest : public ::testing::Test {
 protected:
  DomainHostLoadTest() {
    theService = &service_;
    theGate = &gate_;
    for (int i = 0; i < kPerKind; ++i) {
      service_.put(name("f", i), {root().rawValue(), name("fetched-", i) + ".txt", false, name("contents of f", i), 1});
      service_.put(name("d", i), {root().rawValue(), name("folder-", i), true, "", 1});
      service_.put(name("d", i) + "-child", {name("d", i), "child.txt", false, "child", 1});
      service_.put(name("m", i), {root().rawValue(), name("modified-", i) + ".txt", false, "old", 1});
    }
    Host::Options options;
    options.stateFolder = dir_.path() / "state";
    options.visibleRoot = dir_.path() / "visible";
    options.preservedRoot = dir_.path() / "preserved";
    options.factory = &makeGatedExtension;
    options.services.mainExecutor = std::make_shared<SerialExecutor>("test main");
    options.services.clock = &clock_;
    options.services.scheduler = &clock_;
    options.domainOptions.clock = &clock_;
    options.runLoops = false;
    host_ = std::make_unique<Host>(std::move(options));
    host_->addDomain({"load", "Load"});
    domain_ = host_->requireDomain("load");
    domain_->list(root(), {});
  }
  ~DomainHostLoadTest() override {
    gate_.setOpen(true);
    for (Request request : {Request::fetch, Request::create, Request::modify}) service_.hold(request, false);
    threads_.clear();
    host_.reset();
    theService = nullptr;
    theGate = nullptr;
  }

  std::filesystem::path localFile(const std::string& contents) {
    const auto file = dir_.path() / ("local-" + std::to_string(++files_));
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  std::string run(Call& call) {
    const std::stop_token stop = call.stop.get_token();
    switch (call.kind) {
      case Kind::fetch:
        return readFile(domain_->fetch(ItemIdentifier(name("f", call.index)), nullptr, stop));
      case Kind::list: {
        std::string names;
        for (const ReplicaItem& child : domain_->list(ItemIdentifier(name("d", call.index)), stop)) {
          names += child.properties.filename;
        }
        return names;
      }
      case Kind::create:
        return domain_
            ->createFile(root(), name("new-", call.index) + ".txt", sources_.at(call.index), nullptr, stop)
            .properties.identifier.rawValue();
      case Kind::modify:
        return domain_->replaceContents(ItemIdentifier(name("m", call.index)), sources_.at(kPerKind + call.index),
                                        nullptr, stop)
            .properties.identifier.rawValue();
    }
    return {};
  }

  void start(Call& call) {
    threads_.emplace_back([this, &call] {
      try {
        call.result = run(call);
        call.outcome = "ok";
      } catch (const CancellationError&) {
        call.outcome = "cancelled";
      } catch (const std::exception& error) {
        call.outcome = error.what();
      }
      ++call.endings;
      call.ended = true;
    });
  }

  std::size_t pendingChanges() const {
    std::size_t count = 0;
    for (const ReplicaItem& child : domain_->replica().children(root())) count += child.pending != PendingChange::none;
    return count;
  }
  std::size_t logged(const std::string& prefix) const {
    return std::ranges::count_if(service_.log(), [&](const std::string& line) { return line.starts_with(prefix); });
  }

  database::testing::TempDir dir_;
  ManualClock clock_;
  ScriptedService service_;
  Gate gate_;
  std::unique_ptr<Host> host_;
  std::shared_ptr<DomainHost> domain_;
  std::vector<std::filesystem::path> sources_;
  int files_ = 0;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

TEST_F(DomainHostLoadTest, AHundredRequestsInFlightAllEndOnceAndCancellingHalfCancelsExactlyThose) {
  for (int i = 0; i < kPerKind; ++i) sources_.push_back(localFile(name("new contents ", i)));
  for (int i = 0; i < kPerKind; ++i) sources_.push_back(localFile(name("replaced contents ", i)));
  gate_.setOpen(false);
  for (Request request : {Request::fetch, Request::create, Request::modify}) service_.hold(request, true);

  // Every other call is cancelled once all are in flight.
  std::vector<std::unique_ptr<Call>> calls;
  // The calls' threads end before the calls go, also when an assertion ends the test early.
  const std::shared_ptr<void> joinFirst(nullptr, [this](void*) { threads_.clear(); });
  for (int i = 0; i < 4 * kPerKind; ++i) {
    calls.push_back(std::make_unique<Call>());
    Call& call = *calls.back();
    call.kind = static_cast<Kind>(i % 4);
    call.index = i / 4;
    call.cancel = i % 2 == 0 ? call.index % 2 == 0 : call.index % 2 == 1;
    start(call);
  }
  // In flight: each fetch and each listing waits at the service; each change
  // is recorded in the replica and the senders (a few at a time) wait at the service.
  ASSERT_TRUE(eventually([&] {
    const std::size_t sent = logged("create ") + logged("modify ");
    return logged("fetch ") == kPerKind && gate_.waiting() == kPerKind && pendingChanges() == 2 * kPerKind &&
           sent >= 1 && sent <= 4;
  }));
  EXPECT_TRUE(std::ranges::none_of(calls, [](const auto& call) { return call->ended.load(); }));

  for (const auto& call : calls) {
    if (call->cancel) call->stop.request_stop();
  }
  ASSERT_EQ(std::ranges::count_if(calls, [](const auto& call) { return call->cancel; }), 2 * kPerKind);
  // Those end, cancelled, while the others still wait for the service.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::all_of(calls, [](const auto& call) { return !call->cancel || call->ended.load(); });
  }));
  for (const auto& call : calls) {
    const std::string which = std::to_string(static_cast<int>(call->kind)) + " " + std::to_string(call->index);
    if (call->cancel) {
      EXPECT_EQ(call->outcome, "cancelled") << which;
    } else {
      EXPECT_FALSE(call->ended.load()) << which;
    }
  }

  gate_.setOpen(true);
  for (Request request : {Request::fetch, Request::create, Request::modify}) service_.hold(request, false);
  ASSERT_TRUE(eventually([&] { return std::ranges::all_of(calls, [](const auto& call) { return call->ended.load(); }); }));
  threads_.clear();
  for (const auto& call : calls) {
    EXPECT_EQ(call->endings.load(), 1);
    if (call->cancel) continue;
    ASSERT_EQ(call->outcome, "ok") << static_cast<int>(call->kind) << " " << call->index;
    if (call->kind == Kind::fetch) {
      EXPECT_EQ(call->result, name("contents of f", call->index));
    } else if (call->kind == Kind::list) {
      EXPECT_EQ(call->result, "child.txt");
    }
  }

  // A cancelled caller gave up waiting, not its change: after the next
  // signal every change is on the service, each exactly once.
  domain_->signal(root());
  domain_->sendPendingChanges({});
  EXPECT_EQ(pendingChanges(), 0u);
  const auto entries = service_.entries();
  for (int i = 0; i < kPerKind; ++i) {
    const auto made = std::ranges::count_if(entries, [&](const auto& entry) {
      return entry.second.parent == root().rawValue() && entry.second.name == name("new-", i) + ".txt" &&
             entry.second.contents == name("new contents ", i);
    });
    EXPECT_EQ(made, 1) << "new-" << i;
    EXPECT_EQ(entries.at(name("m", i)).contents, name("replaced contents ", i));
  }
  // A cancelled listing lists again when asked.
  for (const auto& call : calls) {
    if (call->kind == Kind::list && call->cancel) {
      EXPECT_EQ(domain_->list(ItemIdentifier(name("d", call->index)), {}).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace vantrel::host
