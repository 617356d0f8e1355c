/*
 * Implements the fake service's accounts, workspaces, memberships, change feed cursors and per-key
 * effect counts. Lookups through user() and workspace() throw not_found, while the const queries
 * answer null, zero or none instead. Changes reach a workspace's feed through appendEntry, which
 * numbers and stamps them. headCursor and cursorAt turn those numbers into text, and parseCursor
 * and isCompactedAfter judge such text when it comes back. Time comes from now(), so token expiry
 * and feed retention both follow the injected clock.
 */
#include "testing/fake_service/fake_state.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/base/uuid.h"

namespace vantrel::fake {

FakeError::FakeError(ErrorCode code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}

int statusOf(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::invalid_request:
      return 400;
    case ErrorCode::invalid_token:
      return 401;
    case ErrorCode::forbidden:
      return 403;
    case ErrorCode::not_found:
      return 404;
    case ErrorCode::stale_base:
    case ErrorCode::name_collision:
    case ErrorCode::idempotency_mismatch:
    case ErrorCode::invalid_move:
    case ErrorCode::folder_not_empty:
    case ErrorCode::upload_incomplete:
      return 409;
    case ErrorCode::cursor_expired:
    case ErrorCode::page_expired:
    case ErrorCode::upload_expired:
      return 410;
    case ErrorCode::integrity_error:
      return 422;
    case ErrorCode::temporary_failure:
      return 503;
  }
  // Reached only by a value that none of the cases lists.
  return 500;
}

// The history is the first 8 characters of a random UUID, so cursors from two separately made
// states do not match.
FakeState::FakeState(Clock& clock, WallClock::time_point wallStart)
    : history(Uuid::random().wire().substr(0, 8)), clock_(clock), clockStart_(clock.now()), wallStart_(wallStart) {}

// Adds the time the injected clock has moved to the starting wall time: with a start of 12:00:00
// and a clock moved by 90 s this gives 12:01:30.
WallClock::time_point FakeState::now() const {
  return wallStart_ + std::chrono::duration_cast<WallClock::duration>(clock_.now() - clockStart_);
}

// ---- Accounts -----------------------------------------------------------------

FakeUser& FakeState::addUser(std::string userId) {
  // An existing user is returned unchanged, memberships included. try_emplace copies the key, so
  // userId can still be moved into a new entry afterwards.
  auto [position, added] = users.try_emplace(userId);
  if (added) position->second.userId = std::move(userId);
  return position->second;
}

FakeUser& FakeState::user(const std::string& userId) {
  const auto found = users.find(userId);
  if (found == users.end()) throw FakeError(ErrorCode::not_found, "No such user.");
  return found->second;
}

std::string FakeState::issueAccessToken(const std::string& userId, std::optional<WallClock::duration> lifetime) {
  // Called only for its check: an unknown user throws not_found before a token is stored.
  user(userId);
  AccessToken token{"at-" + Uuid::random().wire(), userId, std::nullopt};
  if (lifetime) token.expiresAt = now() + *lifetime;
  std::string text = token.token;
  addAccessToken(std::move(token));
  return text;
}

void FakeState::addAccessToken(AccessToken token) {
  // The key is copied out first because the token itself is moved into the map. A token with the
  // same text replaces the earlier one.
  std::string key = token.token;
  accessTokens.insert_or_assign(std::move(key), std::move(token));
}

void FakeState::revokeAccessToken(const std::string& token) { accessTokens.erase(token); }

const FakeUser* FakeState::authenticate(const std::optional<std::string>& authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  // The scheme must match exactly, capital letter and single space included; the rest of the value
  // is the lookup key, so "Bearer at-1" looks up "at-1".
  if (!authorization || !authorization->starts_with(scheme)) return nullptr;
  const auto found = accessTokens.find(authorization->substr(scheme.size()));
  if (found == accessTokens.end()) return nullptr;
  // The expiry instant itself already counts as expired: a token that expires at 12:00:00 is
  // refused at 12:00:00.
  if (found->second.expiresAt && *found->second.expiresAt <= now()) return nullptr;
  // addAccessToken does not check the user, so a stored token may name one that does not exist.
  const auto owner = users.find(found->second.userId);
  return owner == users.end() ? nullptr : &owner->second;
}

// ---- Workspaces and membership --------------------------------------------------

FakeWorkspace& FakeState::addWorkspace(std::string id, std::string name, std::string slug, std::string rootId) {
  // Checked before anything is changed, so a refused call leaves the existing workspace and
  // workspaceOrder as they were.
  if (workspaces.contains(id)) throw FakeError(ErrorCode::invalid_request, "The workspace exists.");
  FakeWorkspace space;
  space.id = id;
  space.name = name;
  space.slug = slug.empty() ? id : std::move(slug);
  space.rootId = rootId.empty() ? Uuid::random().wire() : std::move(rootId);
  // References into a std::map stay valid when other entries are added, so callers may keep this
  // one while the workspace exists.
  FakeWorkspace& added = workspaces.emplace(id, std::move(space)).first->second;
  workspaceOrder.push_back(id);
  Schemas::Item root{
      .id = added.rootId, .name = std::move(name), .kind = Schemas::Item::kindPayload::folder, .metadataVersion = 1};
  logUpsert(added.id, insertItem(added, std::move(root)));
  return added;
}

FakeWorkspace& FakeState::workspace(const std::string& workspaceId) {
  const auto found = workspaces.find(workspaceId);
  if (found == workspaces.end()) throw FakeError(ErrorCode::not_found, "No such workspace.");
  return found->second;
}

