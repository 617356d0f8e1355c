// ScriptedPushRegistry: the PushRegistry of tests. It records what the code
// under test asks of it and delivers exactly what the test scripts, on the
// test's thread (which plays the main executor).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/push/push_registry.h"

namespace vantrel::push {

class ScriptedPushRegistry final : public PushRegistry {
 public:
  void setDelegate(std::weak_ptr<PushRegistryDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    hasDelegate_ = !delegate.expired();
    delegate_ = std::move(delegate);
    calls_.push_back(hasDelegate_ ? "setDelegate" : "removeDelegate");
  }

  void setDesiredPushTypes(std::set<PushType> types) override {
    std::lock_guard lock(mutex_);
    desired_ = std::move(types);
    calls_.push_back("setDesiredPushTypes");
  }

  // "setDelegate", "removeDelegate" and "setDesiredPushTypes", in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::set<PushType> desiredPushTypes() const {
    std::lock_guard lock(mutex_);
    return desired_;
  }
  // A delegate was set, not removed since, and still exists.
  bool hasDelegate() const {
    std::lock_guard lock(mutex_);
    return hasDelegate_ && !delegate_.expired();
  }

  // Each delivery calls the delegate on the calling thread, whatever types
  // were asked for (tests check that other types are ignored); false when
  // there is no delegate to call.
  bool deliverCredentials(Bytes token, PushType type = PushType::fileProvider) {
    const auto delegate = currentDelegate();
    if (!delegate) return false;
    delegate->didUpdateCredentials(*this, PushCredentials{std::move(token), type}, type);
    return true;
  }

  bool invalidateToken(PushType type = PushType::fileProvider) {
    const auto delegate = currentDelegate();
    if (!delegate) return false;
    delegate->didInvalidateToken(*this, type);
    return true;
  }

  struct PushOutcome {
    bool delivered = false;
    int completionsBeforeReturn = 0;  // completion calls made before the delegate returned
  };
  PushOutcome deliverIncomingPush(nlohmann::json dictionary, PushType type = PushType::fileProvider) {
    const auto delegate = currentDelegate();
    if (!delegate) return {};
    auto completions = std::make_shared<std::atomic<int>>(0);
    delegate->didReceiveIncomingPush(*this, PushPayload{std::move(dictionary), type}, type,
                                     [completions] { ++*completions; });
    return {true, completions->load()};
  }

 private:
  std::shared_ptr<PushRegistryDelegate> currentDelegate() const {
    std::lock_guard lock(mutex_);
    return hasDelegate_ ? delegate_.lock() : nullptr;
  }

  mutable std::mutex mutex_;
  std::weak_ptr<PushRegistryDelegate> delegate_;
  bool hasDelegate_ = false;
  std::set<PushType> desired_;
  std::vector<std::string> calls_;
};

}  // namespace vantrel::push
