// Pictures: the user's own photo and each workspace's artwork, under
// "/web/v1/avatars/" on the API host (beside the API's "/v1"), bearer-checked.
//
//   GET /web/v1/avatars/                 {"personal":{"revision"?,"hasImage"}}
//   GET /web/v1/avatars/me/variants/<revision>/128.webp
//   GET /web/v1/avatars/workspaces/<id>/variants/<revision>/256.webp
//
// An image is served with its own content type only for the exact revision
// it was stored under (404 for any other); workspace artwork only to the
// workspace's members (403 otherwise). Every revision of a workspace stays
// servable; the current one is FakeWorkspace::avatarRevision, which the
// catalog reports.
//
// The state lives in FakeState as an extension, behind the state's mutex.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "testing/fake_service/fake_state.h"

namespace vantrel::fake {

struct Picture {
  std::string revision;
  std::string bytes;
  std::string contentType = "image/webp";
};

struct AvatarState {
  std::map<std::string, Picture> personal;  // the current photo by user id
  std::map<std::pair<std::string, std::string>, Picture> artwork;  // by (workspace id, revision)
};

AvatarState& avatars(FakeState& state);

// Gives `userId` a photo under a new lower-case UUID revision; returns it.
std::string setPersonalPicture(FakeState& state, const std::string& userId, std::string bytes,
                               std::string contentType = "image/webp");

// Gives the workspace new artwork under `revision` (a new lower-case UUID
// when none) and makes it the workspace's current avatar revision; returns it.
std::string setWorkspaceArtwork(FakeState& state, const std::string& workspaceId, std::string bytes,
                                std::optional<std::string> revision = std::nullopt,
                                std::string contentType = "image/webp");

}  // namespace vantrel::fake
