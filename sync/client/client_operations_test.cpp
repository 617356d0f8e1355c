// The 18 operations of the typed client: what each puts on the wire, and
// which output each reply status becomes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "platform/base/url_error.h"
#include "sync/client/api_authorization.h"
#include "sync/client/client.h"
#include "sync/client/client_test_support.h"
#include "sync/client/fake_transport.h"
#include "sync/foundation/decoding_error.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
using http::HeaderField;
namespace S = Components::Schemas;
namespace Op = Operations;

const HeaderField kAccept{"Accept", "application/json"};
const HeaderField kJSONBody{"Content-Type", "application/json; charset=utf-8"};
// None of the inputs below sets this field, yet each golden row expects it, after the rendered
// fields and before the bearer token.
const HeaderField kShareMetadata{"Vantrel-Share-Metadata", "1"};
// Has to match the token "t1" that the fixture's token source returns.
const HeaderField kBearer{"Authorization", "Bearer t1"};
const std::string kServer = "https://api.vantrel.test/v1";
// Sent as it stands: upper-case letters, digits and hyphens need no percent-encoding.
const std::string kUUID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Takes the value as it should appear on the wire, so a key with special characters has to be
// given here already encoded.
HeaderField key(std::string value) { return {"Idempotency-Key", std::move(value)}; }

// GoogleTest builds a new fixture for each test, so the queued replies and the list of sent
// requests start out empty every time.
class ClientOperationsTest : public ::testing::Test {
 protected:
  // Declared before the client on purpose: members are initialized in this order, and the client's
  // initializer copies this pointer.
  std::shared_ptr<http::FakeTransport> transport = std::make_shared<http::FakeTransport>();
  Client client{kServer, transport,
                {std::make_shared<APIAuthorization>([](const auto&, std::stop_token) { return "t1"; })}};
};

