// URLs that other programs hand the application (its command line and the
// single-instance socket): the URL splitter, the router's choice by scheme
// and the strict reveal-link parser. A parsed URL keeps its text; a reveal
// link holds two lower-case UUID texts, and the one way of writing it parses
// back to the same link.
#include <algorithm>
#include <cctype>
#include <string>

#include "Vantrel/model/sign_in_request.h"
#include "fuzz/fuzz_support.h"
#include "platform/base/url.h"
#include "platform/base/uuid.h"
#include "sync/account/finder_reveal_link.h"

using vantrel::FinderRevealLink;
using vantrel::Url;
using vantrel::fuzz::require;

namespace {

bool isLowerCaseUuid(const std::string& text) {
  const auto uuid = vantrel::Uuid::parse(text);
  return text.size() == 36 && uuid && uuid->wire() == text;
}

void checkScheme(std::string_view text) {
  const std::string scheme = vantrel::lowerCaseScheme(text);
  const std::size_t colon = text.find(':');
  require(scheme.empty() == (colon == std::string_view::npos || colon == 0),
          "a scheme is found exactly when text precedes a colon");
  require(std::none_of(scheme.begin(), scheme.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }),
          "the router's scheme is lower case");
}

void checkLink(const Url& url) {
  const std::optional<FinderRevealLink> link = FinderRevealLink::parse(url);
  if (!link) return;
  require(isLowerCaseUuid(link->workspaceID()) && isLowerCaseUuid(link->itemID()),
          "a reveal link holds lower-case UUID texts");
  require(vantrel::lowerCaseScheme(url.text()) == FinderRevealLink::scheme, "a reveal link has the reveal scheme");
  const std::string canonical =
      std::string(FinderRevealLink::scheme) + "://reveal/" + link->workspaceID() + "/" + link->itemID();
  const std::optional<Url> written = Url::parse(canonical);
  require(written.has_value(), "a reveal link's canonical text is a URL");
  require(FinderRevealLink::parse(*written) == link, "a reveal link's canonical text parses to the same link");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantrel::fuzz::textOf(data, size);
  checkScheme(text);
  const std::optional<Url> url = Url::parse(text);
  if (!url) return 0;
  require(url->text() == text, "a parsed URL keeps its text");
  vantrel::percentDecode(url->rawPath());
  checkLink(*url);
  return 0;
}
