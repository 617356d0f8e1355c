/*
 * Adds the six route groups for transfers, sign-in, push registrations and pictures to one
 * service, a call per group.
 */
#include "testing/fake_service/fake_transfer_routes.h"

namespace vantrel::fake {

void addTransferRoutes(FakeService& service) {
  addUploadRoutes(service);
  addDownloadRoutes(service);
  addPushRoutes(service);
  addAvatarRoutes(service);
  addStorageRoutes(service);
  addSignInRoutes(service);
}

}  // namespace vantrel::fake
