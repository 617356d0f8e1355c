// ProviderExtension: the File Provider extension of one domain, the object
// the plug-in's factory makes for the host.
//
// It owns the domain's DomainContext, made once when the extension is made;
// a failed start is kept for the extension's whole life, and every request
// then fails with that error (mapped by the request's completion; the
// enumerator hands it on unmapped). The extension has no other state: each
// request lives on its own thread with its own ExtensionContext.
//
// The request frame (startRequest): the request method creates the
// progress with the request's unit count, starts the request's thread, makes
// cancelling the progress stop that thread's token, and returns the progress
// at once. On the thread (withContext):
//   1. a failed start completes the request with the stored error;
//   2. DomainContext::context() makes the request's context;
//   3. ExtensionContext::requireActive();
//   4. the operation;
//   5. requireActive() again; on success the progress's completed count is
//      set to its total (as the total then is) and the request completes
//      with the operation's result;
//   6. an error of 4 or 5 that is a forbidden refusal of the service (any
//      status) first asks the domain to refresh (not waited for);
//   7. the request completes with the error, unmapped: the request's own
//      completion maps it through finderError.
// Errors of steps 1 to 3 never trigger a refresh.
//
// Once made, the extension starts crash reporting for the process (once
// per process, on the host's main executor) and, when its start failed and
// reporting runs, reports one "Vantrel.FinderStartup" error (never the
// start-up error itself).
//
// Threads and lifetime: every method may be called from any thread at once.
// invalidate() stops the domain's refresh loop but not running requests;
// destroying the extension asks its running requests to stop and waits for
// them, so no thread runs the extension's code once it is gone.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VantrelFileProvider/extension_environment.h"
#include "platform/base/task_set.h"
#include "platform/fileprovider/progress.h"
#include "platform/fileprovider/replicated_extension.h"

namespace vantrel {

class DomainContext;
class ExtensionContext;
struct FinderWriteAnswer;

class ProviderExtension final : public fp::ReplicatedExtension, public fp::CustomActionExtension {
 public:
  // The unit counts of the requests' progress.
  static constexpr std::int64_t kWriteUnits = 1'000'000;  // create, modify
  static constexpr std::int64_t kRequestUnits = 1;        // every other request

  // The result of a request that has none (delete).
  using Nothing = std::monostate;
  // What a request does with its context; runs on the request's thread,
  // may report on the request's progress, and stops (throwing
  // CancellationError) once `stop` is requested.
  template <class T>
  using Operation = std::function<T(const ExtensionContext& context, fp::Progress& progress, std::stop_token stop)>;
  // Receives the operation's result, or none and the (unmapped) error.
  // Called exactly once, on the request's thread. Must not throw.
  template <class T>
  using Completion = std::function<void(std::optional<T> result, std::exception_ptr error)>;

  // Starts the domain of `environment.host.domain` (DomainContext::start),
  // keeping its failure, and the crash-report start. Never throws but for
  // want of memory or threads.
  explicit ProviderExtension(ExtensionEnvironment environment);
  // Stops and waits for the running requests.
  ~ProviderExtension() override;

  // The domain's context; null after a failed start.
  const std::shared_ptr<DomainContext>& domainContext() const noexcept { return context_; }
  // The start's error; null after a successful start.
  const std::exception_ptr& startError() const noexcept { return startError_; }

  // Stops the domain's refresh loop. Does nothing after a failed start.
  void invalidate() override;

  // The request frame above, on `identifier` (the item, or the parent of a
  // new item), with progress of `units` units.
  template <class T>
  std::shared_ptr<fp::Progress> startRequest(const fp::ItemIdentifier& identifier, bool writing, std::int64_t units,
                                             Operation<T> operation, Completion<T> completion);

  // fp::ReplicatedExtension
  std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier& identifier, const fp::Request& request,
                                     ItemCompletion completion) override;
  std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                              const std::optional<fp::ItemVersion>& version,
                                              const fp::Request& request, FetchCompletion completion) override;
  std::shared_ptr<fp::Progress> createItem(std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields fields,
                                           std::optional<std::filesystem::path> contents,
                                           fp::CreateItemOptions options, const fp::Request& request,
                                           WriteCompletion completion) override;
  std::shared_ptr<fp::Progress> modifyItem(std::shared_ptr<const fp::Item> item, const fp::ItemVersion& baseVersion,
                                           fp::ItemFields changedFields,
                                           std::optional<std::filesystem::path> contents,
                                           fp::ModifyItemOptions options, const fp::Request& request,
                                           WriteCompletion completion) override;
  std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                                           fp::DeleteItemOptions options, const fp::Request& request,
                                           DeleteCompletion completion) override;
  // The enumerator of `container`. Throws a failed start's error unchanged,
  // and the errors of reading the account record and making the context.
  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container,
                                             const fp::Request& request) override;

  // fp::CustomActionExtension
  std::shared_ptr<fp::Progress> performAction(const std::string& actionIdentifier,
                                              std::vector<fp::ItemIdentifier> items,
                                              ActionCompletion completion) override;

 private:
  // The frame with the operation's result kept by the caller: `operation`
  // runs the operation, `finish` completes with null or the error.
  using ErasedOperation =
      std::function<void(const ExtensionContext& context, fp::Progress& progress, std::stop_token stop)>;
  using Finish = std::function<void(std::exception_ptr error)>;

  std::shared_ptr<fp::Progress> launch(const fp::ItemIdentifier& identifier, bool writing, std::int64_t units,
                                       ErasedOperation operation, Finish finish);
  // Steps 1 to 7 of the frame, on the request's thread.
  void withContext(const fp::ItemIdentifier& identifier, bool writing, fp::Progress& progress,
                   const ErasedOperation& operation, const Finish& finish, std::stop_token stop) const;
  // The completion of create and modify (provider_extension_writes.cpp):
  // hands `completion` the answer, or no item, no fields, false and the
  // mapped error; after a success it then signals the working set.
  Completion<FinderWriteAnswer> completeWrite(WriteCompletion completion) const;
  // Asks the system to enumerate the working set again (a refusal is only
  // logged). Nothing after a failed start.
  void signalWorkingSet() const;

  // The custom action's request on its thread (provider_extension_actions.cpp):
  // returns on success, throws the failure (unmapped).
  void runAction(const std::string& actionIdentifier, const std::vector<fp::ItemIdentifier>& items,
                 std::stop_token stop) const;

  // Runs the crash-report start on the main executor (waited for on a
  // thread of the extension, so that it never runs after the extension).
  void startCrashReporting();

  ExtensionEnvironment environment_;
  std::shared_ptr<DomainContext> context_;  // null after a failed start
  std::exception_ptr startError_;           // null after a successful start
  TaskSet requests_;                        // last: requests end before the context is released
};

template <class T>
std::shared_ptr<fp::Progress> ProviderExtension::startRequest(const fp::ItemIdentifier& identifier, bool writing,
                                                              std::int64_t units, Operation<T> operation,
                                                              Completion<T> completion) {
  auto result = std::make_shared<std::optional<T>>();
  return launch(
      identifier, writing, units,
      [operation = std::move(operation), result](const ExtensionContext& context, fp::Progress& progress,
                                                 std::stop_token stop) {
        result->emplace(operation(context, progress, std::move(stop)));
      },
      [completion = std::move(completion), result](std::exception_ptr error) {
        if (error) {
          completion(std::nullopt, std::move(error));
        } else {
          completion(std::move(*result), nullptr);
        }
      });
}

}  // namespace vantrel
