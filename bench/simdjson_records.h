// The baseline decoder of the JSON benchmarks: simdjson's on-demand parser
// reading item pages and change pages into the same records the library
// uses (Components::Schemas). Fields are matched by key in any order; types
// are checked by simdjson's accessors (a wrong type throws simdjson_error),
// but nothing else of the strict reader is: no check for unknown or missing
// keys, no coding paths, no ordered unions beyond the "kind" field.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sync/foundation/schemas_listing.h"

namespace vantrel::bench::simd {

using Components::Schemas::ChangePage;
using Components::Schemas::Item;
using Components::Schemas::ItemPage;

inline std::optional<std::string> optionalText(simdjson::ondemand::value value) {
  if (value.is_null()) return std::nullopt;
  return std::string(std::string_view(value.get_string()));
}

inline std::optional<std::int64_t> optionalInteger(simdjson::ondemand::value value) {
  if (value.is_null()) return std::nullopt;
  return std::int64_t(value.get_int64());
}

inline Item::kindPayload kindOf(std::string_view text) {
  if (text == "folder") return Item::kindPayload::folder;
  if (text == "file") return Item::kindPayload::file;
  throw std::runtime_error("unknown item kind");
}

inline Item decodeItem(simdjson::ondemand::object object) {
  Item item;
  for (auto field : object) {
    const std::string_view key = field.unescaped_key();
    simdjson::ondemand::value value = field.value();
    if (key == "id") {
      item.id = std::string_view(value.get_string());
    } else if (key == "parentId") {
      item.parentId = optionalText(value);
    } else if (key == "name") {
      item.name = std::string_view(value.get_string());
    } else if (key == "kind") {
      item.kind = kindOf(value.get_string());
    } else if (key == "metadataVersion") {
      item.metadataVersion = value.get_int64();
    } else if (key == "publicLinkBlocked") {
      if (!value.is_null()) item.publicLinkBlocked = bool(value.get_bool());
    } else if (key == "trashRootId") {
      item.trashRootId = optionalText(value);
    } else if (key == "restoredAtVersion") {
      item.restoredAtVersion = optionalInteger(value);
    } else if (key == "contentVersionId") {
      item.contentVersionId = optionalText(value);
    } else if (key == "size") {
      item.size = optionalInteger(value);
    }
  }
  return item;
}

// `body` must have SIMDJSON_PADDING bytes of capacity beyond its size.
inline ItemPage decodeItemPage(simdjson::ondemand::parser& parser, const std::string& body) {
  simdjson::ondemand::document document = parser.iterate(body.data(), body.size(), body.capacity());
  ItemPage page;
  for (auto field : document.get_object()) {
    const std::string_view key = field.unescaped_key();
    simdjson::ondemand::value value = field.value();
    if (key == "items") {
      for (simdjson::ondemand::object item : value.get_array()) page.items.push_back(decodeItem(item));
    } else if (key == "watermark") {
      page.watermark = std::string_view(value.get_string());
    } else if (key == "nextPageToken") {
      page.nextPageToken = optionalText(value);
    }
  }
  return page;
}

inline Components::Schemas::Upsert decodeUpsert(simdjson::ondemand::object object) {
  Components::Schemas::Upsert upsert;
  for (auto field : object) {
    const std::string_view key = field.unescaped_key();
    simdjson::ondemand::value value = field.value();
    if (key == "item") {
      upsert.item = decodeItem(value.get_object());
    } else if (key == "oldParentId") {
      upsert.oldParentId = optionalText(value);
    }
  }
  return upsert;
}

inline Components::Schemas::Removal decodeRemoval(simdjson::ondemand::object object) {
  Components::Schemas::Removal removal;
  for (auto field : object) {
    const std::string_view key = field.unescaped_key();
    simdjson::ondemand::value value = field.value();
    if (key == "itemId") {
      removal.itemId = std::string_view(value.get_string());
    } else if (key == "oldParentId") {
      removal.oldParentId = std::string_view(value.get_string());
    } else if (key == "trashedItem") {
      if (!value.is_null()) removal.trashedItem = decodeItem(value.get_object());
    }
  }
  return removal;
}

// A change entry: its "kind" field tells the two apart, wherever it stands.
inline ChangePage::changesPayloadPayload decodeChange(simdjson::ondemand::object object) {
  const std::string_view kind = object.find_field_unordered("kind").get_string();
  object.reset();
  if (kind == "upsert") return decodeUpsert(object);
  if (kind == "remove") return decodeRemoval(object);
  throw std::runtime_error("unknown change kind");
}

// `body` must have SIMDJSON_PADDING bytes of capacity beyond its size.
inline ChangePage decodeChangePage(simdjson::ondemand::parser& parser, const std::string& body) {
  simdjson::ondemand::document document = parser.iterate(body.data(), body.size(), body.capacity());
  ChangePage page;
  for (auto field : document.get_object()) {
    const std::string_view key = field.unescaped_key();
    simdjson::ondemand::value value = field.value();
    if (key == "changes") {
      for (simdjson::ondemand::object change : value.get_array()) page.changes.push_back(decodeChange(change));
    } else if (key == "cursor") {
      page.cursor = std::string_view(value.get_string());
    } else if (key == "nextPageToken") {
      page.nextPageToken = optionalText(value);
    }
  }
  return page;
}

}  // namespace vantrel::bench::simd
