// The sign-in host's token endpoint; see fake_signin.h for its contract.
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/base/uuid.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_signin.h"
#include "testing/fake_service/fake_transfer_routes.h"

namespace vantrel::fake {

namespace {

using Object = std::map<std::string, std::string>;

// A refusal of the sign-in service, in its own error shape.
class SignInRefusal : public std::runtime_error {
 public:
  SignInRefusal(std::string error, std::string description)
      : std::runtime_error(std::move(description)), error_(std::move(error)) {}
  const std::string& error() const noexcept { return error_; }

 private:
  std::string error_;
};

std::string errorBody(const std::string& error, const std::string& description) {
  return nlohmann::ordered_json{{"error", error}, {"error_description", description}}.dump();
}

// Base64 in the URL alphabet and without padding. A 32-byte digest encodes to 44 characters ending
// in one "=", so 43 remain.
std::string base64url(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL. For 32 bytes that is 4 * 11 + 1 = 45.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this drops it from the string.
  text.resize(static_cast<std::size_t>(length));
  std::erase(text, '=');
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// The body as a flat object of strings with exactly the keys `keys`.
Object grantFields(const loopback::RecordedRequest& request) {
  const std::string type = request.header("Content-Type").value_or("");
  // Parameters after the media type are ignored: "application/json; charset=utf-8" passes. Without
  // a semicolon find gives npos and the whole value is compared, case included.
  if (type.substr(0, type.find(';')) != "application/json") {
    throw SignInRefusal("invalid_request", "The body must be application/json.");
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which is no object and so
  // meets the same refusal as an array or a number.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) throw SignInRefusal("invalid_request", "The body must be a JSON object.");
  Object fields;
  for (const auto& [key, value] : body.items()) {
    if (!value.is_string()) throw SignInRefusal("invalid_request", "The value of " + key + " is not a string.");
    fields[key] = value.get<std::string>();
  }
  return fields;
}

// Unexpected keys are reported before missing ones. Once this returns, the callers can read each
// listed key with at() without a throw.
void requireKeys(const Object& fields, const std::set<std::string>& keys) {
  for (const auto& [key, value] : fields) {
    if (!keys.contains(key)) throw SignInRefusal("invalid_request", "Unexpected parameter " + key + ".");
  }
  for (const std::string& key : keys) {
    if (!fields.contains(key)) throw SignInRefusal("invalid_request", "Missing parameter " + key + ".");
  }
}

// An absent optional field is left out rather than sent as null; the email is written in every
// case.
nlohmann::ordered_json profileJSON(const SignInProfile& profile) {
  nlohmann::ordered_json user = nlohmann::ordered_json::object();
  if (profile.firstName) user["first_name"] = *profile.firstName;
  if (profile.lastName) user["last_name"] = *profile.lastName;
  user["email"] = profile.email;
  if (profile.pictureURL) user["profile_picture_url"] = *profile.pictureURL;
  return user;
}

// Issues a fresh access token on each call and pairs it with the refresh token the caller chose.
// The "user" member appears only when a profile is stored for the user.
std::string tokensFor(FakeState& state, const std::string& userId, std::string refreshToken) {
  SignInState& service = signIn(state);
  nlohmann::ordered_json tokens{{"access_token", issueWebToken(state, userId, service.accessTokenLifetime)},
                                {"refresh_token", std::move(refreshToken)}};
  if (const auto profile = service.profiles.find(userId); profile != service.profiles.end()) {
    tokens["user"] = profileJSON(profile->second);
  }
  return tokens.dump();
}

std::string exchangeCode(FakeState& state, const Object& fields) {
  requireKeys(fields, {"grant_type", "code", "code_verifier", "client_id"});
  SignInState& service = signIn(state);
  const auto code = service.codes.find(fields.at("code"));
  if (code == service.codes.end()) throw SignInRefusal("invalid_grant", "The code is unknown or was used.");
  // Copied because the erase below invalidates the iterator, while the challenge and the user are
  // still needed.
  const SignInState::PendingCode pending = code->second;
  // The code is spent before the verifier is checked, so one attempt with a wrong verifier uses it
  // up, and a second with the right one gets invalid_grant.
  service.codes.erase(code);
  if (pending.challenge != codeChallenge(fields.at("code_verifier"))) {
    throw SignInRefusal("invalid_grant", "The code verifier does not match.");
  }
  return tokensFor(state, pending.userId, service.issueRefreshToken(pending.userId));
}

std::string refresh(FakeState& state, const Object& fields) {
  requireKeys(fields, {"grant_type", "refresh_token", "client_id"});
  SignInState& service = signIn(state);
  const auto token = service.refreshTokens.find(fields.at("refresh_token"));
  if (token == service.refreshTokens.end()) throw SignInRefusal("invalid_grant", "The refresh token is invalid.");
  // Copied before the entry can be erased under rotation.
  const std::string userId = token->second;
  // Without rotation the client gets back the refresh token it sent, which stays usable. With
  // rotation the old one is erased first, so sending it again is an invalid_grant.
  if (!service.rotateRefreshTokens) return tokensFor(state, userId, token->first);
  service.refreshTokens.erase(token);
  return tokensFor(state, userId, service.issueRefreshToken(userId));
}

loopback::ScriptedReply authenticate(RouteContext& context) {
  SignInState& service = signIn(context.state);
  // Counted before anything else, so scripted and refused requests count as well.
  ++service.requestCount;
  // Scripted replies go out first, one per request in queue order, without a look at the request.
  // A code or refresh token sent with such a request is therefore not consumed.
  if (!service.script.empty()) {
    const SignInReply scripted = service.script.front();
    service.script.pop_front();
    return loopback::ScriptedReply::json(scripted.status, scripted.body);
  }
  // Every SignInRefusal becomes a 400 in the sign-in error shape, invalid_client included. Other
  // exceptions are not caught here and leave the handler.
  try {
    const Object fields = grantFields(context.request);
    // An empty configured client id accepts any client. A request without client_id passes this
    // test and is refused by requireKeys as a missing parameter.
    if (!service.clientId.empty() && fields.contains("client_id") && fields.at("client_id") != service.clientId) {
      throw SignInRefusal("invalid_client", "The client is unknown.");
    }
    const std::string grant = fields.contains("grant_type") ? fields.at("grant_type") : "";
    if (grant == "authorization_code") return loopback::ScriptedReply::json(200, exchangeCode(context.state, fields));
    if (grant == "refresh_token") return loopback::ScriptedReply::json(200, refresh(context.state, fields));
    throw SignInRefusal("unsupported_grant_type", "The grant type is not supported.");
  } catch (const SignInRefusal& refusal) {
    return loopback::ScriptedReply::json(400, errorBody(refusal.error(), refusal.what()));
  }
}

}  // namespace

SignInReply SignInReply::invalidGrant() {
  return {400, errorBody("invalid_grant", "The grant is invalid.")};
}

SignInReply SignInReply::unavailable() {
  return {503, errorBody("temporarily_unavailable", "The service is temporarily unavailable.")};
}

// Only the challenge is stored; exchangeCode later hashes the verifier it receives and compares
// the two.
std::string SignInState::issueCode(const std::string& userId, const std::string& verifier) {
  return issueCodeForChallenge(userId, codeChallenge(verifier));
}

std::string SignInState::issueCodeForChallenge(const std::string& userId, std::string challenge) {
  std::string code = "code-" + Uuid::random().wire();
  codes[code] = PendingCode{userId, std::move(challenge)};
  return code;
}

// The S256 challenge of PKCE: the SHA-256 of the verifier, in unpadded base64url.
std::string codeChallenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Adds a token without touching the user's earlier ones, so several can be valid at once.
std::string SignInState::issueRefreshToken(const std::string& userId) {
  std::string token = "rt-" + Uuid::random().wire();
  refreshTokens[token] = userId;
  return token;
}

SignInState& signIn(FakeState& state) { return state.extension<SignInState>(); }

std::string issueWebToken(FakeState& state, const std::string& userId, WallClock::duration lifetime) {
  state.user(userId);
  // Rounded down to whole seconds so that the "exp" claim and the expiry recorded with the token
  // are the same instant.
  const auto expiresAt = std::chrono::floor<std::chrono::seconds>(state.now() + lifetime);
  // The random "jti" keeps two tokens apart that are issued to one user within the same second.
  const nlohmann::ordered_json payload{{"sub", userId},
                                       {"exp", expiresAt.time_since_epoch().count()},
                                       {"jti", Uuid::random().wire()}};
  std::string token = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload.dump()) + "." +
                      base64url(Uuid::random().wire());
  state.addAccessToken(AccessToken{token, userId, expiresAt});
  return token;
}

void addSignInRoutes(FakeService& service) {
  // No bearer token is required, since a client calls this to obtain its first one.
  service.addRoute(FakeHost::signIn, "POST", "/user_management/authenticate", authenticate,
                   RouteOptions{.requiresBearer = false});
  addAuthorizationRoutes(service);
}

}  // namespace vantrel::fake
