// Reading requests: percent-decoding, query items and the item views.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_service/fake_service.h"

namespace vantrel::fake {

// Decodes every "%XX" (either case); nothing for a "%" without two
// hexadecimal digits. Other bytes, "+" included, stay as they are.
std::optional<std::string> percentDecode(std::string_view text);

// The query items of a request target, in order ("a=1&b" gives a=1 and b="").
// Throws FakeError invalid_request for an item that does not decode.
std::vector<QueryItem> parseQuery(std::string_view target);

// True for the query item view=provider, false without "view";
// invalid_request for any other value.
bool isProviderView(const RouteContext& context);

// The item as the plain view (`providerView` false) or the provider view
// shows it: not_found for an unknown item, and for a trashed one in the plain
// view (or in both views when FakeState::providerViewShowsTrashed is off).
const Schemas::Item& visibleItem(const FakeState& state, const std::string& workspaceId, const std::string& itemId,
                                 bool providerView);

}  // namespace vantrel::fake
