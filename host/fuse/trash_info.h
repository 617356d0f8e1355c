// The ".trashinfo" records of a domain's trash, as the freedesktop trash
// keeps them in "<trash>/info": one "<name>.trashinfo" per item in the trash
// container, saying where it came from and when it was trashed. File
// managers write them before moving an item into the trash; they live as
// real files in "<replica>/trash-info" (0700). An item trashed elsewhere (on
// the service, or through the Manager) gets a record naming the domain's
// root as its origin.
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
// Writes a record for every item in the trash container that has none; an
// item whose name leaves no room for a record's name in one path component
// stays without one.
void writeMissingTrashInfo(DomainHost& domain);

}  // namespace vantrel::host
