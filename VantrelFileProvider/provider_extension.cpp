/*
 * Runs the host's requests for one domain. The constructor starts the domain context or keeps the
 * error, which later requests and enumerators then report. launch() puts a request on a thread of
 * its own and returns its progress at once; withContext() runs the operation there and hands the
 * outcome to the finish callback. enumerator() answers directly, choosing between the account's
 * and a single workspace's enumerator.
 */
#include "VantrelFileProvider/provider_extension.h"

#include <system_error>
#include <utility>

#include "VantrelFileProvider/account_enumerator.h"
#include "VantrelFileProvider/crash_reporting.h"
#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_enumerator.h"
#include "VantrelFileProvider/finder_error.h"
#include "platform/base/error.h"
#include "sync/engine/engine_errors.h"

namespace vantrel {

ProviderExtension::ProviderExtension(ExtensionEnvironment environment) : environment_(std::move(environment)) {
  try {
    context_ = DomainContext::start(environment_);
  } catch (...) {
    // Kept rather than thrown, so the extension still exists and can give the host this error as
    // an answer.
    startError_ = std::current_exception();
  }
  startCrashReporting();
}

// The request threads use this object, so they are told to stop and then joined before its members
// go.
ProviderExtension::~ProviderExtension() {
  requests_.cancelAll();
  requests_.waitAll();
}

void ProviderExtension::startCrashReporting() {
  // Read here and captured by value, so the thread needs only the result and not the exception.
  const bool failed = startError_ != nullptr;
  try {
    requests_.spawn([this, failed](std::stop_token stop) {
      try {
        // The start runs on the main executor while this thread waits. The stop token lets the
        // destructor end that wait.
        environment_.host.mainExecutor->postAndWait(
            [this, failed] {
              const bool started = environment_.startCrashReporting();
              reportFinderStartupFailure(failed, started, *environment_.crashReporter);
            },
            std::move(stop));
      } catch (...) {
        // Cancelled by the extension's end before it ran, or failed: crash
        // reporting is best effort and says nothing.
      }
    });
  } catch (const std::system_error&) {
    // No thread: the process goes without crash reporting from here.
  }
}

void ProviderExtension::invalidate() {
  if (context_) context_->invalidate();
}

// Each path calls finish once: here when no thread could be started, otherwise at the end of
// withContext(). The progress is returned even after a failure.
std::shared_ptr<fp::Progress> ProviderExtension::launch(const fp::ItemIdentifier& identifier, bool writing,
                                                        std::int64_t units, ErasedOperation operation,
                                                        Finish finish) {
  auto progress = std::make_shared<fp::Progress>(units);
  std::optional<std::stop_source> task;
  try {
    task = requests_.spawn([this, identifier, writing, progress, operation, finish](std::stop_token stop) {
      withContext(identifier, writing, *progress, operation, finish, std::move(stop));
    });
  } catch (const std::system_error&) {
    finish(std::current_exception());
    return progress;
  }
  if (!task) {
    finish(std::make_exception_ptr(CancellationError()));  // the extension is going away
    return progress;
  }
  // The copied stop source shares its state with the running task, so cancelling the progress
  // stops that task. If the task has already ended, the request has no effect.
  progress->setCancellationHandler([stop = *task]() mutable { stop.request_stop(); });
  return progress;
}

void ProviderExtension::withContext(const fp::ItemIdentifier& identifier, bool writing, fp::Progress& progress,
                                    const ErasedOperation& operation, const Finish& finish,
                                    std::stop_token stop) const {
  if (!context_) return finish(startError_);
  std::shared_ptr<ExtensionContext> context;
  try {
    context = context_->context(identifier, writing);
    context->requireActive();
  } catch (...) {
    return finish(std::current_exception());
  }
  std::exception_ptr failure;
  try {
    operation(*context, progress, std::move(stop));
    // Checked again because the context may have ended while the operation ran; its result is then
    // reported as a failure.
    context->requireActive();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // Upload reports stop one unit short of the total, so this step is what completes the
    // progress, and it happens before finish is called.
    progress.setCompletedUnitCount(progress.totalUnitCount());
    return finish(nullptr);
  }
  // A forbidden answer may mean that access has changed, so the domain is refreshed; the request
  // still fails with the original error.
  if (isServiceError(failure, SyncError::ServiceCode::forbidden)) context_->refresh();
  finish(failure);
}

std::shared_ptr<fp::Enumerator> ProviderExtension::enumerator(const fp::ItemIdentifier& container,
                                                              const fp::Request&) {
  if (!context_) std::rethrow_exception(startError_);
  const std::optional<AccountMount> account = context_->currentAccount();
  const bool accountContainer = container == fp::ItemIdentifier::rootContainer() ||
                                container == fp::ItemIdentifier::workingSet() ||
                                container == fp::ItemIdentifier::trashContainer();
  // Without an account or its anchors, these three containers fall through to the enumerators of a
  // single workspace below.
  if (account && context_->anchors() && accountContainer) {
    return std::make_shared<AccountEnumerator>(context_, *account, container);
  }
  auto context = context_->context(container, false);
  if (container == fp::ItemIdentifier::workingSet()) {
    return std::make_shared<FinderEnumerator>(std::move(context), Scope::workingSet());
  }
  if (container == fp::ItemIdentifier::trashContainer()) {
    return std::make_shared<FinderEnumerator>(std::move(context), Scope::trash());
  }
  // The scope is built first because the next line moves the context away.
  Scope scope = Scope::children(context->itemID(container));
  return std::make_shared<FinderEnumerator>(std::move(context), std::move(scope));
}

}  // namespace vantrel
