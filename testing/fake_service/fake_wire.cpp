/*
 * Turns the query of a request target into decoded name and value pairs, and decides which items a
 * view may see. parseQuery cuts the raw text apart before percentDecode sees either half, so an
 * encoded "%26" or "%3D" stays data and never splits an item. A half that does not decode, an
 * unknown view and an item that may not be shown all leave as FakeError.
 */
#include "testing/fake_service/fake_wire.h"

#include "platform/base/hex.h"

namespace vantrel::fake {

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // A digit past the end counts as -1, so a cut-off "%4" fails like a bad digit. For "%2F", 2 *
    // 16 + 15 gives 47, the byte "/".
    const int high = i + 1 < text.size() ? hex::digitValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex::digitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

std::vector<QueryItem> parseQuery(std::string_view target) {
  std::vector<QueryItem> items;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return items;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    // find gives npos when no "&" is left; the minimum turns that into the length, so the last
    // item runs to the end.
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view item = query.substr(0, end);
    const std::size_t equals = std::min(item.find('='), item.size());
    auto name = percentDecode(item.substr(0, equals));
    auto value = percentDecode(equals < item.size() ? item.substr(equals + 1) : std::string_view());
    if (!name || !value) throw FakeError(ErrorCode::invalid_request, "A query item does not decode.");
    items.push_back(QueryItem{std::move(*name), std::move(*value)});
    // Takes the "&" along with the item, clamped for the last one. "a&&b" gives an empty item in
    // the middle, while "a&" gives only a.
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return items;
}

bool isProviderView(const RouteContext& context) {
  const auto view = context.queryValue("view");
  if (view && *view != "provider") throw FakeError(ErrorCode::invalid_request, "Unknown view " + *view + ".");
  return view.has_value();
}

const Schemas::Item& visibleItem(const FakeState& state, const std::string& workspaceId, const std::string& itemId,
                                 bool providerView) {
  const Schemas::Item* item = state.findItem(workspaceId, itemId);
  // A trashed item fails with the same error as an unknown one, so the reply does not tell them
  // apart.
  const bool hidden = item && item->trashRootId && !(providerView && state.providerViewShowsTrashed);
  if (!item || hidden) throw FakeError(ErrorCode::not_found, "No such item.");
  return *item;
}

}  // namespace vantrel::fake
