#include "sync/index/finder_anchors.h"

#include <openssl/evp.h>

#include <array>
#include <optional>

#include "platform/base/error.h"
#include "platform/bundle/container.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

Bytes sha256(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw Error(std::string(kUnknownErrorDomain), 0, "SHA-256 is unavailable.");
  }
  return Bytes(digest.begin(), digest.begin() + length);
}

std::filesystem::path createdFolder(const std::filesystem::path& folder) {
  bundle::createPrivateDirectories(folder);
  return folder;
}

}  // namespace

FinderAnchors::FinderAnchors(const Settings& settings, const AccountMount& account)
    : FinderAnchors(createdFolder(account.directory(settings))) {}

FinderAnchors::FinderAnchors(const std::filesystem::path& folder) : database_(folder / kFileName) {
  database_.write([](database::WriteTransaction& transaction) {
    transaction.execute(
        "CREATE TABLE IF NOT EXISTS anchor (token BLOB PRIMARY KEY, position BLOB NOT NULL, used INTEGER NOT NULL)");
  });
}

std::string FinderAnchors::sortedJSON(const json::OrderedJson& value) {
  const json::Json sorted = value;  // std::map members: keys sorted by bytes at every level
  return sorted.dump(-1, ' ', false, json::Json::error_handler_t::strict);
}

Bytes FinderAnchors::saveJSON(const std::string& text) {
  Bytes token = sha256(text);
  database_.write([&](database::WriteTransaction& transaction) {
    transaction.execute("INSERT OR REPLACE INTO anchor VALUES (?, ?, unixepoch())", token, bytesOf(text));
    // After the insert, so a value is never purged by its own save.
    transaction.execute("DELETE FROM anchor WHERE used < unixepoch('now','-30 days')");
  });
  return token;
}

std::string FinderAnchors::readJSON(const Bytes& token) {
  if (token.size() != kTokenSize) throw SyncError::expiredAnchor();
  const std::optional<Bytes> stored = database_.read([&](database::ReadTransaction& transaction) {
    return transaction.queryValue<Bytes>("SELECT position FROM anchor WHERE token = ?", token);
  });
  if (!stored) throw SyncError::expiredAnchor();
  return std::string(textOf(*stored));
}

}  // namespace vantrel
