/*
 * Works out avatar addresses, sends picture requests and checks that an account record is still
 * the current one. Addresses are handled as text, so each function first has to find where the
 * path, query and fragment begin.
 */
#include "sync/account/avatar_requests.h"

#include <utility>

#include "sync/account/shared_files.h"
#include "sync/client/curl_transport.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

// The parent folder of `path` with its trailing "/": "/v1" and "/v1/" give "/".
std::string parentFolder(std::string path) {
  // Without this, "/sync/v1/" would be its own parent; with it, the last slash is the one before
  // "v1" and the result is "/sync/".
  if (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "/" : path.substr(0, slash + 1);
}

}  // namespace

std::string avatarBaseURL(const Url& server) {
  const std::string& text = server.text();
  const std::size_t authority = text.find("://");
  // Starts the search after "://", whose slashes would otherwise pass for the start of the path.
  const std::size_t pathStart = text.find('/', authority == std::string::npos ? 0 : authority + 3);
  const std::size_t pathEnd = text.find_first_of("?#");
  if (pathStart == std::string::npos || pathStart > pathEnd) return text.substr(0, pathEnd) + "/web/v1/avatars/";
  return text.substr(0, pathStart) + parentFolder(text.substr(pathStart, pathEnd - pathStart)) + "web/v1/avatars/";
}

AccountMount requireCurrentAccount(const AccountMount& account, const Settings& settings) {
  // A pending sign-out refuses the account before the stored record is read again.
  if (signOutPending(settings)) throw SyncError::signInRequired();
  return account.reloadSession(settings);
}

http::Reply getPicture(std::shared_ptr<const http::CurlSession> session, const std::string& url,
                       const std::optional<std::string>& bearer, std::stop_token stop) {
  // The transport joins a path to a base URL and drops the base's query, so
  // the query travels as the "path".
  const std::size_t queryStart = url.find_first_of("?#");
  std::string query;
  if (queryStart != std::string::npos && url[queryStart] == '?') {
    query = url.substr(queryStart, url.find('#', queryStart) - queryStart);
  }
  http::Request request{http::Method::GET, query, {}};
  if (bearer) request.headers.set("Authorization", "Bearer " + *bearer);
  const http::CurlTransport transport(std::move(session));
  return transport.send(request, nullptr, url.substr(0, queryStart), "picture", std::move(stop));
}

// None means no header, an empty string a header with a blank type. Case is kept, so callers
// compare exactly: " image/webp ; q=1" gives "image/webp".
std::optional<std::string> mimeTypeOf(const http::Response& response) {
  std::optional<std::string> contentType = response.headers.get("Content-Type");
  if (!contentType) return std::nullopt;
  std::string type = contentType->substr(0, contentType->find(';'));
  const std::size_t first = type.find_first_not_of(" \t");
  const std::size_t last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
}

}  // namespace vantrel