// Each row makes one call through the full client and compares what the transport was handed,
// after the middleware has run.
TEST_F(ClientOperationsTest, EachOperationRendersItsGoldenRequest) {
  // One operation with the exact request it must produce. The headers are listed in wire order,
  // and a body of std::nullopt means that no body is sent, which differs from an empty one.
  // replyJSON only has to decode as the operation's 200 record so that the call can return.
  struct Golden {
    const char* operation;
    std::function<void(const Client&)> call;
    const char* replyJSON;
    http::Method method;
    std::string url;
    std::vector<HeaderField> headers;
    std::optional<std::string> body;
  };
  // The editItem row captures this by reference, so it has to stay in scope until the loop below
  // has run.
  const S::Edit rename{.baseMetadataVersion = 3, .name = "b.txt"};
  const Golden rows[] = {
      {"getIdentity", [](auto& c) { c.getIdentity({}, {}); }, kIdentityJSON, http::Method::GET,
       kServer + "/me", {kAccept, kShareMetadata, kBearer}, std::nullopt},
      {"getWorkspaceCatalog",
       [](auto& c) {
         // The view is given twice because the query item and the header are independent inputs.
         // The header comes out ahead of "Accept".
         c.getWorkspaceCatalog({.query = {.view = Op::ProviderViewPayload::provider},
                                .headers = {.Vantrel_hyphen_Catalog_hyphen_View = Op::ProviderViewPayload::provider}},
                               {});
       },
       kCatalogJSON, http::Method::GET, kServer + "/me/workspaces?view=provider",
       {{"Vantrel-Catalog-View", "provider"}, kAccept, kShareMetadata, kBearer}, std::nullopt},
      {"getItem",
       [](auto& c) {
         // Both path values need encoding: "w 1" becomes w%201, and the slash in "a/b" becomes
         // %2F, so the item id stays a single segment.
         c.getItem({.path = {"w 1", "a/b"}, .query = {.view = Op::ProviderViewPayload::provider}}, {});
       },
       kItemJSON, http::Method::GET, kServer + "/workspaces/w%201/items/a%2Fb?view=provider",
       {kAccept, kShareMetadata, kBearer}, std::nullopt},
      {"editItem",
       [&](auto& c) { c.editItem({.path = {"w", "i"}, .headers = {kUUID}, .body = {rename}}, {}); },
       kItemJSON, http::Method::PATCH, kServer + "/workspaces/w/items/i",
       {key(kUUID), kAccept, kJSONBody, kShareMetadata, kBearer},
       "{\n  \"baseMetadataVersion\": 3,\n  \"name\": \"b.txt\"\n}"},
      {"manageShareLink",
       [](auto& c) {
         c.manageShareLink({.path = {"w", "i"}, .headers = {"k5"}, .body = {{S::ShareLinkEdit::actionPayload::copy}}},
                           {});
       },
       kShareLinkJSON, http::Method::POST, kServer + "/workspaces/w/items/i/share-link",
       {key("k5"), kAccept, kJSONBody, kShareMetadata, kBearer}, "{\n  \"action\": \"copy\"\n}"},
      {"listChildren",
       [](auto& c) { c.listChildren({.path = {"w", "i"}, .query = {.pageToken = "p=1&x"}}, {}); }, kItemPageJSON,
       http::Method::GET, kServer + "/workspaces/w/items/i/children?pageToken=p%3D1%26x",
       {kAccept, kShareMetadata, kBearer}, std::nullopt},
      {"bootstrap",
       [](auto& c) {
         // Sets both query items, which fixes their order in the URL as pageToken, then view.
         c.bootstrap({.path = {"w"}, .query = {.pageToken = "p", .view = Op::ProviderViewPayload::provider}}, {});
       },
       kItemPageJSON, http::Method::GET, kServer + "/workspaces/w/bootstrap?pageToken=p&view=provider",
       {kAccept, kShareMetadata, kBearer}, std::nullopt},
      {"getChanges", [](auto& c) { c.getChanges({.path = {"w"}, .query = {.cursor = "c", .pageToken = "p"}}, {}); },
       kChangePageJSON, http::Method::GET, kServer + "/workspaces/w/changes?cursor=c&pageToken=p",
       {kAccept, kShareMetadata, kBearer}, std::nullopt},
      {"createFolder",
       [](auto& c) {
         // The expected body lists itemId, name, parentId, although the input sets parentId before
         // name: the JSON keys are written in sorted order.
         c.createFolder({.path = {"w"}, .headers = {"k9"}, .body = {{.itemId = "f1", .parentId = "r", .name = "N"}}},
                        {});
       },
       kItemJSON, http::Method::POST, kServer + "/workspaces/w/folders",
       {key("k9"), kAccept, kJSONBody, kShareMetadata, kBearer},
       "{\n  \"itemId\": \"f1\",\n  \"name\": \"N\",\n  \"parentId\": \"r\"\n}"},
      {"deleteItem",
       [](auto& c) { c.deleteItem({.path = {"w", "i"}, .headers = {"k10"}, .body = {{.baseMetadataVersion = 2}}}, {}); },
       kReceiptJSON, http::Method::POST, kServer + "/workspaces/w/items/i/delete",
       {key("k10"), kAccept, kJSONBody, kShareMetadata, kBearer}, "{\n  \"baseMetadataVersion\": 2\n}"},
      {"trashItem",
       [](auto& c) {
         // The key is percent-encoded to fit in a header: the space becomes %20, the slash %2F and
         // é its two UTF-8 bytes, %C3%A9. The body is filled by position, with the metadata
         // version first and the content version second.
         c.trashItem({.path = {"w", "i"}, .headers = {"key 11/é"}, .body = {{2, "v1"}}}, {});
       },
       kItemJSON, http::Method::POST, kServer + "/workspaces/w/items/i/trash",
       {key("key%2011%2F%C3%A9"), kAccept, kJSONBody, kShareMetadata, kBearer},
       "{\n  \"baseContentVersionId\": \"v1\",\n  \"baseMetadataVersion\": 2\n}"},
      {"restoreItem",
       [](auto& c) {
         // Only two fields of the body are set, and the expected JSON has just those two keys.
         c.restoreItem({.path = {"w", "i"}, .headers = {"k12"}, .body = {{.baseMetadataVersion = 4, .parentId = "r"}}},
                       {});
       },
       kItemJSON, http::Method::POST, kServer + "/workspaces/w/items/i/restore",
       {key("k12"), kAccept, kJSONBody, kShareMetadata, kBearer},
       "{\n  \"baseMetadataVersion\": 4,\n  \"parentId\": \"r\"\n}"},
      {"initiateUpload",
       [](auto& c) {
         // The target is given as a NewFile, and the JSON marks that choice with "mode": "create"
         // inside the target object, a key that the input never sets itself.
         c.initiateUpload({.path = {"w"},
                           .headers = {"k13"},
                           .body = {{.target = S::NewFile{.itemId = "f1", .parentId = "r", .name = "a.txt"},
                                     .size = 5,
                                     .sha256 = "ab"}}},
                          {});
       },
       kUploadJSON, http::Method::POST, kServer + "/workspaces/w/uploads",
       {key("k13"), kAccept, kJSONBody, kShareMetadata, kBearer},
       "{\n  \"sha256\": \"ab\",\n  \"size\": 5,\n  \"target\": {\n    \"itemId\": \"f1\",\n    \"mode\": \"create\",\n"
       "    \"name\": \"a.txt\",\n    \"parentId\": \"r\"\n  }\n}"},
      {"resumeUpload",
       [](auto& c) {
         // An enumerated query value is sent as its raw text, here etags.
         c.resumeUpload({.path = {"w", "u"}, .query = {Op::resumeUpload::Query::includePayload::etags}}, {});
       },
       kUploadJSON, http::Method::GET, kServer + "/workspaces/w/uploads/u?include=etags",
       {kAccept, kShareMetadata, kBearer}, std::nullopt},
      {"abortUpload", [](auto& c) { c.abortUpload({.path = {"w", "u"}}, {}); }, kAbortReceiptJSON,
       http::Method::POST, kServer + "/workspaces/w/uploads/u/abort", {kAccept, kShareMetadata, kBearer},
       std::nullopt},
      {"getUploadPartURL", [](auto& c) { c.getUploadPartURL({.path = {"w", "u", 12}}, {}); }, kPartURLJSON,
       http::Method::GET, kServer + "/workspaces/w/uploads/u/parts/12", {kAccept, kShareMetadata, kBearer},
       std::nullopt},
      {"finalizeUpload", [](auto& c) { c.finalizeUpload({.path = {"w", "u"}, .headers = {"k17"}}, {}); }, kItemJSON,
       http::Method::POST, kServer + "/workspaces/w/uploads/u/finalize",
       {key("k17"), kAccept, kShareMetadata, kBearer}, std::nullopt},
      {"getDownload",
       [](auto& c) {
         // Both items are set, and view precedes disposition in the URL.
         c.getDownload({.path = {"w", "i", "v"},
                        .query = {.view = Op::ProviderViewPayload::provider,
                                  .disposition = Op::getDownload::Query::dispositionPayload::attachment}},
                       {});
       },
       kDownloadJSON, http::Method::GET,
       kServer + "/workspaces/w/items/i/versions/v/download?view=provider&disposition=attachment",
       {kAccept, kShareMetadata, kBearer}, std::nullopt},
  };
  for (const Golden& row : rows) {
    // The reply has to be queued before the call that uses it. It must also decode, as a reply
    // that doesn't would make the call throw and end the test at this row.
    transport->enqueue(200, jsonHeaders(), row.replyJSON);
    row.call(client);
    // The last entry is the request this row has just sent. It is copied so that the checks don't
    // depend on the lifetime of what sent() returns.
    const http::FakeTransport::Sent sent = transport->sent().back();
    EXPECT_EQ(sent.operationId, row.operation);
    EXPECT_EQ(sent.request.method, row.method) << row.operation;
    EXPECT_EQ(sent.url, row.url) << row.operation;
    // The vectors are compared whole, so an extra field, a missing one or a changed order fails as
    // well as a wrong value.
    EXPECT_EQ(sent.request.headers.fields(), row.headers) << row.operation;
    // Compares the bytes rather than the pointer, and maps a null body to std::nullopt so that "no
    // body" can be told from an empty string.
    EXPECT_EQ(sent.body ? std::optional(*sent.body) : std::nullopt, row.body) << row.operation;
  }
  // One request per row: a call that sent something twice would still pass the checks above, but
  // not this one.
  EXPECT_EQ(transport->sent().size(), std::size(rows));
}