void FakeState::setMembership(const std::string& userId, const std::string& workspaceId, Role role) {
  // Called only for its check, so that no membership can be added for an unknown workspace.
  workspace(workspaceId);
  FakeUser& member = user(userId);
  for (Membership& existing : member.memberships) {
    if (existing.workspaceId == workspaceId) {
      // Only the role changes here. A new generation takes removeMembership followed by a new
      // setMembership.
      existing.role = role;
      return;
    }
  }
  member.memberships.push_back(Membership{workspaceId, role, "gen-" + Uuid::random().wire()});
}

void FakeState::removeMembership(const std::string& userId, const std::string& workspaceId) {
  std::erase_if(user(userId).memberships,
                [&](const Membership& membership) { return membership.workspaceId == workspaceId; });
}

const Membership* FakeState::membership(const std::string& userId, const std::string& workspaceId) const {
  const auto found = users.find(userId);
  if (found == users.end()) return nullptr;
  // The returned pointer aims into the user's vector, so adding or removing memberships can
  // invalidate it.
  for (const Membership& membership : found->second.memberships) {
    if (membership.workspaceId == workspaceId) return &membership;
  }
  return nullptr;
}

// ---- Change feed -------------------------------------------------------------------

std::string FakeState::headCursor(const std::string& workspaceId) const {
  const auto found = workspaces.find(workspaceId);
  // An unknown workspace gives the cursor of sequence 0; a log of 3 entries gives "c3-" and the
  // history.
  return cursorAt(found == workspaces.end() ? 0 : static_cast<std::int64_t>(found->second.log.size()));
}

std::string FakeState::cursorAt(std::int64_t sequence) const {
  return "c" + std::to_string(sequence) + "-" + history;
}

void FakeState::compactChangeLog(const std::string& workspaceId) {
  FakeWorkspace& space = workspace(workspaceId);
  // The entries stay in the vector because their positions define the sequences; only the mark
  // moves. With 5 entries, cursor 4 is now expired and cursor 5, the head, still works.
  space.compactedThrough = static_cast<std::int64_t>(space.log.size());
}

std::optional<std::int64_t> FakeState::parseCursor(const std::string& workspaceId, std::string_view cursor) const {
  const auto found = workspaces.find(workspaceId);
  if (found == workspaces.end() || cursor.size() < 2 || cursor.front() != 'c') return std::nullopt;
  std::int64_t sequence = -1;
  const char* end = cursor.data() + cursor.size();
  const auto [stop, error] = std::from_chars(cursor.data() + 1, end, sequence);
  // For "c12-" plus the history, from_chars reads 12 and stops at the dash, and the remainder must
  // equal the dash and this history. from_chars also accepts a minus sign, hence the check for
  // negative numbers; a number too large for 64 bits sets error.
  if (error != std::errc() || sequence < 0 || std::string_view(stop, end) != "-" + history) return std::nullopt;
  // A sequence equal to the log size is the head and is valid; one more is ahead of the feed.
  if (sequence > static_cast<std::int64_t>(found->second.log.size())) return std::nullopt;
  return sequence;
}

bool FakeState::isCompactedAfter(const std::string& workspaceId, std::int64_t sequence) const {
  // Throws std::out_of_range for an unknown workspace, so parse the cursor with parseCursor first.
  const FakeWorkspace& space = workspaces.at(workspaceId);
  if (sequence < space.compactedThrough) return true;
  if (!changeRetention || sequence >= static_cast<std::int64_t>(space.log.size())) return false;
  // Entry sequence + 1 sits at index sequence, so this is the first entry the reader still needs.
  // Entries are logged in time order, so if this one is young enough, the later ones are too.
  return space.log[static_cast<std::size_t>(sequence)].loggedAt < now() - *changeRetention;
}

void FakeState::appendEntry(FakeWorkspace& space, std::optional<Schemas::ChangePage::changesPayloadPayload> change) {
  // The sequence is computed before the push: the first entry of an empty log gets 1.
  space.log.push_back(ChangeEntry{static_cast<std::int64_t>(space.log.size()) + 1, now(), std::move(change)});
}

void FakeState::logUpsert(const std::string& workspaceId, const Schemas::Item& item,
                          std::optional<std::string> oldParentId) {
  appendEntry(workspace(workspaceId), Schemas::Upsert{.item = item, .oldParentId = std::move(oldParentId)});
}

void FakeState::logInvisibleChange(const std::string& workspaceId) {
  appendEntry(workspace(workspaceId), std::nullopt);
}

// ---- Idempotency and tokens ------------------------------------------------------------

EffectCounts FakeState::effects(const std::string& operation) const {
  const auto found = effectsByOperation.find(operation);
  return found == effectsByOperation.end() ? EffectCounts{} : found->second;
}

EffectCounts FakeState::effectsOfKey(const std::string& key) const {
  const auto found = effectsByKey.find(key);
  return found == effectsByKey.end() ? EffectCounts{} : found->second;
}

void FakeState::countEffect(const std::string& operation, const std::string& key, int EffectCounts::*outcome) {
  // The member pointer picks the counter, and the same one is raised in both maps. A first use of
  // an operation or key starts from zeros.
  ++(effectsByOperation[operation].*outcome);
  ++(effectsByKey[key].*outcome);
}

std::string FakeState::newPageToken(std::string_view prefix) {
  // The counter alone keeps the tokens of one state distinct. With prefix "p", the third token
  // starts with "p3-".
  return std::string(prefix) + std::to_string(++tokenCounter_) + "-" + history + "-" + Uuid::random().wire().substr(0, 8);
}

}  // namespace vantrel::fake
