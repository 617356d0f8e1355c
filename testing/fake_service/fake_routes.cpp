/*
 * Builds the route table by passing the same service to each group's registration function in
 * turn.
 */
#include "testing/fake_service/fake_routes.h"

#include "testing/fake_service/fake_transfer_routes.h"

namespace vantrel::fake {

void addFakeRoutes(FakeService& service) {
  addAccountRoutes(service);
  addItemRoutes(service);
  addFeedRoutes(service);
  addMutationRoutes(service);
  addTransferRoutes(service);
}

}  // namespace vantrel::fake
