// Pieces shared by the picture requests of the account (the user's photo and
// the workspaces' artwork): where the service serves pictures, the account
// check both run before and after their requests, and one plain GET.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/base/url.h"
#include "sync/account/account_mount.h"
#include "sync/client/curl_session.h"
#include "sync/client/http_message.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// The API server's address with its last path component removed, followed by
// "web/v1/avatars/": "https://h/v1" gives "https://h/web/v1/avatars/".
std::string avatarBaseURL(const Url& server);

// Requires that `account` is still the stored record of the current sign-in:
// no sign-out pending, a stored record, and the same sessionID. Returns the
// stored record. Throws SyncError::signInRequired otherwise and the errors of
// AccountMount::load. Takes no lock, so it may run under "session.lock".
AccountMount requireCurrentAccount(const AccountMount& account, const Settings& settings);

// GET `url` (an absolute https URL, its query kept) on `session`, with
// "Authorization: Bearer <bearer>" when a bearer token is given, and returns
// the reply whatever its status; a redirect is not followed. Throws the
// transport's URLError and CancellationError.
http::Reply getPicture(std::shared_ptr<const http::CurlSession> session, const std::string& url,
                       const std::optional<std::string>& bearer, std::stop_token stop);

// The reply's media type: its Content-Type up to any parameter, without
// surrounding blanks and with its case kept; none without a Content-Type.
std::optional<std::string> mimeTypeOf(const http::Response& response);

}  // namespace vantrel
