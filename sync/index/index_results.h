// The results of index reads: one page of a listing and one batch of changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/foundation/schemas_items.h"
#include "sync/index/index_anchor.h"
#include "sync/index/index_scope.h"

namespace vantrel {

// One page of the items of a scope, live at one anchor.
struct LocalPage {
  std::vector<Components::Schemas::Item> items{};  // ascending by id (byte-wise)
  std::optional<PagePosition> next{};              // absent on the last page
};

// What changed in a scope between two anchors. An id is never in both lists.
struct LocalChanges {
  // The latest state of every item that entered or changed within the scope,
  // ascending by id.
  std::vector<Components::Schemas::Item> updates{};
  // Ids that left the scope or were removed, ascending.
  std::vector<std::string> removals{};
  // The anchor reached: the sequence of the last journal row examined (the
  // start anchor when none was). Continuing from it never repeats a row.
  Anchor anchor{};
  bool more = false;  // journal rows beyond the limit remain
};

}  // namespace vantrel
