// The picture routes; see fake_avatars.h.
#include <nlohmann/json.hpp>

#include "platform/base/uuid.h"
#include "testing/fake_service/fake_avatars.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_transfer_routes.h"

namespace vantrel::fake {

namespace {

loopback::ScriptedReply image(const Picture& picture) {
  loopback::ScriptedReply reply;
  reply.headers = {{"Content-Type", picture.contentType}};
  reply.body = picture.bytes;
  return reply;
}

// Being noreturn, it lets callers use their iterator right after the check without an else branch.
[[noreturn]] void noSuchPicture() { throw FakeError(ErrorCode::not_found, "No such picture."); }

loopback::ScriptedReply summary(RouteContext& context) {
  context.allowQuery({});
  // The revision is present only along with an image; without a picture the object holds just
  // hasImage as false.
  nlohmann::ordered_json personal = nlohmann::ordered_json::object();
  const AvatarState& state = avatars(context.state);
  if (const auto found = state.personal.find(context.userId()); found != state.personal.end()) {
    personal["revision"] = found->second.revision;
    personal["hasImage"] = true;
  } else {
    personal["hasImage"] = false;
  }
  return loopback::ScriptedReply::json(200, nlohmann::ordered_json{{"personal", personal}}.dump());
}

loopback::ScriptedReply personalPicture(RouteContext& context) {
  context.allowQuery({});
  const AvatarState& state = avatars(context.state);
  const auto found = state.personal.find(context.userId());
  // The path must name the current revision. An outdated one is answered just like a missing
  // picture, so a client cannot mistake the new image for the old.
  if (found == state.personal.end() || found->second.revision != context.pathParameters.at(0)) noSuchPicture();
  return image(found->second);
}

loopback::ScriptedReply workspaceArtwork(RouteContext& context) {
  context.allowQuery({});
  // Membership is checked before the artwork lookup, so outsiders get forbidden whether or not the
  // revision exists.
  const FakeWorkspace& space = context.memberWorkspace(false);
  const AvatarState& state = avatars(context.state);
  // Artwork is keyed by workspace and revision together, so an earlier revision stays available
  // after a new one is set, unlike personal pictures.
  const auto found = state.artwork.find({space.id, context.pathParameters.at(1)});
  if (found == state.artwork.end()) noSuchPicture();
  return image(found->second);
}

}  // namespace

// The routes and the setters below share their pictures through this accessor, so a picture set by
// a test is what the next request sees.
AvatarState& avatars(FakeState& state) { return state.extension<AvatarState>(); }

std::string setPersonalPicture(FakeState& state, const std::string& userId, std::string bytes,
                               std::string contentType) {
  state.user(userId);
  // Each call makes a new revision and replaces the user's only entry, so paths with the previous
  // revision stop matching.
  std::string revision = Uuid::random().wire();
  avatars(state).personal[userId] = Picture{revision, std::move(bytes), std::move(contentType)};
  return revision;
}

std::string setWorkspaceArtwork(FakeState& state, const std::string& workspaceId, std::string bytes,
                                std::optional<std::string> revision, std::string contentType) {
  FakeWorkspace& space = state.workspace(workspaceId);
  std::string chosen = revision.value_or(Uuid::random().wire());
  // Passing a revision the workspace already has overwrites that picture in place.
  avatars(state).artwork[{workspaceId, chosen}] = Picture{chosen, std::move(bytes), std::move(contentType)};
  // Points the workspace at the new artwork; the catalog reports this value as its avatarRevision.
  space.avatarRevision = chosen;
  return chosen;
}

void addAvatarRoutes(FakeService& service) {
  service.addRoute(FakeHost::api, "GET", "/web/v1/avatars/", summary);
  service.addRoute(FakeHost::api, "GET", "/web/v1/avatars/me/variants/{}/128.webp", personalPicture);
  // The placeholders fill pathParameters in order: 0 is the workspace, as memberWorkspace expects,
  // and 1 the revision.
  service.addRoute(FakeHost::api, "GET", "/web/v1/avatars/workspaces/{}/variants/{}/256.webp", workspaceArtwork);
}

}  // namespace vantrel::fake
