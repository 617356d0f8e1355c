// The materialized items of a domain as the host hands them out, in pages:
// through the in-process Manager and over the socket alike.
//
// Pages are opaque to callers: the first page is the empty Page, and each
// answer names the next one (none after the last). The socket carries a page
// as {"items": [{"identifier", "parent", "filename", "isFolder"}...],
// "next": "<page>" | null}.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/page.h"

namespace vantrel::host {

struct MaterializedPage {
  struct Entry {
    fp::ItemIdentifier identifier;
    fp::ItemIdentifier parent;
    std::string filename;
    bool isFolder = false;
  };
  std::vector<Entry> entries;
  std::optional<fp::Page> next;
};

nlohmann::json materializedPageToJson(const MaterializedPage& page);
// Throws ProtocolError when `json` is not a page as above.
MaterializedPage materializedPageFromJson(const nlohmann::json& json);

// Reads one page of at most `size` entries; throws the host's error.
using MaterializedPageSource =
    std::function<MaterializedPage(const fp::Page& page, std::size_t size, std::stop_token stop)>;

// An Enumerator over a page source: items are answered as templates (no
// size, no version), folders with the folder content type and files with the
// type of their name. It reports no changes and no sync anchor. Each
// enumerateItems call runs on the caller's thread and finishes its observer
// once; invalidate() cancels a running read, and later calls fail with
// CocoaError userCancelled.
std::shared_ptr<fp::Enumerator> makeMaterializedEnumerator(MaterializedPageSource source);

}  // namespace vantrel::host
