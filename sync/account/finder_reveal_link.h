// FinderRevealLink: a link asking the menu-bar application to select one item
// of one workspace in Finder, "vantrel-staging://reveal/<workspace id>/<item id>".
//
// Links come from outside the application, so parsing is strict: exactly one
// way of writing a link is accepted (apart from the letter case of the scheme
// and of the UUIDs), and the parsed ids are always lower-case UUID text. This
// is the only place that defines the link's format; nothing in the system
// writes such links.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/url.h"

namespace vantrel {

class FinderRevealLink {
 public:
  // The URL scheme of reveal links; the application compares the lower-cased
  // scheme of every URL it is asked to open with it.
  static constexpr std::string_view scheme = "vantrel-staging";

  // The link `url` names, or none when it is not a reveal link: the scheme
  // (any case) "vantrel-staging"; the host exactly "reveal"; no user,
  // password, port, query or fragment, not even empty ones; the path "/"
  // + a UUID + "/" + a UUID, each 36-character hyphenated in either case and
  // nothing else; and no other way of writing it (escapes and the like).
  // No input makes it throw (only a failed allocation can).
  static std::optional<FinderRevealLink> parse(const Url& url);

  // Lower-case 36-character UUID texts.
  const std::string& workspaceID() const noexcept { return workspaceID_; }
  const std::string& itemID() const noexcept { return itemID_; }

  friend bool operator==(const FinderRevealLink&, const FinderRevealLink&) = default;

 private:
  FinderRevealLink(std::string workspaceID, std::string itemID)
      : workspaceID_(std::move(workspaceID)), itemID_(std::move(itemID)) {}

  std::string workspaceID_;
  std::string itemID_;
};

}  // namespace vantrel
