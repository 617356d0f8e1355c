// The sign-in host's browser authorization page; see fake_signin.h.
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_signin.h"
#include "testing/fake_service/fake_transfer_routes.h"
#include "testing/fake_service/fake_wire.h"

namespace vantrel::fake {

namespace {

// Shared by both routes and the consent form's action, so a submitted form comes back to the POST
// handler.
constexpr const char* kAuthorizePath = "/user_management/authorize";

// The items of a proof-key authorization request, in the order they are sent.
constexpr const char* kRequestItems[] = {"client_id", "redirect_uri",   "response_type",         "provider",
                                         "screen_hint", "state",       "code_challenge",        "code_challenge_method"};

using Fields = std::map<std::string, std::string>;

// A type of its own lets answer() turn a broken request rule into an HTML page, apart from the
// FakeError used elsewhere. Its text is shown to the user.
class PageRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Works in one pass over the source text, so the ampersands that the replacements bring in are not
// escaped again. Both kinds of quote are covered because values also go into attributes.
std::string htmlEscaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The body is inserted as it stands, so callers must escape any text that comes from a request or
// a profile.
loopback::ScriptedReply page(int status, const std::string& body) {
  loopback::ScriptedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  reply.body = "<!DOCTYPE html><html><head><title>Sign in to Vantrel</title></head><body>" + body + "</body></html>";
  return reply;
}

// Every byte but the unreserved ones as "%XX", for a value added to the query.
std::string percentEncodedValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // A plain char may be negative, which isalnum does not allow and which would spoil the table
    // index. As unsigned, byte 0xE9 splits into 14 and 9 and becomes "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return encoded;
}

// An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url: 256 bits at 6 bits a
// character take 43 characters.
bool isChallenge(const std::string& text) {
  return text.size() == 43 && std::ranges::all_of(text, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

void require(bool condition, const char* rule) {
  if (!condition) throw PageRefusal(rule);
}

// The request's items, each exactly once and nothing else, checked against
// the client's registration.
Fields checkedRequest(const std::vector<QueryItem>& items, const SignInState& service) {
  Fields fields;
  for (const QueryItem& item : items) {
    require(std::ranges::find(kRequestItems, item.name) != std::end(kRequestItems), "Unknown parameter.");
    // emplace keeps the first value and reports false for a name already present, which is how a
    // repetition shows.
    require(fields.emplace(item.name, item.value).second, "A parameter is repeated.");
  }
  // With unknown and repeated names already refused, an equal count means that each expected item
  // is there. The lookups by operator[] below therefore find entries and insert none.
  require(fields.size() == std::size(kRequestItems), "A parameter is missing.");
  require(fields["client_id"] == service.clientId, "The client is unknown.");
  // The whole URI must equal a registered one; a matching prefix is not enough. redirect() later
  // sends the code to this address.
  require(std::ranges::find(service.redirectURIs, fields["redirect_uri"]) != service.redirectURIs.end(),
          "The redirect URI is not registered for this client.");
  require(fields["response_type"] == "code" && fields["provider"] == "authkit" && fields["screen_hint"] == "sign-in",
          "Unsupported response type, provider or screen.");
  require(!fields["state"].empty(), "The state is missing.");
  require(fields["code_challenge_method"] == "S256" && isChallenge(fields["code_challenge"]),
          "A code challenge with the method S256 is required.");
  return fields;
}

loopback::ScriptedReply redirect(SignInState& service, const Fields& fields) {
  // Needs a signed-in browser user, which answer() has checked. The code is issued for the
  // request's challenge, tying it to the client that started the sign-in.
  const std::string code = service.issueCodeForChallenge(*service.browserUser, fields.at("code_challenge"));
  const std::string& target = fields.at("redirect_uri");
  loopback::ScriptedReply reply;
  reply.status = 302;
  // A target that already has a query is continued with "&", another starts one with "?". The
  // state goes back encoded, so a "&" inside it cannot split the query.
  reply.headers = {{"Location", target + (target.find('?') == std::string::npos ? "?" : "&") + "code=" +
                                    percentEncodedValue(code) + "&state=" + percentEncodedValue(fields.at("state"))},
                   {"Cache-Control", "no-store"}};
  return reply;
}

loopback::ScriptedReply consentPage(const SignInState& service, const Fields& fields) {
  const auto profile = service.profiles.find(*service.browserUser);
  // An account without a profile, or with an empty email, is shown by its user id.
  const std::string account = profile != service.profiles.end() && !profile->second.email.empty()
                                  ? profile->second.email
                                  : *service.browserUser;
  std::string form = "<form method=\"post\" action=\"" + std::string(kAuthorizePath) + "\">";
  // The form carries the whole request back, so the POST is checked afresh by checkedRequest and
  // nothing has to be remembered between the two requests.
  for (const auto& [name, value] : fields) {
    form += "<input type=\"hidden\" name=\"" + htmlEscaped(name) + "\" value=\"" + htmlEscaped(value) + "\">";
  }
  form += "<button type=\"submit\">Continue</button></form>";
  return page(200, "<h1>Sign in to Vantrel</h1><p>Signed in as <strong>" + htmlEscaped(account) + "</strong>.</p>" +
                       form);
}

loopback::ScriptedReply answer(RouteContext& context, const std::vector<QueryItem>& items, bool approved) {
  SignInState& service = signIn(context.state);
  try {
    const Fields fields = checkedRequest(items, service);
    // Comes after the request checks, so a faulty request is refused whether or not anyone is
    // signed in. redirect() and consentPage() both dereference browserUser and rely on this line.
    if (!service.browserUser) return page(200, "<p>No account is signed in.</p>");
    // approveAtOnce lets a GET skip the consent page; a submitted form counts as approval in
    // itself.
    if (approved || service.approveAtOnce) return redirect(service, fields);
    return consentPage(service, fields);
  } catch (const PageRefusal& refusal) {
    return page(400, "<p>" + htmlEscaped(refusal.what()) + "</p>");
  }
}

loopback::ScriptedReply showPage(RouteContext& context) { return answer(context, context.query, false); }

loopback::ScriptedReply approve(RouteContext& context) {
  const std::string type = context.request.header("Content-Type").value_or("");
  // Parameters such as a charset are cut off, but the rest must match exactly, case included.
  if (type.substr(0, type.find(';')) != "application/x-www-form-urlencoded") {
    return page(400, "<p>The form must be application/x-www-form-urlencoded.</p>");
  }
  std::string body = context.request.body;
  // In a form a plus stands for a space. This must happen before percent-decoding: a real plus
  // arrives as "%2B" and would otherwise be lost too.
  std::ranges::replace(body, '+', ' ');
  std::vector<QueryItem> items;
  try {
    // A form body has the shape of a query string, so it gets a question mark and goes through the
    // same parser.
    items = parseQuery("?" + body);
  } catch (const FakeError&) {
    return page(400, "<p>The form does not decode.</p>");
  }
  return answer(context, items, true);
}

}  // namespace

// The browser sends no bearer token here; the account comes from the state's browserUser instead.
void addAuthorizationRoutes(FakeService& service) {
  service.addRoute(FakeHost::signIn, "GET", kAuthorizePath, showPage, RouteOptions{.requiresBearer = false});
  service.addRoute(FakeHost::signIn, "POST", kAuthorizePath, approve, RouteOptions{.requiresBearer = false});
}

}  // namespace vantrel::fake
