/*
 * Implements the operations of APIProtocol by passing each one to the runtime client. A single
 * macro defines both the operation's method and its deserializer, so all of them take the same
 * path: client_.send() gets the input, the operation's id, its serializer and its deserializer,
 * and its result is returned as it is. Behaviour that should differ for one operation belongs in
 * its serializer or its Output::decode(), not here.
 */
#include "sync/client/client.h"

#include <utility>

namespace vantrel {

Client::Client(std::string serverURL, std::shared_ptr<const http::Transport> transport,
               http::Middlewares middlewares)
    : client_(std::move(serverURL), std::move(transport), std::move(middlewares)) {}

// Each operation sends through the runtime client with its id, serializer and
// deserializer; each deserializer is the reply handling of its output type.
#define VANTREL_CLIENT_OPERATION(operation, Operation)                                             \
  Operations::operation::Output Client::operation(const Operations::operation::Input& input,      \
                                                  std::stop_token stop) const {                   \
    return client_.send(input, Operations::operation::id, serialize##Operation,                   \
                        deserialize##Operation, stop);                                             \
  }                                                                                                \
  Operations::operation::Output Client::deserialize##Operation(const http::Response& response,    \
                                                               const http::Body& body) {           \
    return Operations::operation::Output::decode(response, body);                                 \
  }

// Both spellings are needed because the preprocessor cannot change letter case: getIdentity names
// the method and its Operations scope, GetIdentity completes serializeGetIdentity and
// deserializeGetIdentity. An operation added to APIProtocol needs a line here as well as its
// declarations in Client.
VANTREL_CLIENT_OPERATION(getIdentity, GetIdentity)
VANTREL_CLIENT_OPERATION(getWorkspaceCatalog, GetWorkspaceCatalog)
VANTREL_CLIENT_OPERATION(getItem, GetItem)
VANTREL_CLIENT_OPERATION(editItem, EditItem)
VANTREL_CLIENT_OPERATION(manageShareLink, ManageShareLink)
VANTREL_CLIENT_OPERATION(listChildren, ListChildren)
VANTREL_CLIENT_OPERATION(bootstrap, Bootstrap)
VANTREL_CLIENT_OPERATION(getChanges, GetChanges)
VANTREL_CLIENT_OPERATION(createFolder, CreateFolder)
VANTREL_CLIENT_OPERATION(deleteItem, DeleteItem)
VANTREL_CLIENT_OPERATION(trashItem, TrashItem)
VANTREL_CLIENT_OPERATION(restoreItem, RestoreItem)
VANTREL_CLIENT_OPERATION(initiateUpload, InitiateUpload)
VANTREL_CLIENT_OPERATION(resumeUpload, ResumeUpload)
VANTREL_CLIENT_OPERATION(abortUpload, AbortUpload)
VANTREL_CLIENT_OPERATION(getUploadPartURL, GetUploadPartURL)
VANTREL_CLIENT_OPERATION(finalizeUpload, FinalizeUpload)
VANTREL_CLIENT_OPERATION(getDownload, GetDownload)

#undef VANTREL_CLIENT_OPERATION

Url Servers::Server1::url() { return *Url::parse("/v1"); }

// Builds a new Url on each call; it relies on Url::parse() accepting the fixed text "/v1".
Url Servers::server1() { return Server1::url(); }

}  // namespace vantrel
