/*
 * Saves a FakeState as one JSON file in a folder and loads it back. saveState copies the state
 * into plain Saved records, encodes them and replaces the file; loadState decodes the text into
 * the same records and restore puts them into the given state. Values that follow from others,
 * such as entry sequences and content sizes, are not written but worked out again on loading.
 * Switches, faults, paging options, page tokens and effect counts are not part of the record, so a
 * loaded state has whatever values it was constructed or set up with.
 */
#include "testing/fake_service/fake_state_file.h"

#include <sys/stat.h>

#include <stdexcept>

#include "platform/base/atomic_file.h"
#include "platform/base/base64.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/json_coding.h"
#include "testing/fake_service/fake_signin.h"

namespace vantrel::fake {

namespace {

// The record's shapes: the kept parts of FakeState, with instants as
// microseconds since the epoch and content bytes as base64.

std::int64_t microsecondsOf(WallClock::time_point at) {
  // Anything finer than a microsecond is cut off, so an instant may come back slightly earlier
  // than it was: 1.0000019 s after the epoch is stored as 1000001.
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

WallClock::time_point instantOf(std::int64_t microseconds) {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(microseconds)));
}

// codingKeys ties each JSON name to its member. The saving code fills this and most of the other
// records by position, so reordering the members here means reordering the values there; two
// strings swapped by mistake would still compile.
struct SavedMembership {
  std::string workspaceId{};
  Role role{};
  std::string generation{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("workspaceId", &SavedMembership::workspaceId),
                      json::field("role", &SavedMembership::role),
                      json::field("generation", &SavedMembership::generation)};
  }
};

struct SavedUser {
  std::string userId{};
  std::vector<SavedMembership> memberships{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("userId", &SavedUser::userId), json::field("memberships", &SavedUser::memberships)};
  }
};

// expiresAt is in microseconds since the epoch and stays empty for a token that never expires.
struct SavedToken {
  std::string token{};
  std::string userId{};
  std::optional<std::int64_t> expiresAt{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("token", &SavedToken::token), json::field("userId", &SavedToken::userId),
                      json::field("expiresAt", &SavedToken::expiresAt)};
  }
};

// The size is left out because restored() takes it from the decoded bytes. The hash is stored as
// it was and is not computed again on loading.
struct SavedContent {
  std::string id{};
  std::string bytes{};  // base64
  std::string sha256{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("id", &SavedContent::id), json::field("bytes", &SavedContent::bytes),
                      json::field("sha256", &SavedContent::sha256)};
  }
};

// Has no sequence, since the position in the log gives it. An entry without a change must be saved
// too: dropping it would shift the number of every later entry, and cursors already handed out
// would point to the wrong place.
struct SavedEntry {
  std::int64_t loggedAt = 0;
  std::optional<Schemas::ChangePage::changesPayloadPayload> change{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("loggedAt", &SavedEntry::loggedAt), json::field("change", &SavedEntry::change)};
  }
};

// itemId is the key of the shareLinks map, which ShareLink itself does not hold.
struct SavedShareLink {
  std::string itemId{};
  std::string id{};
  std::string token{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("itemId", &SavedShareLink::itemId), json::field("id", &SavedShareLink::id),
                      json::field("token", &SavedShareLink::token)};
  }
};

// The maps of FakeWorkspace become lists here, and loading takes each key from the element itself.
// compactedThrough is kept so that a cursor that had expired by compaction stays expired after a
// reload.
struct SavedWorkspace {
  std::string id{};
  std::string name{};
  std::string slug{};
  std::string rootId{};
  std::optional<std::string> avatarRevision{};
  std::vector<Schemas::Item> items{};
  std::vector<SavedContent> contents{};
  std::vector<SavedEntry> log{};
  std::int64_t compactedThrough = 0;
  std::vector<SavedShareLink> shareLinks{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("id", &SavedWorkspace::id),
                      json::field("name", &SavedWorkspace::name),
                      json::field("slug", &SavedWorkspace::slug),
                      json::field("rootId", &SavedWorkspace::rootId),
                      json::field("avatarRevision", &SavedWorkspace::avatarRevision),
                      json::field("items", &SavedWorkspace::items),
                      json::field("contents", &SavedWorkspace::contents),
                      json::field("log", &SavedWorkspace::log),
                      json::field("compactedThrough", &SavedWorkspace::compactedThrough),
                      json::field("shareLinks", &SavedWorkspace::shareLinks)};
  }
};

struct SavedProfile {
  std::string userId{};
  std::optional<std::string> firstName{};
  std::optional<std::string> lastName{};
  std::string email{};
  std::optional<std::string> pictureURL{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("userId", &SavedProfile::userId), json::field("firstName", &SavedProfile::firstName),
                      json::field("lastName", &SavedProfile::lastName), json::field("email", &SavedProfile::email),
                      json::field("pictureURL", &SavedProfile::pictureURL)};
  }
};

