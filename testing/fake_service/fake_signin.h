// The sign-in service of the fake: its browser authorization page
// "/user_management/authorize" and its token endpoint
// "/user_management/authenticate", on the sign-in host.
//
// Authorization page: GET with the query of a proof-key request (exactly
// client_id, response_type=code, provider=authkit, screen_hint=sign-in,
// redirect_uri, state, code_challenge, code_challenge_method=S256; the client
// id known, the redirect URI one of `redirectURIs`, the challenge 43
// base64url characters). A request that breaks these rules gets a 400 page
// and is never redirected. Otherwise the page shows `browserUser`, the demo
// account signed in at the "browser", with a form that posts the same items
// back to the same path; the post (or, with `approveAtOnce`, the GET itself)
// answers 302 to the redirect URI with "code" and "state" added. Without a
// browser user the page says so and offers no form. The code remembers the
// challenge, and the token endpoint requires the verifier that hashes to it.
//
// POST with "Content-Type: application/json" and a flat JSON object of
// strings, exactly one of:
//   {"grant_type":"authorization_code","code","code_verifier","client_id"}
//   {"grant_type":"refresh_token","refresh_token","client_id"}
// On success: 200 {"access_token","refresh_token"[,"user"]}. The access
// token has the form of a JSON Web Token whose payload carries "sub" (the
// user id) and "exp" (Unix seconds); it is registered with FakeState as a
// bearer token of the API that expires at "exp". A code is good once; a
// refresh token is replaced by a new one on every use while
// `rotateRefreshTokens` holds.
// Refusals: 400 {"error","error_description"} with "invalid_request" (a
// body of another shape, unknown or missing keys), "invalid_client",
// "unsupported_grant_type" or "invalid_grant" (unknown or used code, wrong
// verifier, unknown refresh token).
//
// It lives in FakeState as an extension: everything here requires the
// state's mutex (FakeService::state()).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_service/fake_state.h"

namespace vantrel::fake {

// The "user" member of the tokens: the profile of the signed-in user.
struct SignInProfile {
  std::optional<std::string> firstName{};
  std::optional<std::string> lastName{};
  std::string email{};
  std::optional<std::string> pictureURL{};
};

// A reply the endpoint gives instead of handling a request.
struct SignInReply {
  int status = 400;
  std::string body;  // sent as application/json

  // 400 {"error":"invalid_grant","error_description":...}
  static SignInReply invalidGrant();
  // 503 {"error":"temporarily_unavailable",...}
  static SignInReply unavailable();
};

struct SignInState {
  std::string clientId = "client_vantrel_test";
  // The redirect URIs registered for the client, compared as exact texts.
  std::vector<std::string> redirectURIs{"com.vantrel.app://callback"};
  // The account signed in at the browser; none: nobody.
  std::optional<std::string> browserUser{};
  // Redirect from the page at once instead of waiting for the form.
  bool approveAtOnce = false;
  WallClock::duration accessTokenLifetime = std::chrono::hours(1);
  bool rotateRefreshTokens = true;
  std::map<std::string, SignInProfile> profiles;  // by user id; without one, no "user"
  // Answers the next requests, first one first, before anything is read.
  std::deque<SignInReply> script;
  std::size_t requestCount = 0;  // every request to the endpoint, scripted ones included

  struct PendingCode {
    std::string userId;
    std::string challenge;  // base64url of the SHA-256 of the verifier
  };
  std::map<std::string, PendingCode> codes;          // by code; removed when used
  std::map<std::string, std::string> refreshTokens;  // live ones, to their user id

  // A code for `userId` that a browser sign-in would hand over with `verifier`.
  std::string issueCode(const std::string& userId, const std::string& verifier);
  // A code for `userId` whose exchange needs the verifier of `challenge`.
  std::string issueCodeForChallenge(const std::string& userId, std::string challenge);
  std::string issueRefreshToken(const std::string& userId);
};

SignInState& signIn(FakeState& state);

// The S256 challenge of `verifier`: base64url of its SHA-256, unpadded.
std::string codeChallenge(const std::string& verifier);

// A new access token of `userId` in the form of a JSON Web Token, valid for
// `lifetime` from now, registered with `state` as a bearer token.
std::string issueWebToken(FakeState& state, const std::string& userId, WallClock::duration lifetime);

}  // namespace vantrel::fake
