/*
 * Runs one interactive sign-in as two nested coroutines. signIn prepares the secrets and the URL,
 * authenticate waits for the callback, and signIn then checks it and exchanges the code on a
 * worker thread. The wait is a box held in pending_, through which deliverCallback,
 * windowShouldClose and a runtime stop end it from outside.
 */
#include "Vantrel/model/workos_browser.h"

#include <exception>
#include <utility>

#include "Vantrel/model/sign_in_request.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

SignInCancelled::SignInCancelled()
    : Error(std::string(kWebAuthenticationSessionErrorDomain), 1, "The user canceled the sign-in.") {}

WorkOSBrowser::WorkOSBrowser(Runtime& runtime, std::shared_ptr<DesktopServices> desktop, SignInWindowFactory window,
                             std::string signInServiceURL)
    : runtime_(runtime),
      desktop_(std::move(desktop)),
      windowFactory_(std::move(window)),
      signInServiceURL_(std::move(signInServiceURL)) {}

QCoro::Task<Tokens> WorkOSBrowser::signIn(Settings settings, Session session) {
  requireMainThread("WorkOSBrowser::signIn");
  const std::string verifier = randomSignInToken();
  const std::string state = randomSignInToken();
  const std::string url = authorizationURL(settings, signInServiceURL_, state, signInCodeChallenge(verifier));
  // authorizationURL has already thrown when no callback is configured, so the dereference holds
  // here.
  QCoro::Task<std::string> waiting = authenticate(url, settings.callback()->scheme());
  const std::string callback = co_await waiting;
  const std::string code = checkedCallbackCode(callback, settings, state);
  auto exchanging =
      runtime_.run([session, code, verifier](std::stop_token stop) { return session.exchange(code, verifier, stop); });
  co_return co_await exchanging;
}

QCoro::Task<std::string> WorkOSBrowser::authenticate(std::string url, std::string callbackScheme) {
  window_ = windowFactory_ ? windowFactory_(*this, url) : nullptr;
  CompletionBox<std::string> box(runtime_.context());
  // The ":" is added because lowerCaseScheme returns an empty text without one. The wait is
  // registered before the browser is opened, so that a quick callback finds it.
  pending_.emplace(Pending{box, lowerCaseScheme(callbackScheme + ":")});
  const std::stop_callback onStop(runtime_.stopToken(), [box]() mutable {
    box.fail(std::make_exception_ptr(CancellationError()));
  });
  if (!desktop_->openURL(url)) box.fail(std::make_exception_ptr(SyncError::signInRequired()));

  // The outcome is kept aside so that success and failure share the cleanup below. pending_ is
  // cleared first, so from then on a late callback or close request finds no wait.
  std::exception_ptr failure;
  std::string callback;
  try {
    callback = co_await box;
  } catch (...) {
    failure = std::current_exception();
  }
  pending_.reset();
  if (window_) window_->close();
  window_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return callback;
}

bool WorkOSBrowser::windowShouldClose() {
  // Only ends the wait; authenticate closes the window when it resumes.
  if (pending_) pending_->box.fail(std::make_exception_ptr(SignInCancelled()));
  return false;
}

bool WorkOSBrowser::deliverCallback(const std::string& url) {
  if (!pending_ || lowerCaseScheme(url) != pending_->callbackScheme) return false;
  return pending_->box.complete(url);
}

}  // namespace vantrel
