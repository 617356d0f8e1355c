// The item changes: createFolder, editItem, trashItem, restoreItem,
// deleteItem and manageShareLink. Each is idempotent by key (see
// RouteOptions) and checks, in this order: membership and role (forbidden),
// the item (not_found), the base versions (stale_base), then the change's
// own rules (invalid_request, invalid_move, name_collision,
// folder_not_empty). Editing operations see trashed items as the plain view
// does: not at all; restoreItem and deleteItem also reach trashed ones.
#include "platform/base/uuid.h"
#include "sync/foundation/identifiers.h"
#include "sync/foundation/schemas_mutations.h"
#include "sync/foundation/schemas_share_links.h"
#include "testing/fake_service/fake_routes.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_wire.h"

namespace vantrel::fake {

namespace {

using Kind = Schemas::Item::kindPayload;

// Turns the shared name check's Error into the client's invalid_request. Callers go on with the
// returned name, not the one they passed in.
std::string validName(std::string_view name) {
  try {
    return checkedName(name);
  } catch (const Error&) {
    throw FakeError(ErrorCode::invalid_request, "The name is not a valid item name.");
  }
}

void checkBase(const Schemas::Item& item, std::int64_t baseMetadataVersion,
               const std::optional<std::string>& baseContentVersionId = std::nullopt) {
  // The versions must be equal: for an item at 5, both 4 and 6 are stale. The content version
  // counts only when the client sent one, so a change that concerns metadata alone is not refused
  // for new content.
  if (item.metadataVersion != baseMetadataVersion ||
      (baseContentVersionId && baseContentVersionId != item.contentVersionId)) {
    throw FakeError(ErrorCode::stale_base, "The item has changed since the base version.");
  }
}

// exceptId is the item being changed, so that keeping its name in the same folder is no collision
// with itself.
void checkNoCollision(const FakeState& state, const std::string& workspaceId, const std::string& parentId,
                      std::string_view name, const std::string& exceptId) {
  if (state.collidingSibling(workspaceId, parentId, name, exceptId)) {
    throw FakeError(ErrorCode::name_collision, "An item with this name exists in the folder.");
  }
}

// The destination of a move: an existing folder outside the trash and
// outside the item itself.
void checkDestination(const FakeState& state, const std::string& workspaceId, const std::string& itemId,
                      const std::string& parentId) {
  // A trashed folder is not visible in this view, so it is refused as a destination in the same
  // way as one that does not exist.
  const Schemas::Item& parent = visibleItem(state, workspaceId, parentId, false);
  if (parent.kind != Kind::folder) throw FakeError(ErrorCode::invalid_move, "The destination is not a folder.");
  // Without this check a folder could be placed below its own descendant, and the subtree would
  // form a loop cut off from the root.
  if (state.isWithin(workspaceId, parentId, itemId)) {
    throw FakeError(ErrorCode::invalid_move, "An item cannot move into itself.");
  }
}

// What an item change works on: its body, the workspace (after the role
// check) and the item it names, trashed ones only when `reachTrashed`.
template <class Body>
struct ChangeTarget {
  Body body;
  // The space and the item are references into the state, while the body is owned. A handler that
  // removes the item must first copy whatever it still needs from it.
  FakeWorkspace& space;
  const Schemas::Item& item;
};

template <class Body>
ChangeTarget<Body> changeTarget(RouteContext& context, bool reachTrashed) {
  // The body is decoded before membership is looked up, so a request wrong in both ways is
  // answered for its body.
  Body body = context.decodeBody<Body>();
  FakeWorkspace& space = context.memberWorkspace(true);
  // The item id is the second placeholder of the path; the workspace id is the first.
  const Schemas::Item& item = visibleItem(context.state, space.id, context.pathParameters.at(1), reachTrashed);
  return ChangeTarget<Body>{std::move(body), space, item};
}

loopback::ScriptedReply createFolder(RouteContext& context) {
  const auto body = context.decodeBody<Schemas::CreateFolder>();
  const FakeWorkspace& space = context.memberWorkspace(true);
  const std::string name = validName(body.name);
  // The client chooses the new folder's id, which is why it has to be checked here for being empty
  // or taken.
  if (body.itemId.empty()) throw FakeError(ErrorCode::invalid_request, "The item id is empty.");
  // Only the key makes a repetition safe: a second request for the same id
  // with another key is refused, whatever it asks for.
  if (context.state.findItem(space.id, body.itemId)) {
    throw FakeError(ErrorCode::invalid_request, "An item with this id exists.");
  }
  const Schemas::Item& parent = visibleItem(context.state, space.id, body.parentId, false);
  if (parent.kind != Kind::folder) throw FakeError(ErrorCode::invalid_move, "The parent is not a folder.");
  // No item exists yet that could collide with itself, so there is no id to leave out.
  checkNoCollision(context.state, space.id, parent.id, name, "");
  return jsonReply(context.state.addFolder(space.id, parent.id, name, body.itemId));
}

loopback::ScriptedReply editItem(RouteContext& context) {
  const auto [body, space, item] = changeTarget<Schemas::Edit>(context, false);
  checkBase(item, body.baseMetadataVersion);
  // The root is the item without a parent. An edit of it that gives neither a name nor a parent
  // still passes.
  if (!item.parentId && (body.parentId || body.name)) {
    throw FakeError(ErrorCode::invalid_request, "The root cannot be renamed or moved.");
  }
  const std::optional<std::string> name = body.name ? std::optional(validName(*body.name)) : std::nullopt;
  // Falls back to the current parent when no move is asked for. The empty string arises only for
  // the root, which the collision check below leaves out.
  const std::string parentId = body.parentId.value_or(item.parentId.value_or(""));
  if (body.parentId) checkDestination(context.state, space.id, item.id, parentId);
  // Checks the outcome of move and rename together: moving "a" into a folder while renaming it "b"
  // looks for "b" there, not for "a".
  if (item.parentId) checkNoCollision(context.state, space.id, parentId, name.value_or(item.name), item.id);
  // Passes the body's optional parent and not the resolved one, so the state can tell a move from
  // a plain rename.
  return jsonReply(context.state.edit(space.id, item.id, body.parentId, name));
}

loopback::ScriptedReply trashItem(RouteContext& context) {
  const auto [body, space, item] = changeTarget<Schemas::Delete>(context, false);
  // A client that sends the content version it knows cannot trash content that has been replaced
  // since.
  checkBase(item, body.baseMetadataVersion, body.baseContentVersionId);
  return jsonReply(context.state.trash(space.id, item.id));
}

loopback::ScriptedReply restoreItem(RouteContext& context) {
  // Trashed items must be reachable here, since they are the ones to restore; the next check but
  // one sorts out the live ones.
  const auto [body, space, item] = changeTarget<Schemas::Edit>(context, true);
  checkBase(item, body.baseMetadataVersion);
  // A live item has no trash root and an item trashed along with its folder names that folder, so
  // both are refused. Only an item whose trash root is its own id passes.
  if (item.trashRootId != item.id) {
    throw FakeError(ErrorCode::invalid_request, "Only the root of a trashed subtree can be restored.");
  }
  const std::optional<std::string> name = body.name ? std::optional(validName(*body.name)) : std::nullopt;
  const std::string parentId = body.parentId.value_or(*item.parentId);
  // The stored parent is checked as well: if it has been trashed in the meantime, the restore is
  // refused until the body names another folder.
  checkDestination(context.state, space.id, item.id, parentId);
  // The name may have been taken while the item was in the trash; a new name in the body is the
  // way round that.
  checkNoCollision(context.state, space.id, parentId, name.value_or(item.name), item.id);
  return jsonReply(context.state.restore(space.id, item.id, body.parentId, name));
}

loopback::ScriptedReply deleteItem(RouteContext& context) {
  const auto [body, space, item] = changeTarget<Schemas::PermanentDelete>(context, true);
  checkBase(item, body.baseMetadataVersion, body.baseContentVersionId);
  if (!item.parentId) throw FakeError(ErrorCode::invalid_request, "The root cannot be deleted.");
  // An absent flag counts as not recursive. Trashed children are included in the count, so a
  // folder that looks empty in the plain view can still be refused.
  if (body.recursive != true && !context.state.children(space.id, item.id, true).empty()) {
    throw FakeError(ErrorCode::folder_not_empty, "The folder is not empty.");
  }
  // The item refers to the entry about to be deleted, so its id is copied for the receipt.
  const std::string itemId = item.id;
  context.state.deletePermanently(space.id, itemId);
  return jsonReply(Schemas::Receipt{itemId});
}

// The link an action leaves, or none after revoke.
std::optional<ShareLink> applyShareAction(FakeWorkspace& space, const std::string& itemId,
                                          const Schemas::ShareLinkEdit& edit) {
  const auto existing = space.shareLinks.find(itemId);
  // A share id, when given, must name the current link, whatever the action. After a reset the
  // former id is therefore refused.
  if (edit.shareId && (existing == space.shareLinks.end() || existing->second.id != *edit.shareId)) {
    throw FakeError(ErrorCode::not_found, "No such share link.");
  }
  // The id identifies the link in requests and results, while the token is what goes into its URL;
  // each is a random value of its own.
  const auto fresh = [] { return ShareLink{"share-" + Uuid::random().wire(), Uuid::random().wire()}; };
  switch (edit.action) {
    case Schemas::ShareLinkEdit::actionPayload::copy:
      // Copy leaves an existing link as it is, so repeated copies return the same URL; it makes
      // one only when there is none.
      if (existing != space.shareLinks.end()) return existing->second;
      return space.shareLinks[itemId] = fresh();
    case Schemas::ShareLinkEdit::actionPayload::reset:
      // Overwrites the stored link with a new id and token, or creates the first one when the item
      // has none.
      return space.shareLinks[itemId] = fresh();
    case Schemas::ShareLinkEdit::actionPayload::revoke:
      if (existing == space.shareLinks.end()) throw FakeError(ErrorCode::not_found, "No share link to revoke.");
      space.shareLinks.erase(existing);
      return std::nullopt;
  }
  // Reached only by an action value outside the three cases, each of which returns or throws.
  return std::nullopt;
}

loopback::ScriptedReply manageShareLink(RouteContext& context) {
  const auto body = context.decodeBody<Schemas::ShareLinkEdit>();
  // Membership is enough here: readers may manage links too, and no base version is compared,
  // since the item itself is not changed.
  FakeWorkspace& space = context.memberWorkspace(false);
  const Schemas::Item& item = visibleItem(context.state, space.id, context.pathParameters.at(1), false);
  if (item.publicLinkBlocked == true) throw FakeError(ErrorCode::forbidden, "Public links are blocked for this item.");
  // Read before the action runs, because revoke erases the entry and the reply still has to name
  // it.
  const std::string revokedId = space.shareLinks.contains(item.id) ? space.shareLinks.at(item.id).id : "";
  const std::optional<ShareLink> link = applyShareAction(space, item.id, body);
  // No link is left after a revoke, so the result carries the former id and no URL.
  if (!link) return jsonReply(Schemas::ShareLinkResult{.id = revokedId});
  Schemas::ShareLinkResult result{.id = link->id, .url = context.state.shareOrigin + "/s/" + link->token};
  // Replaces the whole URL, token included, while the id stays that of the real link.
  if (context.state.shareURLOverride) result.url = *context.state.shareURLOverride;
  return jsonReply(result);
}

// The mutation routes are added through here so that each one gets an operation name, which the
// plain read routes do not have.
void addMutation(FakeService& service, const char* method, const char* path, const char* operation,
                 RouteHandler handler) {
  service.addRoute(FakeHost::api, method, path, std::move(handler), RouteOptions{true, operation});
}

}  // namespace

// Apart from createFolder, whose path names only the workspace, these paths have the item as their
// second placeholder, where changeTarget and manageShareLink read it.
void addMutationRoutes(FakeService& service) {
  addMutation(service, "POST", "/v1/workspaces/{}/folders", "createFolder", createFolder);
  addMutation(service, "PATCH", "/v1/workspaces/{}/items/{}", "editItem", editItem);
  addMutation(service, "POST", "/v1/workspaces/{}/items/{}/trash", "trashItem", trashItem);
  addMutation(service, "POST", "/v1/workspaces/{}/items/{}/restore", "restoreItem", restoreItem);
  addMutation(service, "POST", "/v1/workspaces/{}/items/{}/delete", "deleteItem", deleteItem);
  addMutation(service, "POST", "/v1/workspaces/{}/items/{}/share-link", "manageShareLink", manageShareLink);
}

}  // namespace vantrel::fake
