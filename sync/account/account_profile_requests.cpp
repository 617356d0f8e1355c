/*
 * Fetches the signed-in user's profile and photo for an account record. The profile comes with the
 * session's tokens. The photo takes up to two requests: a summary from the avatar service says
 * whether the user has an image there, and if not, the address in the profile is used. Both
 * methods check that the record is still the current account, once through the token request and
 * again before they return a result.
 */
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/uuid.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_profile.h"
#include "sync/account/account_services.h"
#include "sync/account/avatar_requests.h"
#include "sync/account/session.h"
#include "sync/foundation/stored_json.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kProfileRequestTimeout = 5s;
constexpr std::chrono::milliseconds kProfileResourceTimeout = 8s;

// The answer of the avatar summary request; members it does not name are ignored.
struct PersonalAvatarSummary {
  struct Avatar {
    // May be missing as long as there is no image; profilePicture insists on it once hasImage is
    // true.
    std::optional<Uuid> revision;
    bool hasImage = false;
  };
  Avatar personal;
};

PersonalAvatarSummary decodeSummary(const http::Body& body) {
  // A missing body is parsed as empty text, which is not valid JSON and so fails like any other
  // malformed answer.
  const json::Json document = json::parse(body ? std::string_view(*body) : std::string_view());
  const json::Path root;
  json::requireObject(document, root);
  const json::Json* personal = json::member(document, "personal");
  if (!personal) json::throwKeyNotFound(root, "personal");
  const json::Path personalPath = root.key("personal");
  if (personal->is_null()) json::throwValueNotFound(personalPath);
  json::requireObject(*personal, personalPath);

  PersonalAvatarSummary summary;
  if (const json::Json* revision = json::member(*personal, "revision"); revision && !revision->is_null()) {
    summary.personal.revision = json::JsonCoding<Uuid>::decode(*revision, personalPath.key("revision"));
  }
  const json::Json* hasImage = json::member(*personal, "hasImage");
  // Required instead of defaulting to false, which would quietly switch to the picture address of
  // the profile.
  if (!hasImage) json::throwKeyNotFound(personalPath, "hasImage");
  summary.personal.hasImage = json::decodeValue<bool>(*hasImage, personalPath.key("hasImage"));
  return summary;
}

// The picture address of a profile, if it is one this client fetches: https
// (exactly), a host, no user and no password.
std::string checkedPictureURL(const std::string& text) {
  // Url serves only for the checks; the text is returned exactly as it was given.
  const std::optional<Url> url = Url::parse(text);
  if (!url || url->scheme() != "https" || !url->host() || url->host()->empty() || url->user() || url->password()) {
    throw SyncError::invalidResponse("Invalid profile photo URL.");
  }
  return text;
}

// A 200 alone is not enough: an HTML page sent with that status fails on its type.
bool isImage(const http::Reply& reply) {
  const std::optional<std::string> type = mimeTypeOf(reply.response);
  return reply.response.status == 200 && type && type->starts_with("image/");
}

Bytes bodyBytes(const http::Body& body) { return body ? Bytes(body->begin(), body->end()) : Bytes(); }

}  // namespace

AccountProfile AccountMount::profile(const Settings& settings, const AccountServices& services,
                                     std::stop_token stop) const {
  const auto check = [&] { requireCurrentAccount(*this, settings); };
  const Tokens tokens = Session(settings, services).tokens(std::nullopt, check, true, stop);
  if (!tokens.profile) {
    throw SyncError::invalidResponse("The sign-in service did not return an account profile.");
  }
  // The account may have changed while the tokens were being fetched, so the profile is handed out
  // only after a second check.
  check();
  return *tokens.profile;
}

// An empty result means that the user has no photo at all; failures are thrown instead.
std::optional<Bytes> AccountMount::profilePicture(const AccountProfile& profile, const Settings& settings,
                                                  const AccountServices& services, std::stop_token stop) const {
  const Session session(settings, services);
  const auto http = std::make_shared<const http::CurlSession>(services.sessionOptions(kProfileRequestTimeout, kProfileResourceTimeout));
  const std::string base = avatarBaseURL(settings.server());
  const auto check = [&] { requireCurrentAccount(*this, settings); };
  const Tokens tokens = session.tokens(std::nullopt, check, false, stop);

  const http::Reply summaryReply = getPicture(http, base, tokens.accessToken, stop);
  if (summaryReply.response.status != 200) {
    throw SyncError::invalidResponse("Vantrel could not load your profile photo.");
  }
  const PersonalAvatarSummary summary = decodeSummary(summaryReply.body);

  http::Reply image;
  if (summary.personal.hasImage) {
    if (!summary.personal.revision) throw SyncError::invalidResponse("Invalid profile photo revision.");
    // The revision is part of the address, so the image fetched is the one the summary named.
    image = getPicture(http, base + "me/variants/" + summary.personal.revision->wire() + "/128.webp",
                       tokens.accessToken, stop);
  } else {
    if (!profile.pictureURL) return std::nullopt;
    // This address comes from the profile and may lead to another host, so no access token is
    // passed along.
    image = getPicture(http, checkedPictureURL(*profile.pictureURL), std::nullopt, stop);
  }
  // Applies to both sources, so an error page is not returned as picture bytes.
  if (!isImage(image)) throw SyncError::invalidResponse("Your profile photo is unavailable.");
  // A cancellation or a change of account during the download discards the image.
  throwIfCancelled(stop);
  check();
  return bodyBytes(image.body);
}

}  // namespace vantrel
