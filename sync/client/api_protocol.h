// The interface of the service API: its 18 operations in their fixed order,
// each taking its operation's Input and returning its Output.
//
// Every operation blocks until the reply is handled and throws
// http::ClientError for every failure on the way (rendering, a middleware,
// the transport, reply handling), with the failure as its underlying error.
#pragma once

#include <stop_token>

#include "platform/base/url.h"
#include "sync/client/operations_account.h"
#include "sync/client/operations_item_mutations.h"
#include "sync/client/operations_item_reads.h"
#include "sync/client/operations_uploads.h"

namespace vantrel {

class APIProtocol {
 public:
  virtual ~APIProtocol() = default;

  // clang-format off
  virtual Operations::getIdentity::Output getIdentity(const Operations::getIdentity::Input& input, std::stop_token stop) const = 0;
  virtual Operations::getWorkspaceCatalog::Output getWorkspaceCatalog(const Operations::getWorkspaceCatalog::Input& input, std::stop_token stop) const = 0;
  virtual Operations::getItem::Output getItem(const Operations::getItem::Input& input, std::stop_token stop) const = 0;
  virtual Operations::editItem::Output editItem(const Operations::editItem::Input& input, std::stop_token stop) const = 0;
  virtual Operations::manageShareLink::Output manageShareLink(const Operations::manageShareLink::Input& input, std::stop_token stop) const = 0;
  virtual Operations::listChildren::Output listChildren(const Operations::listChildren::Input& input, std::stop_token stop) const = 0;
  virtual Operations::bootstrap::Output bootstrap(const Operations::bootstrap::Input& input, std::stop_token stop) const = 0;
  virtual Operations::getChanges::Output getChanges(const Operations::getChanges::Input& input, std::stop_token stop) const = 0;
  virtual Operations::createFolder::Output createFolder(const Operations::createFolder::Input& input, std::stop_token stop) const = 0;
  virtual Operations::deleteItem::Output deleteItem(const Operations::deleteItem::Input& input, std::stop_token stop) const = 0;
  virtual Operations::trashItem::Output trashItem(const Operations::trashItem::Input& input, std::stop_token stop) const = 0;
  virtual Operations::restoreItem::Output restoreItem(const Operations::restoreItem::Input& input, std::stop_token stop) const = 0;
  virtual Operations::initiateUpload::Output initiateUpload(const Operations::initiateUpload::Input& input, std::stop_token stop) const = 0;
  virtual Operations::resumeUpload::Output resumeUpload(const Operations::resumeUpload::Input& input, std::stop_token stop) const = 0;
  virtual Operations::abortUpload::Output abortUpload(const Operations::abortUpload::Input& input, std::stop_token stop) const = 0;
  virtual Operations::getUploadPartURL::Output getUploadPartURL(const Operations::getUploadPartURL::Input& input, std::stop_token stop) const = 0;
  virtual Operations::finalizeUpload::Output finalizeUpload(const Operations::finalizeUpload::Input& input, std::stop_token stop) const = 0;
  virtual Operations::getDownload::Output getDownload(const Operations::getDownload::Input& input, std::stop_token stop) const = 0;
  // clang-format on

 protected:
  APIProtocol() = default;
  APIProtocol(const APIProtocol&) = default;
  APIProtocol& operator=(const APIProtocol&) = default;
};

// The server the API is described for: the relative URL "/v1". Nothing
// sends to it; the server URL comes from the configuration.
namespace Servers {
struct Server1 {
  static Url url();
};
Url server1();
}  // namespace Servers

}  // namespace vantrel
