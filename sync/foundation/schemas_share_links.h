// The request and reply bodies of the share-link operation.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "sync/foundation/json_coding.h"

namespace vantrel::Components::Schemas {

// What to do with an item's public share link. The sync engine sends only
// `copy`, without a `shareId`, so its body is exactly {"action":"copy"}.
struct ShareLinkEdit {
  enum class actionPayload { copy, reset, revoke };

  actionPayload action{};
  std::optional<std::string> shareId{};  // the link the action names, when one is named

  static constexpr auto codingKeys() {
    return std::tuple{json::field("action", &ShareLinkEdit::action),
                      json::field("shareId", &ShareLinkEdit::shareId)};
  }
};

constexpr json::TextEnumCases<3> textEnumCases(ShareLinkEdit::actionPayload) {
  return {"Components.Schemas.ShareLinkEdit.actionPayload", {"copy", "reset", "revoke"}};
}

// The share link as the service describes it. The record accepts a reply
// without `url`; callers that need the address decide what its absence means.
struct ShareLinkResult {
  std::string id{};
  std::optional<std::string> url{};  // the link's address as text, unchecked here

  static constexpr auto codingKeys() {
    return std::tuple{json::field("id", &ShareLinkResult::id), json::field("url", &ShareLinkResult::url)};
  }
};

}  // namespace vantrel::Components::Schemas