struct SavedRefreshToken {
  std::string token{};
  std::string userId{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("token", &SavedRefreshToken::token), json::field("userId", &SavedRefreshToken::userId)};
  }
};

// Mirrors the parts of SignInState that outlast a restart; the two maps in it, profiles by user id
// and refresh tokens by token, are flattened into lists.
struct SavedSignIn {
  std::optional<std::string> browserUser{};
  std::vector<SavedProfile> profiles{};
  std::vector<SavedRefreshToken> refreshTokens{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("browserUser", &SavedSignIn::browserUser),
                      json::field("profiles", &SavedSignIn::profiles),
                      json::field("refreshTokens", &SavedSignIn::refreshTokens)};
  }
};

// Joins the four parts of an IdempotencyScope with its record, so that a request repeated after a
// reload still finds the stored reply. The status is widened to 64 bits here and narrowed again by
// restore.
struct SavedIdempotency {
  std::string userId{};
  std::string workspaceId{};
  std::string operation{};
  std::string key{};
  std::string fingerprint{};
  std::int64_t status = 200;
  std::string body{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("userId", &SavedIdempotency::userId),
                      json::field("workspaceId", &SavedIdempotency::workspaceId),
                      json::field("operation", &SavedIdempotency::operation),
                      json::field("key", &SavedIdempotency::key),
                      json::field("fingerprint", &SavedIdempotency::fingerprint),
                      json::field("status", &SavedIdempotency::status),
                      json::field("body", &SavedIdempotency::body)};
  }
};

// The root of the JSON file. Keeping the history is what lets cursors issued before a save still
// parse after a load, as parseCursor compares them with it.
struct SavedState {
  std::string history{};
  std::vector<SavedUser> users{};
  std::vector<SavedToken> accessTokens{};
  std::vector<SavedWorkspace> workspaces{};  // in creation order
  SavedSignIn signIn{};
  std::vector<SavedIdempotency> idempotency{};
  static constexpr auto codingKeys() {
    return std::tuple{json::field("history", &SavedState::history), json::field("users", &SavedState::users),
                      json::field("accessTokens", &SavedState::accessTokens),
                      json::field("workspaces", &SavedState::workspaces), json::field("signIn", &SavedState::signIn),
                      json::field("idempotency", &SavedState::idempotency)};
  }
};

SavedWorkspace saved(const FakeWorkspace& space) {
  // Designated initializers must follow the order in which the members are declared. The lists
  // skipped here start empty and are filled below.
  SavedWorkspace record{.id = space.id, .name = space.name, .slug = space.slug, .rootId = space.rootId,
                        .avatarRevision = space.avatarRevision, .compactedThrough = space.compactedThrough};
  for (const auto& [id, item] : space.items) record.items.push_back(item);
  for (const auto& [id, content] : space.contents) {
    // The content may hold arbitrary bytes, which a JSON string cannot carry as they are, so it is
    // viewed as unsigned bytes and written as base64: the three bytes "abc" become "YWJj".
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.bytes.data());
    record.contents.push_back({id, base64::encode({bytes, content.bytes.size()}), content.sha256});
  }
  // The log is written from its first entry, compacted ones included, because loading numbers the
  // entries by position.
  for (const ChangeEntry& entry : space.log) record.log.push_back({microsecondsOf(entry.loggedAt), entry.change});
  for (const auto& [itemId, link] : space.shareLinks) record.shareLinks.push_back({itemId, link.id, link.token});
  return record;
}

SavedState saved(FakeState& state) {
  SavedState record{.history = state.history};
  for (const auto& [id, user] : state.users) {
    SavedUser savedUser{.userId = id};
    for (const Membership& m : user.memberships) savedUser.memberships.push_back({m.workspaceId, m.role, m.generation});
    record.users.push_back(std::move(savedUser));
  }
  for (const auto& [token, access] : state.accessTokens) {
    // The conditional keeps "never expires" as an empty value instead of turning it into some
    // instant.
    record.accessTokens.push_back({token, access.userId,
                                   access.expiresAt ? std::optional(microsecondsOf(*access.expiresAt)) : std::nullopt});
  }
  // Walks workspaceOrder and not the map, which is sorted by id, so that the creation order
  // survives in the order of the list. An id in workspaceOrder without a workspace makes at()
  // throw.
  for (const std::string& id : state.workspaceOrder) record.workspaces.push_back(saved(state.workspaces.at(id)));
  const SignInState& signInState = signIn(state);
  record.signIn.browserUser = signInState.browserUser;
  for (const auto& [userId, p] : signInState.profiles) {
    record.signIn.profiles.push_back({userId, p.firstName, p.lastName, p.email, p.pictureURL});
  }
  for (const auto& [token, userId] : signInState.refreshTokens) record.signIn.refreshTokens.push_back({token, userId});
  for (const auto& [scope, outcome] : state.idempotency) {
    record.idempotency.push_back({scope.userId, scope.workspaceId, scope.operation, scope.key, outcome.fingerprint,
                                  outcome.status, outcome.body});
  }
  return record;
}