// Calls the static serializers directly, so no reply has to be queued and the middleware's fields
// don't appear.
TEST_F(ClientOperationsTest, AbsentQueryItemsLeaveNoTraceAndPresentOnesKeepTheirOrder) {
  using Include = Op::resumeUpload::Query::includePayload;
  using Disposition = Op::getDownload::Query::dispositionPayload;
  const auto provider = Op::ProviderViewPayload::provider;
  // Puts the path, the query and the catalog header into one string, so a row can tell the two
  // places for a view apart: "?view=provider" is the query item and " [provider]" is the header.
  const auto rendered = [](const http::RenderedRequest& r) {
    const auto view = r.request.headers.get("Vantrel-Catalog-View");
    return r.request.pathAndQuery + (view ? " [" + *view + "]" : "");
  };
  // Where an operation has two query items, rows with just one of them show that neither needs the
  // other. The last row shows that a part number is rendered as given, with no range check: -3
  // ends the path in /parts/-3.
  const std::pair<http::RenderedRequest, std::string> rows[] = {
      {Client::serializeGetWorkspaceCatalog({}), "/me/workspaces"},
      {Client::serializeGetWorkspaceCatalog({.query = {provider}}), "/me/workspaces?view=provider"},
      {Client::serializeGetWorkspaceCatalog({.headers = {provider}}), "/me/workspaces [provider]"},
      {Client::serializeGetItem({.path = {"w", "i"}}), "/workspaces/w/items/i"},
      {Client::serializeListChildren({.path = {"w", "i"}}), "/workspaces/w/items/i/children"},
      {Client::serializeBootstrap({.path = {"w"}}), "/workspaces/w/bootstrap"},
      {Client::serializeBootstrap({.path = {"w"}, .query = {.view = provider}}), "/workspaces/w/bootstrap?view=provider"},
      {Client::serializeBootstrap({.path = {"w"}, .query = {.pageToken = "p"}}), "/workspaces/w/bootstrap?pageToken=p"},
      {Client::serializeGetChanges({.path = {"w"}}), "/workspaces/w/changes"},
      {Client::serializeGetChanges({.path = {"w"}, .query = {.pageToken = "p"}}), "/workspaces/w/changes?pageToken=p"},
      {Client::serializeGetDownload({.path = {"w", "i", "v"}}), "/workspaces/w/items/i/versions/v/download"},
      {Client::serializeGetDownload({.path = {"w", "i", "v"}, .query = {.disposition = Disposition::attachment}}),
       "/workspaces/w/items/i/versions/v/download?disposition=attachment"},
      {Client::serializeResumeUpload({.path = {"w", "u"}}), "/workspaces/w/uploads/u"},
      {Client::serializeResumeUpload({.path = {"w", "u"}, .query = {Include::etags}}),
       "/workspaces/w/uploads/u?include=etags"},
      {Client::serializeGetUploadPartURL({.path = {"w", "u", -3}}), "/workspaces/w/uploads/u/parts/-3"},
  };
  for (const auto& [request, expected] : rows) {
    EXPECT_EQ(rendered(request), expected);
    EXPECT_FALSE(request.body) << expected;
    // With no body there must be no "Content-Type" either; the field comes with the JSON body
    // only.
    EXPECT_FALSE(request.request.headers.contains("Content-Type")) << expected;
  }
}

