// The "continue in your browser" window of a running sign-in: "Sign in to
// Vantrel", 300 x 104, the label "Continue in your browser." and "Cancel"
// (Escape). Its close button, Cancel and Escape ask the browser sign-in to
// end (WorkOSBrowser::windowShouldClose); the window closes only when the
// sign-in itself ends.
#pragma once

#include "Vantrel/model/workos_browser.h"

namespace vantrel {

// The factory the model's environment takes.
SignInWindowFactory signInWindowFactory();

}  // namespace vantrel
