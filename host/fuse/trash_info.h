// The ".trashinfo" records of a domain's trash, as the freedesktop trash
// keeps them in "<trash>/info": one "<name>.trashinfo" per item in the trash
// container, saying where it came from and when it was trashed. File
// managers write them before moving an item into the trash; they live as
// real files in "<replica>/trash-info" (0700). An item trashed elsewhere (on
// the service, or through the Manager) gets a record naming the domain's
// root as its origin.
//
// A record's name is the item's local name and ".trashinfo", except where
// that would pass the 255 bytes a file name may have: then the local name is
// cut and followed by "~" and eight hex digits of its hash, so that the
// record still maps to one item and the folder of records stays readable.
#pragma once

#include <filesystem>
#include <string>

#include "host/domain_host.h"

namespace vantrel::host {

// The folder of the domain's records, created (0700) when missing.
std::filesystem::path trashInfoFolder(DomainHost& domain);
// The record file `name` directly in the folder; POSIXError ENOENT for a
// name that is not one component.
std::filesystem::path trashInfoFile(DomainHost& domain, const std::string& name);
// The name of the record of the trash item whose local name is `localName`.
std::string trashInfoName(const std::string& localName);
// Whether `name` is a record's name (other files of the folder are records
// being written).
bool isTrashInfoName(const std::string& name);
// Writes a record for every item in the trash container that has none.
void writeMissingTrashInfo(DomainHost& domain);
// Removes the record of the trash item whose local name was `localName`, if any.
void removeTrashInfo(DomainHost& domain, const std::string& localName);

}  // namespace vantrel::host
