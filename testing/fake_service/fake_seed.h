// Seeding a fake service from a JSON document (the executable's seed file).
//
//   {"users": [{"userId": "<uuid>", "accessToken"?: "...", "refreshToken"?: "...",
//               "email"?: "someone@example.test"}],
//    "browserUser"?: "<uuid>",
//    "workspaces": [{"id"?: "<uuid>", "name": "Team", "slug"?: "team", "rootId"?: "<uuid>",
//                    "members": [{"userId": "<uuid>", "role": "editor"}],
//                    "folders"?: [{"path": "Reports", "id"?: "<uuid>"}],
//                    "files"?: [{"path": "Reports/q1.txt", "contents": "...", "id"?: "<uuid>"}]}]}
//
// Read as strictly as the service's own records: an unknown key, a null or a
// missing required key is refused. Every id is a UUID, as the service's are
// (the client refuses others); a missing one is drawn at random. Paths are
// "/"-separated names below the workspace's root; the folders they pass
// through are made when missing. A seeded access token never expires; a
// refresh token and an e-mail address go to the sign-in service (the address
// becomes the user's profile). `browserUser` is the account signed in at the
// sign-in service's browser page, which then offers to continue as that user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_items.h"
#include "testing/fake_service/fake_state.h"

namespace vantrel::fake {

struct SeedUser {
  std::string userId{};
  std::optional<std::string> accessToken{};
  std::optional<std::string> refreshToken{};
  std::optional<std::string> email{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("userId", &SeedUser::userId), json::field("accessToken", &SeedUser::accessToken),
                      json::field("refreshToken", &SeedUser::refreshToken), json::field("email", &SeedUser::email)};
  }
};

struct SeedMember {
  std::string userId{};
  Role role{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("userId", &SeedMember::userId), json::field("role", &SeedMember::role)};
  }
};

struct SeedFolder {
  std::string path{};
  std::optional<std::string> id{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("path", &SeedFolder::path), json::field("id", &SeedFolder::id)};
  }
};

struct SeedFile {
  std::string path{};
  std::string contents{};
  std::optional<std::string> id{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("path", &SeedFile::path), json::field("contents", &SeedFile::contents),
                      json::field("id", &SeedFile::id)};
  }
};

struct SeedWorkspace {
  std::optional<std::string> id{};
  std::string name{};
  std::optional<std::string> slug{};
  std::optional<std::string> rootId{};
  std::vector<SeedMember> members{};
  std::optional<std::vector<SeedFolder>> folders{};
  std::optional<std::vector<SeedFile>> files{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("id", &SeedWorkspace::id),           json::field("name", &SeedWorkspace::name),
                      json::field("slug", &SeedWorkspace::slug),       json::field("rootId", &SeedWorkspace::rootId),
                      json::field("members", &SeedWorkspace::members), json::field("folders", &SeedWorkspace::folders),
                      json::field("files", &SeedWorkspace::files)};
  }
};

struct Seed {
  std::vector<SeedUser> users{};
  std::optional<std::string> browserUser{};
  std::vector<SeedWorkspace> workspaces{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("users", &Seed::users), json::field("browserUser", &Seed::browserUser),
                      json::field("workspaces", &Seed::workspaces)};
  }
};

// Adds everything `seed` describes to `state`. Throws FakeError for an id
// that is not a UUID (the message names it), a reference to an unknown user,
// a duplicate workspace or item, or a path that is empty, holds an empty name
// or runs through a file.
void applySeed(FakeState& state, const Seed& seed);

}  // namespace vantrel::fake