// The percent sign is itself encoded, so "%2F" becomes %252F and decodes back to the original text
// rather than to a slash. The values "..." and ".a" pass unchanged: only "." and ".." have a
// special meaning as path segments.
TEST_F(ClientOperationsTest, PathValuesArePercentEncodedInsideTheirOwnSegment) {
  const std::pair<std::string, std::string> rows[] = {
      {"a b/c", "a%20b%2Fc"}, {"é", "%C3%A9"}, {"x?y#z", "x%3Fy%23z"}, {"...", "..."}, {".a", ".a"}, {"%2F", "%252F"},
  };
  for (const auto& [value, encoded] : rows) {
    // The item id is followed by /trash, so the comparison would also catch a value that ran over
    // into the rest of the path.
    EXPECT_EQ(Client::serializeTrashItem({.path = {"w", value}}).request.pathAndQuery,
              "/workspaces/w/items/" + encoded + "/trash");
  }
}

// Percent-encoding can't help with these values. URL processing removes "." and ".." segments, and
// an empty value leaves two slashes in a row, so the path would no longer name the intended item.
TEST_F(ClientOperationsTest, AnEmptyOrDotSegmentValueIsRefusedBeforeAnythingIsSent) {
  for (const std::string value : {"", ".", ".."}) {
    try {
      // No reply is queued, because the call has to fail while the request is being rendered.
      client.getItem({.path = {"w", value}}, {});
      ADD_FAILURE() << "sent " << value;
    } catch (const http::ClientError& error) {
      EXPECT_EQ(error.stage(), http::ClientError::Stage::serializer);
      try {
        // The wrapper only tells the stage; the reason has to be read from the underlying error,
        // which is a URLError.
        std::rethrow_exception(error.underlying());
      } catch (const URLError& cause) {
        EXPECT_EQ(cause.urlCode(), URLError::badURL);
      }
    }
    // Called directly, the serializer throws the bare URLError, since the wrapping is added only
    // when a call goes through the client. This also covers the workspace id, where the call above
    // tested the item id.
    EXPECT_THROW(Client::serializeCreateFolder({.path = {value}}), URLError);
  }
  // The loop's failures must all come before the transport, so nothing may have been recorded.
  EXPECT_TRUE(transport->sent().empty());
}

