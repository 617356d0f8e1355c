/*
 * Carries push tokens from the registry's callbacks to the service. A callback changes the stored
 * token under the mutex and hands the request to a background task through replaceOperation, so no
 * callback waits for the network. A new token or a returning network starts registerLoop, and a
 * withdrawn token starts unregister. The tasks work on their own copy of the token and otherwise
 * read only members that are fixed at construction, so they never need the mutex.
 */
#include "VantrelFileProvider/finder_push_registrar.h"

#include <chrono>
#include <utility>

#include "VantrelFileProvider/finder_log.h"
#include "platform/base/error.h"
#include "platform/base/hex.h"
#include "sync/engine/engine_errors.h"

namespace vantrel {

namespace {

constexpr int kLastAttempt = 3;  // four attempts in all

// A refusal that another attempt would not change.
bool isFinalRefusal(const std::exception_ptr& error) {
  return isServiceError(error, SyncError::ServiceCode::forbidden) ||
         isServiceError(error, SyncError::ServiceCode::invalid_token);
}

}  // namespace

std::shared_ptr<FinderPushRegistrar> FinderPushRegistrar::make(std::unique_ptr<push::PushRegistry> registry,
                                                               FinderPushClient client, std::string environment,
                                                               std::string domain,
                                                               FinderPushClient::Authorization authorization,
                                                               Clock& clock) {
  auto registrar = std::make_shared<FinderPushRegistrar>(Passkey{}, std::move(registry), std::move(client),
                                                         std::move(environment), std::move(domain),
                                                         std::move(authorization), clock);
  // The registry needs a shared pointer to its delegate, which exists only after construction,
  // hence this factory. The types are asked for last, so that a token delivered in response finds
  // the delegate in place.
  registrar->registry_->setDelegate(registrar);
  registrar->registry_->setDesiredPushTypes({push::PushType::fileProvider});
  return registrar;
}

FinderPushRegistrar::FinderPushRegistrar(Passkey, std::unique_ptr<push::PushRegistry> registry,
                                         FinderPushClient client, std::string environment, std::string domain,
                                         FinderPushClient::Authorization authorization, Clock& clock)
    : registry_(std::move(registry)),
      client_(std::move(client)),
      environment_(std::move(environment)),
      domain_(std::move(domain)),
      authorization_(std::move(authorization)),
      clock_(clock) {}

FinderPushRegistrar::~FinderPushRegistrar() {
  // Tasks hold a plain `this` and do not keep the registrar alive, so they must have ended before
  // its members go. Cancelling first cuts short a wait between attempts.
  tasks_.cancelAll();
  tasks_.waitAll();
}

std::string FinderPushRegistrar::tokenText(const Bytes& token) { return hex::lower(token); }

void FinderPushRegistrar::didUpdateCredentials(push::PushRegistry&, const push::PushCredentials& credentials,
                                               push::PushType type) {
  if (type != push::PushType::fileProvider) return;
  std::string text = tokenText(credentials.token);
  std::lock_guard lock(mutex_);
  // Checked under the lock that invalidate() takes, so a token arriving late cannot start work
  // after it.
  if (invalidated_) return;
  token_ = text;
  replaceOperation([this, text](std::stop_token stop) { registerLoop(text, std::move(stop)); });
}

void FinderPushRegistrar::networkReturned() {
  std::lock_guard lock(mutex_);
  if (!token_) return;
  replaceOperation([this, text = *token_](std::stop_token stop) { registerLoop(text, std::move(stop)); });
}

void FinderPushRegistrar::didInvalidateToken(push::PushRegistry&, push::PushType type) {
  if (type != push::PushType::fileProvider) return;
  std::lock_guard lock(mutex_);
  // Stops a registration still under way even if no token is stored.
  if (operation_) operation_->request_stop();
  operation_.reset();
  if (!token_) return;
  // The exchange empties `token_` before the removal starts, so a network return afterwards cannot
  // register the withdrawn token again.
  replaceOperation([this, text = *std::exchange(token_, std::nullopt)](std::stop_token stop) {
    unregister(text, std::move(stop));
  });
}

void FinderPushRegistrar::didReceiveIncomingPush(push::PushRegistry&, const push::PushPayload& payload,
                                                 push::PushType type, std::function<void()> completion) {
  const auto& dictionary = payload.dictionary;
  if (type == push::PushType::fileProvider && dictionary.is_object()) {
    // The type is tested before the value is read, because reading a non-string as a string would
    // throw and skip the completion below.
    const auto named = dictionary.find("domain");
    if (named != dictionary.end() && named->is_string() && named->get<std::string>() == domain_) {
      finder_log::workingSetPushReceived();
    }
  }
  completion();
}

void FinderPushRegistrar::invalidate() {
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    token_.reset();
    if (operation_) operation_->request_stop();
    operation_.reset();
  }
  // Called after the lock is released, so the mutex is not held during a call into the registry.
  registry_->setDelegate({});
}

void FinderPushRegistrar::replaceOperation(Work work) {
  if (operation_) operation_->request_stop();
  // Cleared before the spawn: if no thread can be started, no stop source of the old work is left
  // behind.
  operation_.reset();
  try {
    operation_ = tasks_.spawn(std::move(work));
  } catch (const std::system_error& error) {
    finder_log::pushRegistrationFailed(std::make_exception_ptr(error));
  }
}

void FinderPushRegistrar::registerLoop(const std::string& token, std::stop_token stop) const {
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr failure;
    try {
      client_.registerToken(token, environment_, authorization_, stop);
      finder_log::pushRegistrationAccepted();
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Stopped work ends without a log line, even if the request failed for another reason at that
    // moment.
    if (isCancellation(failure) || stop.stop_requested()) return;
    finder_log::pushRegistrationFailed(failure);
    if (isFinalRefusal(failure) || attempt == kLastAttempt) return;
    try {
      // The wait doubles: attempts 0, 1 and 2 are followed by 1, 2 and 4 seconds. Attempt 3 has
      // already returned above, so a full series waits 7 seconds in all.
      clock_.sleepFor(std::chrono::seconds(1 << attempt), stop);
    } catch (const CancellationError&) {
      return;
    }
  }
}

void FinderPushRegistrar::unregister(const std::string& token, std::stop_token stop) const {
  try {
    client_.unregister(token, authorization_, stop);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // There is no second attempt, since the token was forgotten before this work began.
    if (!isCancellation(failure)) finder_log::pushTokenRemovalFailed(failure);
  }
}

}  // namespace vantrel
