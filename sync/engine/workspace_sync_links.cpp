// Addresses of one item for the user: its page on the website and a public
// share link. Neither is journaled: a share link asked for twice is simply
// the service's link of the item again.
#include "platform/base/uuid.h"
#include "sync/engine/web_links.h"
#include "sync/engine/workspace_sync.h"

namespace vantrel {

Url WorkspaceSync::webItemURL(std::string_view itemID, const std::optional<std::string>& origin) const {
  return vantrel::webItemURL(origin, workspaceID(), itemID);
}

Url WorkspaceSync::publicShareURL(const std::string& itemID, std::stop_token stop) const {
  requireActive();
  // One key per call: the retries of this call repeat it, the next call
  // makes its own.
  const std::string key = Uuid::random().wire();
  const Components::Schemas::ShareLinkEdit body{.action = Components::Schemas::ShareLinkEdit::actionPayload::copy};
  const Components::Schemas::ShareLinkResult reply = api_.manageShareLink(workspaceID(), itemID, key, body, stop);
  // A workspace revoked while the request ran gets no link.
  requireActive();
  return checkedShareURL(reply.url);
}

}  // namespace vantrel
