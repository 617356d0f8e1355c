// The desktop's activation token. On Wayland the compositor gives a program
// that it starts from a click a token in XDG_ACTIVATION_TOKEN; a window that
// presents it when it asks to be activated gets the focus (the toolkit takes
// the token from the environment then and removes it). A second start of the
// application hands its token to the running instance, which puts it in the
// same place, so that the window it brings up for that start (the settings
// window, an alert) or the file manager window it asks for may come to the
// front.
//
// The environment is the process's: call these on the GUI thread only.
#pragma once

#include <optional>
#include <string>

namespace vantrel::instance {

inline constexpr const char* kActivationTokenVariable = "XDG_ACTIVATION_TOKEN";

// The token this process was started with; none when there is none or it
// could not travel (isValidActivationToken). Leaves it in place.
std::optional<std::string> activationTokenOfThisStart();

// Makes `token` the one the next activated window, or the next file manager
// request, uses.
void offerActivationToken(const std::string& token);

// The offered token, removed so that it is used once; empty when there is
// none.
std::string takeActivationToken();

}  // namespace vantrel::instance
