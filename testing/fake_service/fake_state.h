// The state of the fake service: accounts, workspaces, items, contents, the
// change log, idempotency records and the switches of its behaviour.
//
// One FakeState lives in a FakeService, behind one mutex: every member and
// method below requires that the caller holds it (FakeService::state() hands
// out a LockedState; route handlers run while the dispatcher holds it).
// Members are public so that tests can read them and set switches; change
// items only through the methods, which keep these invariants:
// - each workspace's log is append-only; entry i has sequence i + 1;
// - every change to an item bumps its metadataVersion by exactly 1 and
//   appends the matching change-log entry;
// - content versions are never removed, so they stay downloadable by id;
// - a permanently deleted item is gone from `items`.
//
// The "another user" controls (addFolder, rename, trash, ...) check only
// what they need to stay consistent; the service's own rules (roles, base
// versions, name collisions) are checked by the routes. Misuse by a test
// (an unknown workspace or user) throws FakeError not_found.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeindex>
#include <vector>

#include "platform/base/clock.h"
#include "sync/foundation/schemas_error.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_listing.h"
#include "testing/fake_service/fake_faults.h"

namespace vantrel::fake {

namespace Schemas = Components::Schemas;
using ErrorCode = Schemas::_Error::codePayload;
using Role = Schemas::Workspace::rolePayload;
using WallClock = std::chrono::system_clock;

// A refusal of the service. The dispatcher turns it into the reply with the
// code's status and the body {"code","message"}.
class FakeError : public std::runtime_error {
 public:
  FakeError(ErrorCode code, std::string message);
  ErrorCode code() const noexcept { return code_; }

 private:
  ErrorCode code_;
};

// 400 invalid_request; 401 invalid_token; 403 forbidden; 404 not_found;
// 409 stale_base, name_collision, idempotency_mismatch, invalid_move,
// folder_not_empty, upload_incomplete; 410 cursor_expired, page_expired,
// upload_expired; 422 integrity_error; 503 temporary_failure.
int statusOf(ErrorCode code) noexcept;

struct ContentVersion {
  std::string id{};  // a lower-case UUID
  std::string bytes{};
  std::int64_t size = 0;
  std::string sha256{};  // lower-case hexadecimal
};

// One entry of a workspace's change feed.
struct ChangeEntry {
  std::int64_t sequence = 0;
  WallClock::time_point loggedAt{};
  // None: an entry that no client is shown (the feed still advances over it).
  std::optional<Schemas::ChangePage::changesPayloadPayload> change{};
};

struct ShareLink {
  std::string id{};
  std::string token{};  // the last path segment of the link's address
};

struct FakeWorkspace {
  std::string id{};
  std::string name{};
  std::string slug{};
  std::string rootId{};
  std::optional<std::string> avatarRevision{};
  std::map<std::string, Schemas::Item> items{};      // live and trashed, in id order
  std::map<std::string, ContentVersion> contents{};  // every version ever stored, by id
  std::vector<ChangeEntry> log{};                    // sequence = position + 1
  std::int64_t compactedThrough = 0;                 // entries up to this sequence are gone
  std::map<std::string, ShareLink> shareLinks{};     // by item id
};

struct Membership {
  std::string workspaceId{};
  Role role = Role::editor;
  std::string generation{};  // new for every membership, kept across role changes
};

struct FakeUser {
  std::string userId{};
  std::vector<Membership> memberships{};  // in catalog order
};

struct AccessToken {
  std::string token{};
  std::string userId{};
  std::optional<WallClock::time_point> expiresAt{};  // none: never expires
};

// Where an idempotent request is remembered: per user, workspace and operation.
struct IdempotencyScope {
  std::string userId{};
  std::string workspaceId{};
  std::string operation{};  // "createFolder", "editItem", ...
  std::string key{};        // the Idempotency-Key
  friend auto operator<=>(const IdempotencyScope&, const IdempotencyScope&) = default;
};

// What a request with a key did; replays return `body` byte for byte.
struct IdempotencyRecord {
  std::string fingerprint{};  // method, path and canonical body of the first request
  int status = 200;
  std::string body{};
};

// Requests with a key, by outcome. Only replies with status 200 are stored
// and replayed; a refused request leaves no record, so a retry is handled
// anew.
struct EffectCounts {
  int carriedOut = 0;  // handled for the first time with status 200
  int replayed = 0;    // answered from the stored record
  int mismatched = 0;  // refused as idempotency_mismatch