// Which output each reply status becomes, for every operation, from the
// reply decoding alone.
TEST(ClientReplies, EachOperationMapsEveryStatusToItsDocumentedCase) {
  using Decode = std::function<std::string(int status, const http::Body& body)>;
  // extraDocumented holds the error statuses an operation documents on top of the common ones in
  // alwaysDocumented. okJSON is a body that decodes as its 200 record.
  struct Row {
    const char* operation;
    std::set<int> extraDocumented;
    const char* okJSON;
    Decode decode;
  };
  // Each deserializer returns its own output type, so they can't share a table as they are. This
  // deduces the type from the function pointer and hides it behind a function that returns just
  // the case name. The members are static, so plain function pointers fit.
  const auto via = []<class Output>(Output (*deserialize)(const http::Response&, const http::Body&)) -> Decode {
    // The pointer is captured by value because the returned function is used long after via() has
    // returned.
    return [deserialize](int status, const http::Body& body) {
      return caseName(deserialize({status, jsonHeaders()}, body));
    };
  };
  const Row rows[] = {
      {"getIdentity", {}, kIdentityJSON, via(&Client::deserializeGetIdentity)},
      {"getWorkspaceCatalog", {}, kCatalogJSON, via(&Client::deserializeGetWorkspaceCatalog)},
      {"getItem", {}, kItemJSON, via(&Client::deserializeGetItem)},
      {"editItem", {409}, kItemJSON, via(&Client::deserializeEditItem)},
      {"manageShareLink", {409}, kShareLinkJSON, via(&Client::deserializeManageShareLink)},
      {"listChildren", {410}, kItemPageJSON, via(&Client::deserializeListChildren)},
      {"bootstrap", {410}, kItemPageJSON, via(&Client::deserializeBootstrap)},
      {"getChanges", {410}, kChangePageJSON, via(&Client::deserializeGetChanges)},
      {"createFolder", {409}, kItemJSON, via(&Client::deserializeCreateFolder)},
      {"deleteItem", {409}, kReceiptJSON, via(&Client::deserializeDeleteItem)},
      {"trashItem", {409}, kItemJSON, via(&Client::deserializeTrashItem)},
      {"restoreItem", {409}, kItemJSON, via(&Client::deserializeRestoreItem)},
      {"initiateUpload", {409}, kUploadJSON, via(&Client::deserializeInitiateUpload)},
      {"resumeUpload", {410}, kUploadJSON, via(&Client::deserializeResumeUpload)},
      {"abortUpload", {409}, kAbortReceiptJSON, via(&Client::deserializeAbortUpload)},
      {"getUploadPartURL", {410}, kPartURLJSON, via(&Client::deserializeGetUploadPartURL)},
      {"finalizeUpload", {409, 410, 422}, kItemJSON, via(&Client::deserializeFinalizeUpload)},
      {"getDownload", {}, kDownloadJSON, via(&Client::deserializeGetDownload)},
  };
  const std::set<int> alwaysDocumented = {400, 401, 403, 404, 503};
  // Has to name every status found in alwaysDocumented or in a row's extraDocumented, because at()
  // throws for one that is missing.
  const std::map<int, std::string> caseOfStatus = {
      {400, "badRequest"}, {401, "unauthorized"}, {403, "forbidden"}, {404, "notFound"},
      {409, "conflict"},   {410, "gone"},         {422, "unprocessableContent"}, {503, "serviceUnavailable"}};
  // One error record serves all the documented error statuses, as they share the same body format.
  // For undocumented ones the body isn't decoded.
  const http::Body errorBody = http::makeBody(errorJSON("stale_base"));
  for (const Row& row : rows) {
    EXPECT_EQ(row.decode(200, http::makeBody(row.okJSON)), "ok") << row.operation;
    // A 200 whose body is an error record is not a valid 200 record.
    EXPECT_THROW(row.decode(200, errorBody), DecodingError) << row.operation;
    // Documented statuses are mixed with others close to them, such as 402, 411 and 502, so that a
    // match on a range would show up.
    for (int status : {201, 204, 400, 401, 402, 403, 404, 405, 408, 409, 410, 411, 421, 422, 500, 502, 503}) {
      // The same status can go either way: 409 is "conflict" for editItem but "undocumented(409)"
      // for getItem, whose extra set is empty.
      const bool documented = alwaysDocumented.contains(status) || row.extraDocumented.contains(status);
      const std::string expected =
          documented ? caseOfStatus.at(status) : "undocumented(" + std::to_string(status) + ")";
      EXPECT_EQ(row.decode(status, errorBody), expected) << row.operation;
    }
  }
}

}  // namespace
}  // namespace vantrel
