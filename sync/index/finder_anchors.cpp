/*
 * Keeps JSON texts in an SQLite table under the SHA-256 digest of their own bytes. A save sorts
 * the keys, hashes the text and writes the row; a read looks the digest up and hands the text back
 * for decoding. Sorting has to come before hashing, or equal values could get different tokens.
 */
#include "sync/index/finder_anchors.h"

#include <optional>

#include "platform/base/sha256.h"
#include "platform/bundle/container.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

// Returns its argument so that the folder is made inside the member initialiser, before database_
// opens a file in it.
const std::filesystem::path& createdFolder(const std::filesystem::path& folder) {
  bundle::createPrivateDirectories(folder);
  return folder;
}

}  // namespace

FinderAnchors::FinderAnchors(const std::filesystem::path& accountFolder)
    : database_(createdFolder(accountFolder) / kFileName) {
  database_.write([](database::WriteTransaction& transaction) {
    transaction.execute(
        "CREATE TABLE IF NOT EXISTS anchor (token BLOB PRIMARY KEY, position BLOB NOT NULL, used INTEGER NOT NULL)");
  });
}

std::string FinderAnchors::sortedJSON(const json::OrderedJson& value) {
  const json::Json sorted = value;  // std::map members: keys sorted by bytes at every level
  // The strict handler throws on invalid UTF-8, and save() runs this before saveJSON, so a failed
  // encoding opens no write.
  return sorted.dump(-1, ' ', false, json::Json::error_handler_t::strict);
}

Bytes FinderAnchors::saveJSON(const std::string& text) {
  Bytes token = Sha256::of(text);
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
