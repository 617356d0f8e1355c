// How a failure reported by GLib or libsecret becomes a KeychainError.
#pragma once

#include <glib.h>

#include <cstdint>
#include <span>

#include "platform/keychain/keychain_error.h"

namespace vantrel::keychain {

// The KeychainError for `error`, which ended a Secret Service call:
// - the status classifies it: an unreachable bus or service gives
//   errSecNotAvailable, a locked collection errSecInteractionNotAllowed, a
//   missing collection errSecNoSuchKeychain, a dismissed prompt
//   errSecUserCanceled, anything else errSecInternalComponent;
// - the user info keeps the GLib domain ("GErrorDomain", the quark's text) and
//   code ("GErrorCode", decimal);
// - the description is the status's text followed by GLib's message, in which
//   every occurrence of `secret` (the data of the call) is replaced, so that the
//   data never reaches an error even when a peer echoes it.
// Cancellations that this layer asked for itself (time limit, stop token) are
// told apart by the caller before this mapping.
KeychainError secretServiceError(const GError& error, std::span<const std::uint8_t> secret = {});

}  // namespace vantrel::keychain
