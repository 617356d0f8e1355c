// FinderAnchors: the per-account store behind the opaque 32-byte tokens that
// the extension hands the system as the sync anchors and page markers of the
// account-level containers.
//
// Positions (FinderPosition) and the enumerator's continuation records are
// too large for the system to carry and must outlive the extension process,
// so each is kept in "finder-anchors.sqlite" in the account folder under a
// token derived from its own bytes: the SHA-256 digest of its JSON written
// with keys sorted at every level (dictionary keys included), compact. Equal
// values therefore always give the same token, and saving a value again
// replaces its row instead of adding one.
//
// The file's one table, created on every open:
//   anchor(token BLOB PRIMARY KEY, position BLOB NOT NULL, used INTEGER NOT NULL)
// where `position` is the JSON text and `used` the Unix time in whole seconds
// (SQLite's unixepoch()) of the latest save of that value. Invariants:
// - a row is removed only by a later save, of any value, once its `used` lies
//   more than 30 days back by SQLite's clock; the saved value itself is never
//   purged by its own save;
// - reading never renews `used`, and a store that is only read never shrinks.
// A token whose row is gone reads as SyncError::expiredAnchor, which makes the
// extension enumerate that container afresh.
//
// Only the extension opens the file, so the pool has no busy time-out.
// Thread safety: one store may be shared by any number of threads; saves are
// serialised by the pool, reads run concurrently, each on one snapshot.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/database/database.h"
#include "sync/foundation/json_coding.h"

namespace vantrel {

class FinderAnchors final {
 public:
  static constexpr std::string_view kFileName = "finder-anchors.sqlite";
  static constexpr std::size_t kTokenSize = 32;

  // Opens the store in `accountFolder` (the account's folder,
  // AccountMount::directory), creating the folder (0700, with the folders
  // above it) and the file and table as needed. Throws the folder's error
  // (POSIXError) or the database's (DatabaseError) unchanged.
  explicit FinderAnchors(const std::filesystem::path& accountFolder);
  FinderAnchors(const FinderAnchors&) = delete;
  FinderAnchors& operator=(const FinderAnchors&) = delete;

  // Stores `value` and returns its 32-byte token. In one write: the value's
  // row is inserted or replaced with `used` = now, then every row last saved
  // more than 30 days ago is deleted. Throws the encoder's error (nothing is
  // written) or DatabaseError (the table is left as it was).
  template <class T>
  Bytes save(const T& value) {
    return saveJSON(sortedJSON(json::encode(value)));
  }

  // The value stored under `token`, read as T. Throws SyncError::expiredAnchor
  // for a token that is not 32 bytes long (without touching the file) or has
  // no row; the DecodingError of a stored value that is not a T (never turned
  // into expiredAnchor); DatabaseError.
  template <class T>
  T read(const Bytes& token) {
    return json::decode<T>(readJSON(token));
  }

 private:
  // Compact JSON text with keys sorted by bytes at every level.
  static std::string sortedJSON(const json::OrderedJson& value);
  Bytes saveJSON(const std::string& text);
  std::string readJSON(const Bytes& token);

  database::Database database_;  // the pool on "finder-anchors.sqlite"; default settings
};

}  // namespace vantrel
