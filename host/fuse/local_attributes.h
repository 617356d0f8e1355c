// LocalAttributes: what the view keeps of an item that the service has no
// field for: the modification time a program set (utimens: cp -p, rsync -a,
// tar, touch -d), and the permission bits it was made or changed with
// (chmod, a creation's mode under the umask).
//
// Kept by replica row in "view.sqlite" beside the replica, so it survives
// restarts. A time belongs to the contents it was set on: it is shown while
// the item's content version is the one recorded, or while the change it was
// set with is still on its way to the service (then adopt() records the
// version the service answered with). Contents from the service that have no
// time here get the time they were first seen (noteSeen), so a file's time
// stays the same across download, eviction and restarts, and moves on when
// the service brings new contents. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "host/replica/replica.h"
#include "platform/database/database.h"

namespace vantrel::host {

class LocalAttributes {
 public:
  explicit LocalAttributes(const std::filesystem::path& file);

  struct Shown {
    std::optional<std::int64_t> modificationTime;  // nanoseconds since the epoch; none: not known here
    // The permission bits (0777 at most) a program gave it; none: never
    // set here, the view's defaults apply.
    std::optional<mode_t> permissions;
  };
  Shown shown(const ReplicaItem& item) const;
  // The same for each of `items`, read at once (a folder's listing).
  std::vector<Shown> shown(const std::vector<ReplicaItem>& items) const;

  // Gives the files among `items` whose contents have no time here the time `now`.
  void noteSeen(const std::vector<ReplicaItem>& items, std::int64_t now);

  // Records the time set on the item's current contents; `sending` when
  // those contents are a local change not yet answered.
  void setModificationTime(const ReplicaItem& item, std::int64_t nanoseconds, bool sending);
  void setPermissions(std::int64_t row, mode_t permissions);
  // `to` takes what `from` had (a rename over it), and `from` is forgotten.
  void carry(std::int64_t from, std::int64_t to);
  void forget(std::int64_t row);
  // Times set with changes the service has answered since: they belong to
  // the version it answered with.
  void adopt(const Replica& replica);

 private:
  void unsee(std::int64_t row);

  std::unique_ptr<database::Database> database_;
  // The content version each row's time was noted for by noteSeen, so that
  // listing a folder again writes nothing.
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, Bytes> noted_;
};

}  // namespace vantrel::host