FakeWorkspace restored(const SavedWorkspace& record) {
  FakeWorkspace space{.id = record.id, .name = record.name, .slug = record.slug, .rootId = record.rootId,
                      .avatarRevision = record.avatarRevision, .compactedThrough = record.compactedThrough};
  // The item's own id serves as the key, so an item must be stored under the id it carries. If an
  // id occurs twice, emplace keeps the first.
  for (const Schemas::Item& item : record.items) space.items.emplace(item.id, item);
  for (const SavedContent& content : record.contents) {
    const std::optional<Bytes> bytes = base64::decode(content.bytes);
    // loadState catches this and puts the file's path in front of the message.
    if (!bytes) throw std::runtime_error("content version " + content.id + " is not base64");
    space.contents.emplace(content.id, ContentVersion{content.id, std::string(bytes->begin(), bytes->end()),
                                                      static_cast<std::int64_t>(bytes->size()), content.sha256});
  }
  for (const SavedEntry& entry : record.log) {
    // The size is read before the push, so the first entry gets sequence 1 and the numbering
    // matches that of appendEntry. The saved time is kept, so entries go on ageing towards
    // changeRetention from when they were first logged.
    space.log.push_back({static_cast<std::int64_t>(space.log.size()) + 1, instantOf(entry.loggedAt), entry.change});
  }
  for (const SavedShareLink& link : record.shareLinks) space.shareLinks.emplace(link.itemId, ShareLink{link.id, link.token});
  return space;
}

// Expects a state that does not hold these users and workspaces yet: memberships and
// workspaceOrder are appended to what is already there.
void restore(FakeState& state, const SavedState& record) {
  state.history = record.history;
  for (const SavedUser& savedUser : record.users) {
    FakeUser& user = state.addUser(savedUser.userId);
    // Pushed directly and not through setMembership, which would draw a new generation and would
    // throw here because the workspaces are restored only further down.
    for (const SavedMembership& m : savedUser.memberships) user.memberships.push_back({m.workspaceId, m.role, m.generation});
  }
  for (const SavedToken& token : record.accessTokens) {
    state.addAccessToken({token.token, token.userId,
                          token.expiresAt ? std::optional(instantOf(*token.expiresAt)) : std::nullopt});
  }
  for (const SavedWorkspace& space : record.workspaces) {
    // Placed directly and not through addWorkspace, which would create a second root item and log
    // it, moving the head cursor past the saved one.
    state.workspaces.emplace(space.id, restored(space));
    state.workspaceOrder.push_back(space.id);
  }
  SignInState& signInState = signIn(state);
  signInState.browserUser = record.signIn.browserUser;
  for (const SavedProfile& p : record.signIn.profiles) {
    signInState.profiles[p.userId] = SignInProfile{p.firstName, p.lastName, p.email, p.pictureURL};
  }
  for (const SavedRefreshToken& token : record.signIn.refreshTokens) signInState.refreshTokens[token.token] = token.userId;
  for (const SavedIdempotency& r : record.idempotency) {
    // The braces build the IdempotencyScope in the order of its members; the same four values in
    // another order would be a different key, and the repeated request would be handled anew.
    state.idempotency[{r.userId, r.workspaceId, r.operation, r.key}] = {r.fingerprint, static_cast<int>(r.status), r.body};
  }
}

}  // namespace

std::filesystem::path stateFile(const std::filesystem::path& folder) { return folder / "state.json"; }

void saveState(FakeState& state, const std::filesystem::path& folder) {
  // Creates missing parent folders as well and does nothing when the folder is already there.
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // The whole text is built before the replacement starts, so a failure while encoding leaves the
  // previous file as it was.
  replaceFileAtomically(stateFile(folder), json::encode(saved(state)).dump());
}

bool loadState(FakeState& state, const std::filesystem::path& folder) {
  const std::filesystem::path file = stateFile(folder);
  const std::optional<std::string> text = readFileIfExists(file);
  // No file means that nothing was saved yet: the state stays untouched and the caller learns it
  // from false, not from an exception.
  if (!text) return false;
  try {
    // Decoding finishes before restore changes the state, so a malformed record changes nothing.
    // An error inside restore, such as content that is not base64, comes after users and tokens
    // were added, so a state whose load threw must not be used further.
    restore(state, json::decode<SavedState>(*text));
  } catch (const DecodingError& error) {
    // A decoding error has its own handler because it also knows the path of the field that
    // failed, which the message quotes next to the file and the kind of error.
    throw std::runtime_error(file.string() + ": " + std::string(kindName(error.kind())) + " at \"" +
                             codingPathText(error.codingPath()) + "\": " + error.debugDescription());
  } catch (const std::exception& error) {
    throw std::runtime_error(file.string() + ": " + error.what());
  }
  return true;
}

}  // namespace vantrel::fake
