// The "continue in your browser" window of a running sign-in: "Sign in to
// Vantrel", 300 x 104, the label "Continue in your browser." and "Cancel"
// (Escape). Its close button, Cancel and Escape ask the browser sign-in to
// end (WorkOSBrowser::windowShouldClose); the window closes only when the
// sign-in itself ends.
//
// When the browser's callback has not come back after `hintDelay` (the
// desktop has no handler for the callback's scheme, the browser's prompt to
// open Vantrel was declined, or no browser page opened at all), the window
// grows a note saying what to check and "Copy Link", which puts the sign-in
// page's address on the clipboard to open by hand.
#pragma once

#include <chrono>

#include "Vantrel/model/workos_browser.h"

namespace vantrel {

inline constexpr std::chrono::milliseconds kSignInHintDelay = std::chrono::seconds(20);

// The factory the model's environment takes.
SignInWindowFactory signInWindowFactory(std::chrono::milliseconds hintDelay = kSignInHintDelay);

}  // namespace vantrel
