// The workspace snapshot (bootstrap) and the change feed, with their faults.
//
// A snapshot is frozen when its first page is asked for: every later page
// of it lists that copy and carries its watermark, whatever changes since.
// The feed is read after a cursor or a page token; pages count every entry,
// also those no client is shown, so a page can be empty and still move the
// cursor on. A cursor this history never handed out (one of an earlier run,
// or none at all) is expired: the client starts over from a snapshot.
#include "testing/fake_service/fake_routes.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_wire.h"

namespace vantrel::fake {

namespace {

const FrozenSnapshot& freezeSnapshot(FakeState& state, const FakeWorkspace& space, bool providerView) {
  FrozenSnapshot snapshot{space.id, providerView, {}, state.headCursor(space.id)};
  for (const auto& [id, item] : space.items) {
    if (!item.trashRootId || (providerView && state.providerViewShowsTrashed)) snapshot.items.push_back(item);
  }
  state.snapshots.push_back(std::move(snapshot));
  return state.snapshots.back();
}

SnapshotPagePosition snapshotStart(RouteContext& context, const FakeWorkspace& space, bool providerView) {
  FakeState& state = context.state;
  const auto token = context.queryValue("pageToken");
  if (!token) {
    freezeSnapshot(state, space, providerView);
    return SnapshotPagePosition{state.snapshots.size() - 1, 0, 1};
  }
  const auto found = state.snapshotTokens.find(*token);
  if (found == state.snapshotTokens.end()) throw FakeError(ErrorCode::page_expired, "The page token has expired.");
  const FrozenSnapshot& snapshot = state.snapshots.at(found->second.snapshot);
  if (snapshot.workspaceId != space.id || snapshot.providerView != providerView) {
    throw FakeError(ErrorCode::invalid_request, "The page token belongs to another snapshot.");
  }
  return found->second;
}

// A watermark that differs from the snapshot's: the feed's head, moved on
// first when nothing has changed since the snapshot was taken.
std::string anotherWatermark(FakeState& state, const FrozenSnapshot& snapshot) {
  if (state.headCursor(snapshot.workspaceId) == snapshot.watermark) state.logInvisibleChange(snapshot.workspaceId);
  return state.headCursor(snapshot.workspaceId);
}

void applySnapshotExpiry(SnapshotFaults& faults, std::size_t page) {
  if (faults.pageExpiredOnPage != page) return;
  if (faults.pageExpiredOnce) faults.pageExpiredOnPage.reset();
  throw FakeError(ErrorCode::page_expired, "The page token has expired.");
}

loopback::ScriptedReply bootstrap(RouteContext& context) {
  context.allowQuery({"pageToken", "view"});
  const FakeWorkspace& space = context.memberWorkspace(false);
  FakeState& state = context.state;
  const SnapshotPagePosition start = snapshotStart(context, space, isProviderView(context));
  applySnapshotExpiry(state.snapshotFaults, start.page);
  const FrozenSnapshot& snapshot = state.snapshots.at(start.snapshot);

  Schemas::ItemPage page{.watermark = snapshot.watermark};
  const std::size_t end =
      std::min(snapshot.items.size(), start.offset + std::max<std::size_t>(1, state.paging.snapshotPageSize));
  page.items.assign(snapshot.items.begin() + static_cast<std::ptrdiff_t>(start.offset),
                    snapshot.items.begin() + static_cast<std::ptrdiff_t>(end));
  if (end < snapshot.items.size()) {
    page.nextPageToken = state.newPageToken("s");
    state.snapshotTokens[*page.nextPageToken] = SnapshotPagePosition{start.snapshot, end, start.page + 1};
  }
  if (state.snapshotFaults.watermarkChangeOnPage == start.page) page.watermark = anotherWatermark(state, snapshot);
  if (state.snapshotFaults.repeatTokenOnPage == start.page && start.page > 1) {
    page.nextPageToken = context.queryValue("pageToken");
  }
  return jsonReply(page);
}

// The sequence a feed request reads after: its cursor, or its page token.
std::int64_t feedStart(RouteContext& context, const FakeWorkspace& space, const std::optional<std::string>& cursor,
                       const std::optional<std::string>& token) {
  FakeState& state = context.state;
  if (cursor.has_value() == token.has_value()) {
    throw FakeError(ErrorCode::invalid_request, "Give exactly one of cursor and pageToken.");
  }
  if (cursor) {
    const auto sequence = state.parseCursor(space.id, *cursor);
    if (!sequence || state.isCompactedAfter(space.id, *sequence)) {
      throw FakeError(ErrorCode::cursor_expired, "The cursor has expired.");
    }
    return *sequence;
  }
  const std::size_t request = ++state.feedFaults.tokenRequests;
  const auto found = state.feedTokens.find(*token);
  if (state.feedFaults.pageExpiredOnTokenRequest == request || found == state.feedTokens.end() ||
      state.isCompactedAfter(space.id, found->second.after)) {
    throw FakeError(ErrorCode::page_expired, "The page token has expired.");
  }
  if (found->second.workspaceId != space.id) {
    throw FakeError(ErrorCode::invalid_request, "The page token belongs to another workspace.");
  }
  return found->second.after;
}

loopback::ScriptedReply getChanges(RouteContext& context) {
  context.allowQuery({"cursor", "pageToken"});
  const FakeWorkspace& space = context.memberWorkspace(false);
  FakeState& state = context.state;
  const auto token = context.queryValue("pageToken");
  const std::int64_t after = feedStart(context, space, context.queryValue("cursor"), token);

  const auto head = static_cast<std::int64_t>(space.log.size());
  const std::int64_t end =
      std::min(head, after + static_cast<std::int64_t>(std::max<std::size_t>(1, state.paging.changesPageSize)));
  Schemas::ChangePage page{.cursor = state.cursorAt(end)};
  for (std::int64_t sequence = after + 1; sequence <= end; ++sequence) {
    const ChangeEntry& entry = space.log[static_cast<std::size_t>(sequence - 1)];
    if (entry.change) page.changes.push_back(*entry.change);
  }
  if (end < head) {
    page.nextPageToken = state.newPageToken("p");
    state.feedTokens[*page.nextPageToken] = FeedPagePosition{space.id, end};
  }
  if (token && state.feedFaults.repeatTokenOnTokenRequest == state.feedFaults.tokenRequests) {
    page.nextPageToken = token;
  }
  return jsonReply(page);
}

}  // namespace

void addFeedRoutes(FakeService& service) {
  service.addRoute(FakeHost::api, "GET", "/v1/workspaces/{}/bootstrap", bootstrap);
  service.addRoute(FakeHost::api, "GET", "/v1/workspaces/{}/changes", getChanges);
}

}  // namespace vantrel::fake
