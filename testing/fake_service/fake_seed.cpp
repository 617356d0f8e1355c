/*
 * Turns a decoded seed into calls on FakeState: the users first, then the browser account, then
 * each workspace with its members, folders and files. The order matters, because later entries
 * refer to users added earlier and files reuse folders made before them. Optional ids pass through
 * checkedId, paths through pathNames, and folderAt walks the names down from the root, creating
 * what is missing. Nothing is rolled back, so a FakeError halfway leaves the earlier entries in
 * the state.
 */
#include "testing/fake_service/fake_seed.h"

#include "platform/base/uuid.h"
#include "testing/fake_service/fake_signin.h"

namespace vantrel::fake {

namespace {

// `id` when it is a UUID; what it names is said in the refusal.
const std::string& checkedId(const std::string& id, std::string_view what) {
  if (!Uuid::parse(id)) {
    throw FakeError(ErrorCode::invalid_request,
                    "The seed's " + std::string(what) + " \"" + id + "\" is not a UUID; ids of the service are UUIDs.");
  }
  // Returns the argument itself, not a copy, so the result lives only as long as the string passed
  // in.
  return id;
}

// An absent id stays absent, which lets the caller pick the fallback.
std::optional<std::string> checkedId(const std::optional<std::string>& id, std::string_view what) {
  if (id) checkedId(*id, what);
  return id;
}

std::vector<std::string> pathNames(const std::string& path) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // With <= rather than <, an empty path or a trailing "/" still yields a last, empty name, which
  // is then refused. "Reports/q1.txt" (14 characters) gives "Reports", then "q1.txt", and stops at
  // start 15.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    names.push_back(path.substr(start, end - start));
    if (names.back().empty()) throw FakeError(ErrorCode::invalid_request, "Bad seed path \"" + path + "\".");
    start = end + 1;
  }
  return names;
}

// The folder called `name` in `parentId`, made (as `id`, when given) if missing.
std::string childFolder(FakeState& state, const std::string& workspaceId, const std::string& parentId,
                        const std::string& name, const std::optional<std::string>& id) {
  for (const Schemas::Item& child : state.children(workspaceId, parentId, false)) {
    if (child.name != name) continue;
    // An existing folder is reused only when no id is asked for, since it already has one. So a
    // folder with an id must be listed before any path that runs through it: "A/B" followed by "A"
    // with an id is refused.
    if (child.kind != Schemas::Item::kindPayload::folder || id) {
      throw FakeError(ErrorCode::invalid_request, "The seed names \"" + name + "\" twice.");
    }
    return child.id;
  }
  return state.addFolder(workspaceId, parentId, name, id).id;
}

// The folder that the names lead to from the root, the last one made as `id`.
std::string folderAt(FakeState& state, const FakeWorkspace& space, const std::vector<std::string>& names,
                     std::size_t count, const std::optional<std::string>& id) {
  // A count of 0 returns the root, which is how a file such as "a.txt" lands there.
  std::string folder = space.rootId;
  for (std::size_t i = 0; i < count; ++i) {
    folder = childFolder(state, space.id, folder, names[i], i + 1 == count ? id : std::nullopt);
  }
  return folder;
}

void seedUser(FakeState& state, const SeedUser& seeded) {
  state.addUser(checkedId(seeded.userId, "user id"));
  if (seeded.accessToken) state.addAccessToken(AccessToken{*seeded.accessToken, seeded.userId, std::nullopt});
  SignInState& signInState = signIn(state);
  // Assignment by key: a token or profile seeded again replaces the earlier one.
  if (seeded.refreshToken) signInState.refreshTokens[*seeded.refreshToken] = seeded.userId;
  if (seeded.email) signInState.profiles[seeded.userId] = SignInProfile{.email = *seeded.email};
}

void seedWorkspace(FakeState& state, const SeedWorkspace& seeded) {
  const std::string id = checkedId(seeded.id, "workspace id").value_or(Uuid::random().wire());
  const FakeWorkspace& space = state.addWorkspace(id, seeded.name, seeded.slug.value_or(""),
                                                  checkedId(seeded.rootId, "root id").value_or(""));
  for (const SeedMember& member : seeded.members) state.setMembership(member.userId, space.id, member.role);
  // Folders go before files, so that file paths find the folders with their seeded ids already in
  // place.
  for (const SeedFolder& folder : seeded.folders.value_or(std::vector<SeedFolder>{})) {
    const auto names = pathNames(folder.path);
    folderAt(state, space, names, names.size(), checkedId(folder.id, "folder id"));
  }
  for (const SeedFile& file : seeded.files.value_or(std::vector<SeedFile>{})) {
    const auto names = pathNames(file.path);
    // The subtraction cannot wrap, because pathNames returns at least one name or throws.
    const std::string parent = folderAt(state, space, names, names.size() - 1, std::nullopt);
    state.addFile(space.id, parent, names.back(), file.contents, checkedId(file.id, "file id"));
  }
}

}  // namespace

void applySeed(FakeState& state, const Seed& seed) {
  for (const SeedUser& user : seed.users) seedUser(state, user);
  // Looking the user up, rather than storing the seed's string, refuses an account that the seed
  // did not add.
  if (seed.browserUser) signIn(state).browserUser = state.user(*seed.browserUser).userId;
  for (const SeedWorkspace& space : seed.workspaces) seedWorkspace(state, space);
}

}  // namespace vantrel::fake
