// The route groups of content transfers, sign-in, push registrations and
// pictures, each defined in its own fake_routes_<concern>.cpp.
// addTransferRoutes adds them all.
#pragma once

namespace vantrel::fake {

class FakeService;

void addTransferRoutes(FakeService& service);

// Service API (under "/v1" on the API host), bearer-checked.
void addUploadRoutes(FakeService& service);    // initiate, resume, part URL, finalize
void addDownloadRoutes(FakeService& service);  // the download grant of a content version
void addPushRoutes(FakeService& service);      // PUT and DELETE file-provider/push-registrations
// Pictures under "/web/v1/avatars/" on the API host, bearer-checked.
void addAvatarRoutes(FakeService& service);
// The content storage host: GET objects, PUT parts, by signed URL only.
void addStorageRoutes(FakeService& service);
// The sign-in host: POST /user_management/authenticate, and the browser
// authorization page (addAuthorizationRoutes, GET and POST
// /user_management/authorize).
void addSignInRoutes(FakeService& service);
void addAuthorizationRoutes(FakeService& service);

}  // namespace vantrel::fake
