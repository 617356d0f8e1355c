// Uploads: initiateUpload, resumeUpload, getUploadPartURL, finalizeUpload
// and abortUpload.
//
// An upload belongs to the user who initiated it, in its workspace; anyone
// else gets not_found. Checks run in this order: membership and role
// (forbidden), the upload (not_found), its expiry (upload_expired), then the
// operation's own rules. A committed upload never expires: resume keeps
// reporting it with its published item. The target of an upload is checked
// at initiate and again at finalize, since the service's state may change in
// between (the name collision of a new file at initiate only when
// TransferState::collisionCheck says so). Aborting ends an uncommitted
// session for good (later calls find no upload); a committed one stays, and
// the receipt says it was not aborted.
#include <algorithm>
#include <charconv>

#include "platform/base/sha256.h"
#include "platform/base/uuid.h"
#include "sync/foundation/identifiers.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_transfer_routes.h"
#include "testing/fake_service/fake_transfers.h"
#include "testing/fake_service/fake_wire.h"

namespace vantrel::fake {

namespace {

using Kind = Schemas::Item::kindPayload;

// Upper-case digits are refused because assembledContents compares the digest with Sha256::hexOf
// as plain text.
bool isLowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The name a new file gets; invalid_request when it is not a valid name.
std::string newFileName(std::string_view name) {
  // checkedName reports a bad name with the Error type; it is turned into a FakeError so that the
  // client gets invalid_request.
  try {
    return checkedName(name);
  } catch (const Error&) {
    throw FakeError(ErrorCode::invalid_request, "The name is not a valid item name.");
  }
}

// Runs at initiate and again at finalize. The order decides which error a request with several
// faults gets: name, item id, parent, then collision.
void checkNewFile(const FakeState& state, const std::string& workspaceId, const Schemas::NewFile& target,
                  bool checkCollision) {
  const std::string name = newFileName(target.name);
  if (target.itemId.empty()) throw FakeError(ErrorCode::invalid_request, "The item id is empty.");
  if (state.findItem(workspaceId, target.itemId)) {
    throw FakeError(ErrorCode::invalid_request, "An item with this id exists.");
  }
  const Schemas::Item& parent = visibleItem(state, workspaceId, target.parentId, false);
  if (parent.kind != Kind::folder) throw FakeError(ErrorCode::invalid_move, "The parent is not a folder.");
  // The collision is looked up with the name checkedName returned, the same form finalizeUpload
  // stores, and not with the raw name of the request.
  if (checkCollision && state.collidingSibling(workspaceId, parent.id, name, "")) {
    throw FakeError(ErrorCode::name_collision, "An item with this name exists in the folder.");
  }
}

void checkReplacement(const FakeState& state, const std::string& workspaceId, const Schemas::Replacement& target) {
  const Schemas::Item& item = visibleItem(state, workspaceId, target.itemId, false);
  if (item.kind != Kind::file) throw FakeError(ErrorCode::invalid_request, "Only a file has contents to replace.");
  // The content version must match in every case, the metadata version only when the client sent
  // one. A rename since the base thus goes unnoticed here unless baseMetadataVersion was given.
  if (item.contentVersionId != target.baseContentVersionId ||
      (target.baseMetadataVersion && *target.baseMetadataVersion != item.metadataVersion)) {
    throw FakeError(ErrorCode::stale_base, "The file has changed since the base version.");
  }
}

// The flag matters for a new file only; a replacement keeps its name and has no collision to
// check.
void checkTarget(const FakeState& state, const std::string& workspaceId, const Schemas::UploadRequest& request,
                 bool checkCollision) {
  if (const auto* newFile = std::get_if<Schemas::NewFile>(&request.target)) {
    checkNewFile(state, workspaceId, *newFile, checkCollision);
  } else {
    checkReplacement(state, workspaceId, std::get<Schemas::Replacement>(request.target));
  }
}

WallClock::time_point wholeSeconds(WallClock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time);
}

// Builds the view of an upload that initiate and resume return. It reads the stored upload and
// changes nothing in it.
Schemas::Upload uploadRecord(const FakeUpload& upload, bool withETags) {
  Schemas::Upload record{.uploadId = upload.uploadId,
                         .state = upload.committed() ? Schemas::Upload::statePayload::committed
                                                     : Schemas::Upload::statePayload::pending,
                         .partSize = upload.partSize,
                         .expiresAt = std::chrono::floor<std::chrono::microseconds>(upload.expiresAt),
                         .publishedItem = upload.publishedItem};
  // A part whose body was discarded still has an entry, with empty bytes, so it counts as
  // completed.
  for (const auto& [number, bytes] : upload.parts) record.completedParts.push_back(number);
  // The reported overrides replace what the client is told and nothing more: finalize still goes
  // by the parts received and by committed().
  if (upload.reportedParts) record.completedParts = *upload.reportedParts;
  if (upload.reportedState) record.state = *upload.reportedState;
  if (withETags) {
    // Created even when no part has arrived, so a client that asked for ETags gets an empty list
    // rather than no list.
    record.partETags.emplace();
    for (const auto& [number, etag] : upload.etags) record.partETags->push_back({number, etag});
  }
  return record;
}

// The caller's own upload named by path parameter 1, in `space`.
FakeUpload& ownUpload(RouteContext& context, const FakeWorkspace& space) {
  // An unknown id, another workspace and another user give the same error, so the reply does not
  // tell whether the upload exists. The result refers to the stored upload itself, which is how
  // finalizeUpload records the published item.
  TransferState& transfer = transfers(context.state);
  const auto found = transfer.uploads.find(context.pathParameters.at(1));
  if (found == transfer.uploads.end() || found->second.workspaceId != space.id ||
      found->second.userId != context.userId()) {
    throw FakeError(ErrorCode::not_found, "No such upload.");
  }
  return found->second;
}

void requireUnexpired(const FakeState& state, const FakeUpload& upload) {
  // The expiry instant itself counts as expired. The expiredOnDemand flag ends the upload without
  // moving the clock.
  if (upload.expiredOnDemand || state.now() >= upload.expiresAt) {
    throw FakeError(ErrorCode::upload_expired, "The upload has expired.");
  }
}

std::int64_t partNumber(const std::string& text) {
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  // Both tests are needed: the error catches empty text, letters and overflow, while the end
  // position catches trailing characters as in "3x". A text such as "-1" parses and is left to the
  // caller's range check.
  if (const auto [stop, error] = std::from_chars(text.data(), end, number); error != std::errc() || stop != end) {
    throw FakeError(ErrorCode::invalid_request, "The part number is not a number.");
  }
  return number;
}

// The received part `number`: upload_incomplete when it is missing,
// integrity_error when its length (as recorded for a discarded body) does
// not fit the announced layout.
const std::string& checkedPart(const FakeUpload& upload, std::int64_t number) {
  const auto part = upload.parts.find(number);
  if (part == upload.parts.end()) {
    throw FakeError(ErrorCode::upload_incomplete, "Part " + std::to_string(number) + " is missing.");
  }
  // A discarded body leaves an empty string in parts, so its true length has to come from
  // discardedLengths.
  const auto discarded = upload.discardedLengths.find(number);
  const std::int64_t length = discarded != upload.discardedLengths.end()
                                  ? discarded->second
                                  : static_cast<std::int64_t>(part->second.size());
  // Each part is full except the last, which takes the rest. With a part size of 5 and a size of
  // 12, part 1 must have min(5, 12) = 5 bytes and part 3 min(5, 12 - 10) = 2.
  const std::int64_t expected = std::min(upload.partSize, upload.request.size - (number - 1) * upload.partSize);
  if (length != expected) {
    throw FakeError(ErrorCode::integrity_error, "Part " + std::to_string(number) + " has the wrong length.");
  }
  return part->second;
}

// Under discardPartBodies: checks that every part arrived with its length;
// the announced digest is taken as it is (see TransferState).
void checkDiscardedParts(const FakeUpload& upload) {
  for (std::int64_t number = 1; number <= upload.partCount(); ++number) checkedPart(upload, number);
}

// The contents as the received parts make them up (see checkedPart);
// integrity_error when the whole does not match the request's size and digest.
std::string assembledContents(const FakeUpload& upload) {
  const std::int64_t count = upload.partCount();
  std::string contents;
  // Parts are joined by number and not by arrival, so they may be uploaded in any order. The first
  // missing or misfitting part ends the loop with its own error, before any digest is computed.
  for (std::int64_t number = 1; number <= count; ++number) contents += checkedPart(upload, number);
  if (static_cast<std::int64_t>(contents.size()) != upload.request.size ||
      Sha256::hexOf(contents) != upload.request.sha256) {
    throw FakeError(ErrorCode::integrity_error, "The contents do not match the announced size and digest.");
  }
  return contents;
}

// Nothing is stored until all checks have passed, so a refused request leaves no upload behind. A
// size of 0 is accepted.
loopback::ScriptedReply initiateUpload(RouteContext& context) {
  const auto request = context.decodeBody<Schemas::UploadRequest>();
  const FakeWorkspace& space = context.memberWorkspace(true);
  if (request.size < 0) throw FakeError(ErrorCode::invalid_request, "The size is negative.");
  if (!isLowerHexDigest(request.sha256)) {
    throw FakeError(ErrorCode::invalid_request, "The digest is not 64 lower-case hexadecimal digits.");
  }
  TransferState& transfer = transfers(context.state);
  checkTarget(context.state, space.id, request,
              transfer.collisionCheck == NewFileCollisionCheck::initiateAndFinalize);
  // The part size is copied into the upload, so a later change of TransferState::partSize does not
  // shift the layout of uploads already begun.
  FakeUpload upload{.uploadId = "upload-" + Uuid::random().wire(),
                    .workspaceId = space.id,
                    .userId = context.userId(),
                    .request = request,
                    .partSize = transfer.partSize,
                    .expiresAt = wholeSeconds(context.state.now() + transfer.uploadLifetime)};
  // Copied first so that the map key does not refer into the object being moved into the map.
  const std::string id = upload.uploadId;
  return jsonReply(uploadRecord(transfer.uploads.emplace(id, std::move(upload)).first->second, false));
}

loopback::ScriptedReply resumeUpload(RouteContext& context) {
  context.allowQuery({"include"});
  const auto include = context.queryValue("include");
  // "etags" is the one accepted value, which is why the mere presence of include can stand for it
  // below.
  if (include && *include != "etags") throw FakeError(ErrorCode::invalid_request, "Unknown include " + *include + ".");
  const FakeWorkspace& space = context.memberWorkspace(false);
  const FakeUpload& upload = ownUpload(context, space);
  if (!upload.committed()) requireUnexpired(context.state, upload);
  return jsonReply(uploadRecord(upload, include.has_value()));
}

loopback::ScriptedReply getUploadPartURL(RouteContext& context) {
  context.allowQuery({});
  const FakeWorkspace& space = context.memberWorkspace(true);
  const FakeUpload& upload = ownUpload(context, space);
  // Tested before the expiry, so a committed upload past its time gets invalid_request and not
  // upload_expired.
  if (upload.committed()) throw FakeError(ErrorCode::invalid_request, "The upload is committed.");
  requireUnexpired(context.state, upload);
  const std::int64_t number = partNumber(context.pathParameters.at(2));
  // Part numbers start at 1, as checkedPart and the path of the signed URL also assume.
  if (number < 1 || number > upload.partCount()) {
    throw FakeError(ErrorCode::invalid_request, "The part number is outside the upload.");
  }
  const TransferState& transfer = transfers(context.state);
  // A URL never outlives its upload. With 30 seconds left on the upload and a URL lifetime of 60,
  // the URL gets the 30.
  const WallClock::time_point expiresAt =
      std::min(wholeSeconds(context.state.now() + transfer.urlLifetime), upload.expiresAt);
  const std::string path = "/up/" + upload.uploadId + "/" + std::to_string(number);
  return jsonReply(Schemas::PartURL{
      signedStorageURL(context.state, context.service.baseURL(FakeHost::storage), "PUT", path, expiresAt),
      std::chrono::floor<std::chrono::microseconds>(expiresAt)});
}

// Turns the received parts into an item. All checks come before the first change to the workspace,
// so a finalize they refuse leaves the upload uncommitted and can be tried again.
loopback::ScriptedReply finalizeUpload(RouteContext& context) {
  context.allowQuery({});
  context.requireNoBody();
  const FakeWorkspace& space = context.memberWorkspace(true);
  FakeUpload& upload = ownUpload(context, space);
  // A repeated finalize returns the item stored the first time, with no second publication and no
  // check of expiry or target. A client that lost the first reply can therefore simply ask again.
  if (upload.committed()) return jsonReply(*upload.publishedItem);
  requireUnexpired(context.state, upload);
  const bool discarded = transfers(context.state).discardPartBodies;
  std::string contents;
  if (discarded) {
    checkDiscardedParts(upload);
  } else {
    contents = assembledContents(upload);
  }
  // Collisions are checked here whatever TransferState::collisionCheck says. The parts were
  // checked earlier, so an incomplete upload reports that before a stale base.
  checkTarget(context.state, space.id, upload.request, true);
  FakeState& state = context.state;
  if (const auto* newFile = std::get_if<Schemas::NewFile>(&upload.request.target)) {
    upload.publishedItem =
        state.addFile(space.id, newFile->parentId, newFileName(newFile->name), std::move(contents), newFile->itemId);
  } else {
    upload.publishedItem =
        state.replaceContent(space.id, std::get<Schemas::Replacement>(upload.request.target).itemId,
                             std::move(contents));
  }
  // With discarded bodies the item was just published with empty contents. declareContents then
  // gives it the announced size and digest, and its result replaces the item recorded above so
  // that the client sees the final one.
  if (discarded) {
    upload.publishedItem = declareContents(state, space.id, upload.publishedItem->id, upload.request.size,
                                           upload.request.sha256);
  }
  return jsonReply(*upload.publishedItem);
}

// Expiry is not checked, so an expired upload can still be aborted.
loopback::ScriptedReply abortUpload(RouteContext& context) {
  context.allowQuery({});
  context.requireNoBody();
  const FakeWorkspace& space = context.memberWorkspace(true);
  const FakeUpload& upload = ownUpload(context, space);
  if (upload.committed()) return jsonReply(Schemas::AbortReceipt{.aborted = false});
  // The reference to the upload is dead after this, so the receipt uses nothing from it.
  transfers(context.state).uploads.erase(upload.uploadId);
  return jsonReply(Schemas::AbortReceipt{.aborted = true});
}

}  // namespace

void addUploadRoutes(FakeService& service) {
  service.addRoute(FakeHost::api, "POST", "/v1/workspaces/{}/uploads", initiateUpload,
                   RouteOptions{true, "initiateUpload"});
  service.addRoute(FakeHost::api, "GET", "/v1/workspaces/{}/uploads/{}", resumeUpload);
  // Placeholders are numbered from 0 in path order: ownUpload reads the upload id as parameter 1
  // and getUploadPartURL the part as parameter 2. A new route must keep those positions.
  service.addRoute(FakeHost::api, "GET", "/v1/workspaces/{}/uploads/{}/parts/{}", getUploadPartURL);
  service.addRoute(FakeHost::api, "POST", "/v1/workspaces/{}/uploads/{}/finalize", finalizeUpload,
                   RouteOptions{true, "finalizeUpload"});
  service.addRoute(FakeHost::api, "POST", "/v1/workspaces/{}/uploads/{}/abort", abortUpload);
}

}  // namespace vantrel::fake
