// The pieces of one browser sign-in that need no window and no browser: the
// proof key and state, the authorization URL, and the check of the callback
// that the sign-in service redirects to.
//
// An authorization-code request with a proof key (S256): the application
// keeps a random verifier in memory, sends only its SHA-256 digest (the
// challenge) in the authorization URL, and proves with the verifier when it
// trades the code for tokens. An independent random state travels through
// the browser and must come back unchanged, so that a callback the user did
// not start is refused. Neither the verifier nor the state is ever logged.
#pragma once

#include <string>
#include <string_view>

#include "sync/foundation/settings.h"

namespace vantrel {

// 32 random bytes from the kernel, as base64url without padding: 43
// characters of [A-Za-z0-9_-]. Throws POSIXError when the kernel has no
// random bytes to give.
std::string randomSignInToken();

// The S256 challenge of `verifier`: base64url, without padding, of the
// SHA-256 digest of its UTF-8 bytes (43 characters).
std::string signInCodeChallenge(std::string_view verifier);

// The scheme of `url` (the text before its first ":"), lower-cased; empty
// when there is no ":".
std::string lowerCaseScheme(std::string_view url);

// The authorization endpoint of the sign-in service at `signInServiceURL`
// ("https://" + its API host, the host of the token endpoint) with the path
// "/user_management/authorize" and exactly these query items, in this order:
// client_id, response_type=code, provider=authkit, screen_hint=sign-in,
// redirect_uri (the configured callback's text), state, code_challenge,
// code_challenge_method=S256. Every value byte but the unreserved ones is
// percent-encoded (http::percentEncode), so the service decodes exactly the
// configured callback text. Throws
// SyncError::configuration "The WorkOS callback is unavailable." when the
// configuration has no callback or it has no scheme, and "Invalid WorkOS
// sign-in URL." when the result is not a URL.
std::string authorizationURL(const Settings& settings, std::string_view signInServiceURL, std::string_view state,
                             std::string_view challenge);

// The authorization code of `callback`, the URL the sign-in service
// redirected to, after these checks (all textual, never through a URL
// library that would normalise case or escapes):
// - `callback` with its query ("?" up to a fragment or the end) removed is
//   exactly the configured callback's text (scheme, host, path, no fragment);
// - its query holds exactly one item named "state" (names are compared
//   exactly after percent-decoding), whose value is `state`;
// - and exactly one item named "code", whose value is not empty.
// Other items are ignored. Any failure throws SyncError::invalidResponse
// "WorkOS returned an invalid sign-in callback.", which never quotes the URL.
std::string checkedCallbackCode(std::string_view callback, const Settings& settings, std::string_view state);

}  // namespace vantrel
