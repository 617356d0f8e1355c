#include "sync/account/finder_reveal_link.h"

#include <vector>

#include "platform/base/uuid.h"

namespace vantrel {
namespace {

constexpr std::size_t kUuidLength = 36;

// ASCII letters only: everything compared here is ASCII or refused anyway.
std::string lowerCased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// `path` split at every "/", empty pieces kept.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> result;
  for (;;) {
    const std::size_t slash = path.find('/');
    result.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return result;
    path.remove_prefix(slash + 1);
  }
}

// The lower-case text of the UUID `piece` spells; none unless it is a
// 36-character UUID whose lower-cased text is exactly that.
std::optional<std::string> uuidPiece(std::string_view piece) {
  if (piece.size() != kUuidLength) return std::nullopt;
  const std::optional<Uuid> uuid = Uuid::parse(piece);
  if (!uuid || lowerCased(piece) != uuid->wire()) return std::nullopt;
  return uuid->wire();
}

bool hasExtraComponents(const Url& url) {
  return url.user() || url.password() || url.port() || url.query() || url.fragment();
}

}  // namespace

std::optional<FinderRevealLink> FinderRevealLink::parse(const Url& url) {
  if (lowerCased(url.scheme()) != scheme || url.host() != "reveal" || hasExtraComponents(url)) {
    return std::nullopt;
  }
  const std::vector<std::string_view> parts = pieces(url.rawPath());
  if (parts.size() != 3 || !parts[0].empty()) return std::nullopt;
  std::optional<std::string> workspace = uuidPiece(parts[1]);
  std::optional<std::string> item = workspace ? uuidPiece(parts[2]) : std::nullopt;
  if (!item) return std::nullopt;
  const std::string canonical = std::string(scheme) + "://reveal/" + *workspace + "/" + *item;
  if (lowerCased(url.text()) != canonical) return std::nullopt;
  return FinderRevealLink(std::move(*workspace), std::move(*item));
}

}  // namespace vantrel
