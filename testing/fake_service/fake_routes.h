// The route groups of the fake service, one per concern, each defined in its
// own fake_routes_<concern>.cpp. FakeService's constructor calls
// addFakeRoutes, which adds them all (fake_routes.cpp): the API groups below
// and the transfer, sign-in, push and picture groups of
// fake_transfer_routes.h.
#pragma once

namespace vantrel::fake {

class FakeService;

void addFakeRoutes(FakeService& service);

// Service API (under "/v1" on the API host), bearer-checked.
void addAccountRoutes(FakeService& service);   // GET /me, GET /me/workspaces
void addItemRoutes(FakeService& service);      // item reads, children
void addFeedRoutes(FakeService& service);      // bootstrap (snapshot), changes
void addMutationRoutes(FakeService& service);  // folders, edit, trash, restore, delete, share-link

}  // namespace vantrel::fake