  friend bool operator==(const EffectCounts&, const EffectCounts&) = default;
};

struct PagingOptions {
  std::size_t childrenPageSize = 100;
  std::size_t snapshotPageSize = 100;
  std::size_t changesPageSize = 100;
};

// Change-feed faults; pages are counted from when the field was set.
struct ChangeFeedFaults {
  // The n-th request made with a page token (1-based) is page_expired.
  std::optional<std::size_t> pageExpiredOnTokenRequest{};
  // The reply to the n-th request made with a page token carries that same
  // token as its nextPageToken.
  std::optional<std::size_t> repeatTokenOnTokenRequest{};
  std::size_t tokenRequests = 0;  // requests made with a page token so far
};

// Snapshot faults; page k is the k-th page of one snapshot (the first page
// is the request without a token).
struct SnapshotFaults {
  std::optional<std::size_t> watermarkChangeOnPage{};  // page k reports another watermark
  std::optional<std::size_t> repeatTokenOnPage{};      // page k returns the token it was asked with
  std::optional<std::size_t> pageExpiredOnPage{};      // page k is page_expired
  bool pageExpiredOnce = true;                         // cleared after it fired once
};

// The frozen copy one snapshot pages through.
struct FrozenSnapshot {
  std::string workspaceId{};
  bool providerView = false;
  std::vector<Schemas::Item> items{};  // in id order
  std::string watermark{};             // the feed cursor when it was taken
};

struct SnapshotPagePosition {
  std::size_t snapshot = 0;  // index into FakeState::snapshots
  std::size_t offset = 0;    // first item of the page
  std::size_t page = 0;      // 1-based page number
};

struct FeedPagePosition {
  std::string workspaceId{};
  std::int64_t after = 0;  // the page lists entries after this sequence
};

struct ChildrenPagePosition {
  std::string workspaceId{};
  std::string parentId{};
  std::string afterId{};  // the page lists children with a larger id
  std::string watermark{};
};

class FakeState {
 public:
  // `clock` drives every expiry; wall time is `wallStart` plus the time it
  // has moved since construction. It must outlive the state.
  FakeState(Clock& clock, WallClock::time_point wallStart);
  FakeState(const FakeState&) = delete;
  FakeState& operator=(const FakeState&) = delete;

  // The fake's idea of the current wall time.
  WallClock::time_point now() const;

  // ---- Accounts -----------------------------------------------------------
  FakeUser& addUser(std::string userId);
  FakeUser& user(const std::string& userId);
  // A new random bearer token for `userId`, expiring after `lifetime`.
  std::string issueAccessToken(const std::string& userId, std::optional<WallClock::duration> lifetime = std::nullopt);
  void addAccessToken(AccessToken token);
  void revokeAccessToken(const std::string& token);
  // The user whose live token the "Authorization" field value carries
  // ("Bearer <token>"), or null for a missing, unknown or expired token.
  const FakeUser* authenticate(const std::optional<std::string>& authorization) const;

  // ---- Workspaces and membership -----------------------------------------
  // A workspace with its root folder (named as the workspace). An empty
  // `rootId` becomes a random UUID, an empty `slug` the id.
  FakeWorkspace& addWorkspace(std::string id, std::string name, std::string slug = {}, std::string rootId = {});
  FakeWorkspace& workspace(const std::string& workspaceId);
  // Adds the membership (with a new generation) or changes its role.
  void setMembership(const std::string& userId, const std::string& workspaceId, Role role);
  void removeMembership(const std::string& userId, const std::string& workspaceId);
  const Membership* membership(const std::string& userId, const std::string& workspaceId) const;

  // ---- Items (the "another user" controls) --------------------------------
  // Each returns the item after the change and logs it.
  Schemas::Item& item(const std::string& workspaceId, const std::string& itemId);
  const Schemas::Item* findItem(const std::string& workspaceId, const std::string& itemId) const;
  Schemas::Item addFolder(const std::string& workspaceId, const std::string& parentId, std::string name,
                          std::optional<std::string> itemId = std::nullopt);
  Schemas::Item addFile(const std::string& workspaceId, const std::string& parentId, std::string name,
                        std::string bytes, std::optional<std::string> itemId = std::nullopt);
  // Rename and/or move in one change.
  Schemas::Item edit(const std::string& workspaceId, const std::string& itemId, std::optional<std::string> parentId,
                     std::optional<std::string> name);
  Schemas::Item rename(const std::string& workspaceId, const std::string& itemId, std::string name);
  Schemas::Item move(const std::string& workspaceId, const std::string& itemId, std::string parentId);
  Schemas::Item bumpMetadataVersion(const std::string& workspaceId, const std::string& itemId);
  // Trashes the item and everything below it that is not trashed yet; the
  // item becomes the trash root of all of them.
  Schemas::Item trash(const std::string& workspaceId, const std::string& itemId);
  // Takes a trash root and its subtree out of the trash, optionally under a
  // new parent and name; sets restoredAtVersion to the new metadataVersion.
  Schemas::Item restore(const std::string& workspaceId, const std::string& itemId,
                        std::optional<std::string> parentId = std::nullopt,
                        std::optional<std::string> name = std::nullopt);
  // Removes the item and its subtree for good (descendants first).
  void deletePermanently(const std::string& workspaceId, const std::string& itemId);
  // Stores `bytes` as a new content version and makes it the file's current one.
  Schemas::Item replaceContent(const std::string& workspaceId, const std::string& itemId, std::string bytes);
  Schemas::Item setPublicLinkBlocked(const std::string& workspaceId, const std::string& itemId,
                                     std::optional<bool> blocked);
  // Stores a content version without attaching it to an item.
  const ContentVersion& storeContent(const std::string& workspaceId, std::string bytes);
  // Logs the item as it is now (an upsert), with `oldParentId` when given.
  void logUpsert(const std::string& workspaceId, const Schemas::Item& item,
                 std::optional<std::string> oldParentId = std::nullopt);
  // Advances the feed by an entry that no client is shown.
  void logInvisibleChange(const std::string& workspaceId);

