// Small helpers of the replica's implementation: content files removed after
// the transaction that forgot them committed, and temporary identifiers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/item_identifier.h"

namespace vantrel::host {

// Content files to remove once the transaction that dropped them committed:
// removing them inside it would lose data if it rolled back.
using RemovedFiles = std::vector<std::filesystem::path>;

// Removes each file; one already gone is fine, other failures are logged.
void removeFiles(const RemovedFiles& files) noexcept;

// Contents a transaction set aside (see Replica::evict) wait in the temporary
// folder under a fresh name that says their row: "aside-<row>-<uuid>".
std::string setAsideName(std::int64_t row);
// The row such a name says; none for another name.
std::optional<std::int64_t> setAsideRow(const std::string& name);

// A fresh identifier for an item created here: "local-" and a random UUID,
// never one the extension hands out.
fp::ItemIdentifier newTemporaryIdentifier();
// Whether `identifier` is one of those: the item's creation was never answered.
bool isTemporaryIdentifier(const fp::ItemIdentifier& identifier);

}  // namespace vantrel::host
