// WorkOSBrowser: the application's interactive sign-in.
//
// One sign-in: draw a verifier and a state, open the sign-in service's
// authorization page in the user's default browser, show a small window that
// says to continue there, wait until the browser hands the callback URL back
// (the desktop starts the application with it, and a second process forwards
// it to this one: see InstanceServer and UrlRouter), check the callback and
// trade its code for tokens with Session::exchange. Nothing outlives one
// call: no tokens, no verifier, no state.
//
// The wait has no time limit. It ends exactly once, with the first of:
//   a callback URL of the callback scheme (deliverCallback);
//   the user closing the window, pressing its Cancel button or Escape
//     (windowShouldClose): SignInCancelled;
//   the browser failing to start: SyncError::signInRequired;
//   the runtime stopping (the model is going away): CancellationError.
// Whatever arrives after that is ignored. The window is closed only once the
// wait has ended.
//
// GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "Vantrel/model/completion_box.h"
#include "Vantrel/model/desktop_services.h"
#include "Vantrel/model/runtime.h"
#include "platform/base/error.h"
#include "sync/account/session.h"
#include "sync/account/tokens.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// The error domain of an interactive sign-in session that the user ended.
inline constexpr std::string_view kWebAuthenticationSessionErrorDomain =
    "com.apple.AuthenticationServices.WebAuthenticationSession";

// The user ended the sign-in (the window's close button, Cancel, Escape).
// Code 1 (canceled login). Companion::report shows it as "Sign-in canceled."
// and logs nothing.
class SignInCancelled : public Error {
 public:
  SignInCancelled();
};

class WorkOSBrowser;

// The "continue in your browser" window of a running sign-in, shown by the
// application's shell: titled "Sign in to Vantrel", 300 by 104, with the
// label "Continue in your browser." and a "Cancel" button bound to Escape.
// Its close button, Cancel and Escape all call windowShouldClose() of the
// browser it was made for and never close the window themselves. It may
// offer the sign-in page's address, for a browser that never showed it.
class SignInWindow {
 public:
  virtual ~SignInWindow() = default;
  // Closes the window for good. Called once, when the sign-in has ended.
  virtual void close() = 0;
};

// Shows the window of a sign-in of `browser` that opened `pageURL` (the
// sign-in page) in the browser; may return null (no window, as in tests
// that drive windowShouldClose themselves).
using SignInWindowFactory =
    std::function<std::unique_ptr<SignInWindow>(WorkOSBrowser& browser, const std::string& pageURL)>;

class WorkOSBrowser {
 public:
  // `signInServiceURL`: "https://" + the sign-in service's API host (the
  // host of the token endpoint, AccountServices::signInServiceURL).
  WorkOSBrowser(Runtime& runtime, std::shared_ptr<DesktopServices> desktop, SignInWindowFactory window,
                std::string signInServiceURL);

  // The tokens of a completed sign-in (not stored: the caller checks the
  // account first). Throws SyncError::configuration "The WorkOS callback is
  // unavailable." or "Invalid WorkOS sign-in URL.", randomSignInToken's
  // POSIXError, the errors of the wait (above), SyncError::invalidResponse
  // "WorkOS returned an invalid sign-in callback." for a callback that fails
  // checkedCallbackCode, and the errors of Session::exchange unchanged.
  QCoro::Task<Tokens> signIn(Settings settings, Session session);

  // Shows the window, opens `url` in the browser and waits as described
  // above for a URL whose scheme is `callbackScheme` (any letter case).
  QCoro::Task<std::string> authenticate(std::string url, std::string callbackScheme);

  // The window asks to close: ends a running wait with SignInCancelled.
  // Always false: the window is closed by the end of the wait, not by the
  // user's click.
  bool windowShouldClose();

  // Hands `url` to the running wait. False, and nothing happens, when no wait
  // runs, when it has ended already, or when `url` is not of its callback
  // scheme. Never logs the URL: it carries a one-time code.
  bool deliverCallback(const std::string& url);

  // Whether a wait is running.
  bool signingIn() const noexcept { return pending_.has_value(); }

 private:
  // The running wait: its box and the scheme it accepts.
  struct Pending {
    CompletionBox<std::string> box;
    std::string callbackScheme;
  };

  Runtime& runtime_;
  std::shared_ptr<DesktopServices> desktop_;
  SignInWindowFactory windowFactory_;
  std::string signInServiceURL_;
  std::optional<Pending> pending_;        // set while a wait runs
  std::unique_ptr<SignInWindow> window_;  // the window of the running sign-in
};

}  // namespace vantrel