  // ---- Queries --------------------------------------------------------------
  // Children of `parentId` in id order; trashed ones only when asked.
  std::vector<Schemas::Item> children(const std::string& workspaceId, const std::string& parentId,
                                      bool includeTrashed) const;
  // The first non-trashed child of `parentId` (other than `exceptId`) whose
  // name collides with `name`.
  const Schemas::Item* collidingSibling(const std::string& workspaceId, const std::string& parentId,
                                        std::string_view name, const std::string& exceptId) const;
  // True when `itemId` is `ancestorId` or lies below it.
  bool isWithin(const std::string& workspaceId, const std::string& itemId, const std::string& ancestorId) const;

  // ---- Change feed ------------------------------------------------------------
  // The cursor after the workspace's last entry.
  std::string headCursor(const std::string& workspaceId) const;
  // The cursor after entry `sequence`: "c<sequence>-<history>", so that a
  // cursor of another history (another run of the service, or a state
  // folder started afresh) is never taken for one of this history.
  std::string cursorAt(std::int64_t sequence) const;
  // Makes every cursor before the current head cursor_expired.
  void compactChangeLog(const std::string& workspaceId);
  // The sequence a cursor names, or none when it is not a cursor of this
  // history and this workspace's feed (foreign, malformed or ahead of the head).
  std::optional<std::int64_t> parseCursor(const std::string& workspaceId, std::string_view cursor) const;
  // True when the entries after `sequence` are no longer all kept (compacted,
  // or older than `changeRetention`).
  bool isCompactedAfter(const std::string& workspaceId, std::int64_t sequence) const;

  // ---- Idempotency --------------------------------------------------------------
  EffectCounts effects(const std::string& operation) const;
  EffectCounts effectsOfKey(const std::string& key) const;
  void countEffect(const std::string& operation, const std::string& key, int EffectCounts::*outcome);

  // A fresh opaque token for pages ("<prefix><counter>-<history>-<random>").
  std::string newPageToken(std::string_view prefix);

  // ---- Extension state ----------------------------------------------------------
  // State of route groups defined elsewhere (uploads, sign-in, ...), made on
  // first use and guarded by the same mutex.
  template <class T>
  T& extension() {
    auto& slot = extensions_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // ---- Data and switches ----------------------------------------------------------
  // The identity of this state's history, carried by every cursor and page
  // token: random for a new state, kept with a state that is saved and loaded.
  std::string history;
  std::map<std::string, FakeUser> users;
  std::map<std::string, AccessToken> accessTokens;
  std::map<std::string, FakeWorkspace> workspaces;  // by id
  std::vector<std::string> workspaceOrder;          // creation order

  std::map<IdempotencyScope, IdempotencyRecord> idempotency;
  std::map<std::string, EffectCounts> effectsByOperation;
  std::map<std::string, EffectCounts> effectsByKey;

  FaultInjector faults;
  PagingOptions paging;
  ChangeFeedFaults feedFaults;
  SnapshotFaults snapshotFaults;
  // Trash of a root: a Removal with trashedItem (true) or an Upsert with
  // trashRootId (false). Descendants always get upserts.
  bool trashRootAsRemoval = true;
  // The provider view of item reads and snapshots also shows trashed items.
  bool providerViewShowsTrashed = true;
  // Entries older than this count as compacted (cursor_expired); none: kept.
  std::optional<WallClock::duration> changeRetention;
  // The catalog carries each root's item when asked for the provider view.
  bool catalogRootMetadataInProviderView = true;
  // Share links: the address's origin, and an override of the whole reply
  // address (none inside: the reply carries no "url").
  std::string shareOrigin = "https://share.vantrel.test";
  std::optional<std::optional<std::string>> shareURLOverride;

  // Page tokens handed out and still valid.
  std::vector<FrozenSnapshot> snapshots;
  std::map<std::string, SnapshotPagePosition> snapshotTokens;
  std::map<std::string, FeedPagePosition> feedTokens;
  std::map<std::string, ChildrenPagePosition> childrenTokens;

 private:
  Schemas::Item& insertItem(FakeWorkspace& space, Schemas::Item item);
  std::string checkedParent(const FakeWorkspace& space, const std::string& parentId) const;
  void appendEntry(FakeWorkspace& space, std::optional<Schemas::ChangePage::changesPayloadPayload> change);

  Clock& clock_;
  Clock::TimePoint clockStart_;
  WallClock::time_point wallStart_;
  std::uint64_t tokenCounter_ = 0;
  std::map<std::type_index, std::shared_ptr<void>> extensions_;
};

}  // namespace vantrel::fake
