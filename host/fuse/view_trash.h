// The trash of a domain's mount, as file managers use it.
//
// The trash container is the mount's freedesktop trash, "/.Trash-<uid>":
// - "files" holds the trash container's items, so that trashing in a file
//   manager (a rename into it) is a move into the trash container and
//   restoring (a rename out of it) is a move out. An item keeps the name the
//   file manager gave it there ("same.2.txt" beside "same.txt"), while its
//   name on the service stays what it was.
// - "info" holds the ".trashinfo" records, kept as real files in the
//   replica's folder: the file manager's own, and one written for each item
//   trashed elsewhere (see trash_info.h). A record goes when its item leaves
//   the trash through the mount.
// - "expunged" is where a file manager empties the trash: each item renamed
//   into it is deleted on the service, and the folder stays empty.
//
// Each function takes a path below the mount ("/" is the domain's root)
// already split by placeOf. Errors are thrown as POSIXError; the caller
// turns them into the operation's errno.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "host/domain_host.h"

namespace vantrel::host::trash {

// The trash folder's name at the mount's root: ".Trash-<uid>".
const std::string& folderName();

// Where a path of the mount lies: the domain's tree, or a part of its trash.
struct Place {
  enum Area { domain, trashFolder, trashFiles, trashInfo, trashExpunged } area;
  std::string rest;  // the path below the area's top: "" or "/a/b"

  // The trash folder itself, or the top of one of its parts.
  bool isTrashTop() const { return area != domain && rest.empty(); }
};
Place placeOf(const std::string& path);

// The attributes of the trash's own folders and records; false for a place
// whose item the replica answers for (the domain's tree, "files" below its top).
// `complete` as for folderNames.
bool attributes(DomainHost& domain, const Place& place, struct stat& status, bool complete = true);
// The names in the trash's own folders; none for a place the replica lists.
// `complete`: records missing for trashed items are written first (a
// listing); else what is there is read and nothing written.
std::optional<std::vector<std::string>> folderNames(DomainHost& domain, const Place& place, bool complete = true);

// The descriptor of a record opened (or, with `create`, created) with
// `flags`; none outside "info".
std::optional<int> openRecord(DomainHost& domain, const Place& place, int flags, bool create);
// Truncates a record; false outside "info".
bool truncateRecord(DomainHost& domain, const Place& place, off_t size);

// mkdir in the trash's own places: true when handled (the parts exist:
// EEXIST; no folders in "info": EPERM); false for the domain and "files".
bool makeFolder(const Place& place);
// unlink of a record: true when handled.
bool removeRecord(DomainHost& domain, const Place& place);

// A rename that is the trash's own matter: a record renamed within "info",
// or an item of "files" renamed into "expunged" (deleted on the service).
// True when handled; EXDEV between "info" and elsewhere, EACCES for the
// trash's own folders, ENOENT into "expunged" from elsewhere. Deleting a
// folder first lists the folders below it never listed: `stop` gives that up
// (CancellationError), with nothing deleted.
bool renameWithin(DomainHost& domain, const Place& from, const Place& to, std::stop_token stop = {});
// Whether a move to `to` keeps the item's name on the service: the name a
// file manager gives an item in the trash is the mount's only.
bool keepsServiceName(const Place& to);
// After `item` (as it was) was moved from `from` to `to` as `name`: in the
// trash, it keeps `name` as its local name; out of it, its record goes.
void moved(DomainHost& domain, const ReplicaItem& item, const Place& from, const Place& to, const std::string& name);
// After `item` (as it was) at `place` was deleted: its record goes.
void removed(DomainHost& domain, const ReplicaItem& item, const Place& place);

}  // namespace vantrel::host::trash
