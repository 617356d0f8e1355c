// The typed client of the service API: renders each operation's input into a
// request, sends it through the runtime client (middlewares, then the
// transport) and turns the reply into the operation's output.
//
// Request bodies are JSON with sorted keys, pretty printed, dates in the wire
// date format; replies are read by the strict JSON rules of the service
// records. Immutable once built: copies share the transport and the
// middlewares, and one value serves any number of concurrent calls.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "sync/client/api_protocol.h"
#include "sync/client/runtime_client.h"

namespace vantrel {

class Client final : public APIProtocol {
 public:
  // Stores `serverURL` unchanged; operation paths are appended to its path.
  // `transport` must not be null (std::invalid_argument).
  Client(std::string serverURL, std::shared_ptr<const http::Transport> transport,
         http::Middlewares middlewares = {});

  const http::RuntimeClient& runtime() const noexcept { return client_; }

  // clang-format off
  Operations::getIdentity::Output getIdentity(const Operations::getIdentity::Input& input, std::stop_token stop) const override;
  Operations::getWorkspaceCatalog::Output getWorkspaceCatalog(const Operations::getWorkspaceCatalog::Input& input, std::stop_token stop) const override;
  Operations::getItem::Output getItem(const Operations::getItem::Input& input, std::stop_token stop) const override;
  Operations::editItem::Output editItem(const Operations::editItem::Input& input, std::stop_token stop) const override;
  Operations::manageShareLink::Output manageShareLink(const Operations::manageShareLink::Input& input, std::stop_token stop) const override;
  Operations::listChildren::Output listChildren(const Operations::listChildren::Input& input, std::stop_token stop) const override;
  Operations::bootstrap::Output bootstrap(const Operations::bootstrap::Input& input, std::stop_token stop) const override;
  Operations::getChanges::Output getChanges(const Operations::getChanges::Input& input, std::stop_token stop) const override;
  Operations::createFolder::Output createFolder(const Operations::createFolder::Input& input, std::stop_token stop) const override;
  Operations::deleteItem::Output deleteItem(const Operations::deleteItem::Input& input, std::stop_token stop) const override;
  Operations::trashItem::Output trashItem(const Operations::trashItem::Input& input, std::stop_token stop) const override;
  Operations::restoreItem::Output restoreItem(const Operations::restoreItem::Input& input, std::stop_token stop) const override;
  Operations::initiateUpload::Output initiateUpload(const Operations::initiateUpload::Input& input, std::stop_token stop) const override;
  Operations::resumeUpload::Output resumeUpload(const Operations::resumeUpload::Input& input, std::stop_token stop) const override;
  Operations::abortUpload::Output abortUpload(const Operations::abortUpload::Input& input, std::stop_token stop) const override;
  Operations::getUploadPartURL::Output getUploadPartURL(const Operations::getUploadPartURL::Input& input, std::stop_token stop) const override;
  Operations::finalizeUpload::Output finalizeUpload(const Operations::finalizeUpload::Input& input, std::stop_token stop) const override;
  Operations::getDownload::Output getDownload(const Operations::getDownload::Input& input, std::stop_token stop) const override;
  // clang-format on

  // Request serializers: the rendered request and body of an input. Throw
  // URLError badURL for a path value that is empty, "." or "..", and what
  // rendering or encoding throws; nothing is sent then.
  // Reply deserializers: the output of a reply (see operation_output.h).
  // clang-format off
  static http::RenderedRequest serializeGetIdentity(const Operations::getIdentity::Input& input);
  static Operations::getIdentity::Output deserializeGetIdentity(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeGetWorkspaceCatalog(const Operations::getWorkspaceCatalog::Input& input);
  static Operations::getWorkspaceCatalog::Output deserializeGetWorkspaceCatalog(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeGetItem(const Operations::getItem::Input& input);
  static Operations::getItem::Output deserializeGetItem(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeEditItem(const Operations::editItem::Input& input);
  static Operations::editItem::Output deserializeEditItem(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeManageShareLink(const Operations::manageShareLink::Input& input);
  static Operations::manageShareLink::Output deserializeManageShareLink(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeListChildren(const Operations::listChildren::Input& input);
  static Operations::listChildren::Output deserializeListChildren(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeBootstrap(const Operations::bootstrap::Input& input);
  static Operations::bootstrap::Output deserializeBootstrap(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeGetChanges(const Operations::getChanges::Input& input);
  static Operations::getChanges::Output deserializeGetChanges(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeCreateFolder(const Operations::createFolder::Input& input);
  static Operations::createFolder::Output deserializeCreateFolder(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeDeleteItem(const Operations::deleteItem::Input& input);
  static Operations::deleteItem::Output deserializeDeleteItem(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeTrashItem(const Operations::trashItem::Input& input);
  static Operations::trashItem::Output deserializeTrashItem(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeRestoreItem(const Operations::restoreItem::Input& input);
  static Operations::restoreItem::Output deserializeRestoreItem(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeInitiateUpload(const Operations::initiateUpload::Input& input);
  static Operations::initiateUpload::Output deserializeInitiateUpload(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeResumeUpload(const Operations::resumeUpload::Input& input);
  static Operations::resumeUpload::Output deserializeResumeUpload(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeAbortUpload(const Operations::abortUpload::Input& input);
  static Operations::abortUpload::Output deserializeAbortUpload(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeGetUploadPartURL(const Operations::getUploadPartURL::Input& input);
  static Operations::getUploadPartURL::Output deserializeGetUploadPartURL(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeFinalizeUpload(const Operations::finalizeUpload::Input& input);
  static Operations::finalizeUpload::Output deserializeFinalizeUpload(const http::Response& response, const http::Body& body);
  static http::RenderedRequest serializeGetDownload(const Operations::getDownload::Input& input);
  static Operations::getDownload::Output deserializeGetDownload(const http::Response& response, const http::Body& body);
  // clang-format on

 private:
  http::RuntimeClient client_;  // server URL, transport, middlewares
};

}  // namespace vantrel
