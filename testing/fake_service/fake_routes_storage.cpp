// The content storage host: GET "/obj/<contentVersionId>" serves a stored
// version's bytes, PUT "/up/<uploadId>/<n>" stores part n of an upload. Both
// are reached only through the signed URLs of the API (fake_transfers.h).
//
// Each request is answered in this order:
//   1. credentials meant for the API ("Authorization", "Cookie") are
//      recorded in TransferState::credentialLeaks and, by default, refused
//      with 400: storage trusts nothing but the signature;
//   2. a storage fault that refuses (expired signature, 401, redirect, status);
//   3. the signature: a bad or expired one is 403, as for any storage;
//   4. the request itself: an unknown object or upload is 404; a part for
//      an upload that expired or was committed is 403 (its grant is gone);
//   5. a storage fault that alters or cuts the reply.
#include <algorithm>
#include <charconv>

#include "platform/base/sha256.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_transfer_routes.h"
#include "testing/fake_service/fake_transfers.h"

namespace vantrel::fake {

namespace {

loopback::ScriptedReply storageReply(int status, std::string body = {}) {
  loopback::ScriptedReply reply;
  reply.status = status;
  // These statuses never carry a body; one sent anyway would be read as the
  // start of the connection's next reply.
  if (status < 200 || status == 204 || status == 304) body.clear();
  if (!body.empty()) reply.headers.push_back({"Content-Type", "text/plain"});
  reply.body = std::move(body);
  return reply;
}

// The first armed fault for `path`, counted down.
std::optional<StorageFault> takeFault(TransferState& transfer, const std::string& path) {
  for (auto armed = transfer.storageFaults.begin(); armed != transfer.storageFaults.end(); ++armed) {
    if (!armed->path.empty() && armed->path != path) continue;
    StorageFault fault = *armed;
    if (armed->times <= 1) {
      transfer.storageFaults.erase(armed);
    } else {
      --armed->times;
    }
    return fault;
  }
  return std::nullopt;
}

std::optional<loopback::ScriptedReply> refusal(const StorageFault& fault) {
  switch (fault.kind) {
    case StorageFaultKind::expiredSignature:
      return storageReply(403, "Request has expired.");
    case StorageFaultKind::unauthorized:
      return storageReply(401, "Unauthorized.");
    case StorageFaultKind::redirect: {
      loopback::ScriptedReply reply = storageReply(fault.status);
      reply.headers.push_back({"Location", fault.location});
      return reply;
    }
    case StorageFaultKind::status:
      return storageReply(fault.status, "Injected storage failure.");
    default:
      return std::nullopt;
  }
}

// A cut connection needs a body to cut: a reply without one is given a filler.
void cutAfter(loopback::ScriptedReply& reply, std::size_t bytes) {
  if (reply.body.empty()) reply.body = "\n";
  reply.dropAfterBodyBytes = std::min(bytes, reply.body.size() - 1);
}

void alter(const StorageFault& fault, loopback::ScriptedReply& reply) {
  std::string& body = reply.body;
  switch (fault.kind) {
    case StorageFaultKind::flippedByte:
      if (body.empty()) {
        body.push_back('\x01');
      } else {
        body[fault.bytes % body.size()] ^= '\x01';
      }
      break;
    case StorageFaultKind::truncated:
      body.resize(body.size() - std::min(fault.bytes, body.size()));
      break;
    case StorageFaultKind::extraBytes:
      body.append(fault.bytes, 'x');
      break;
    case StorageFaultKind::closeAfter:
      cutAfter(reply, fault.bytes);
      break;
    case StorageFaultKind::stall:
      reply.stallBeforeHead = fault.stall;
      break;
    case StorageFaultKind::garbage:
      // The server always writes a proper status line, so the garbage goes
      // where a client must stop reading: a length that is no number.
      reply.headers.insert(reply.headers.begin(), {"Content-Length", "\x7f\x01garbage"});
      break;
    default:
      break;
  }
}

bool carriesCredentials(const loopback::RecordedRequest& request) {
  return request.header("Authorization") || request.header("Cookie");
}

const ContentVersion* findContent(const FakeState& state, const std::string& versionId) {
  for (const auto& [id, space] : state.workspaces) {
    if (const auto found = space.contents.find(versionId); found != space.contents.end()) return &found->second;
  }
  return nullptr;
}

loopback::ScriptedReply serveObject(RouteContext& context) {
  const ContentVersion* content = findContent(context.state, context.pathParameters.at(0));
  if (!content) return storageReply(404, "No such object.");
  loopback::ScriptedReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"}};
  const auto& generated = transfers(context.state).generatedContents;
  if (const auto found = generated.find(content->id); found != generated.end()) {
    reply.streamedBody = found->second;
  } else {
    reply.body = content->bytes;
  }
  return reply;
}

loopback::ScriptedReply storePart(RouteContext& context) {
  TransferState& transfer = transfers(context.state);
  const auto found = transfer.uploads.find(context.pathParameters.at(0));
  if (found == transfer.uploads.end()) return storageReply(404, "No such upload.");
  FakeUpload& upload = found->second;
  if (upload.committed() || upload.expiredOnDemand || context.state.now() >= upload.expiresAt) {
    return storageReply(403, "The upload no longer takes parts.");
  }
  const std::string& text = context.pathParameters.at(1);
  std::int64_t number = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), number).ptr != text.data() + text.size()) {
    return storageReply(400, "Bad part number.");
  }
  const std::string etag = "\"" + Sha256::hexOf(context.request.body).substr(0, 32) + "\"";
  if (transfer.discardPartBodies) {
    upload.parts[number].clear();
    upload.discardedLengths[number] = static_cast<std::int64_t>(context.request.body.size());
  } else {
    upload.parts[number] = context.request.body;
    upload.discardedLengths.erase(number);
  }
  upload.etags[number] = etag;
  loopback::ScriptedReply reply;
  reply.headers = {{"ETag", etag}};
  return reply;
}

loopback::ScriptedReply serveStorage(RouteContext& context, bool put) {
  TransferState& transfer = transfers(context.state);
  if (carriesCredentials(context.request)) {
    transfer.credentialLeaks.push_back(context.request);
    if (transfer.refuseCredentials) return storageReply(400, "Storage takes no credentials.");
  }
  const std::string path = context.request.path();
  const std::optional<StorageFault> fault = takeFault(transfer, path);
  if (fault) {
    if (auto refused = refusal(*fault)) return std::move(*refused);
  }
  switch (checkStorageSignature(context.state, context.request.method, path, context.query)) {
    case SignatureCheck::expired:
      return storageReply(403, "Request has expired.");
    case SignatureCheck::invalid:
      return storageReply(403, "Signature does not match.");
    case SignatureCheck::valid:
      break;
  }
  loopback::ScriptedReply reply = put ? storePart(context) : serveObject(context);
  if (fault) alter(*fault, reply);
  return reply;
}

}  // namespace

void addStorageRoutes(FakeService& service) {
  const RouteOptions unauthenticated{.requiresBearer = false};
  service.addRoute(
      FakeHost::storage, "GET", "/obj/{}", [](RouteContext& context) { return serveStorage(context, false); },
      unauthenticated);
  service.addRoute(
      FakeHost::storage, "PUT", "/up/{}/{}", [](RouteContext& context) { return serveStorage(context, true); },
      unauthenticated);
}

}  // namespace vantrel::fake
