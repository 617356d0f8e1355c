/*
 * Presents pages of items from a callback as an Enumerator, and converts such pages to and from
 * JSON. An enumeration takes the stop token, reads one page through the source, turns its entries
 * into items and hands these and the next page to the observer. Invalidation reaches it through an
 * atomic flag and a stop source, so it can come from another thread.
 */
#include "host/client/materialized_items.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "host/client/protocol.h"
#include "platform/base/error.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/content_type.h"
#include "platform/fileprovider/enumeration_observer.h"

namespace vantrel::host {
namespace {

using Json = nlohmann::json;

constexpr int kDefaultPageSize = 200;
constexpr int kLargestPageSize = 1000;

std::shared_ptr<const fp::Item> itemOf(const MaterializedPage::Entry& entry) {
  fp::BasicItem::Properties properties{entry.identifier, entry.parent, entry.filename,
                                       std::nullopt,     std::nullopt, fp::ContentPolicy::inherited,
                                       std::nullopt,     fp::Capabilities::all, {}};
  properties.contentType = entry.isFolder ? fp::ContentType::folder() : fp::ContentType::forFilename(entry.filename);
  return std::make_shared<fp::BasicItem>(std::move(properties));
}

class MaterializedEnumerator final : public fp::Enumerator {
 public:
  explicit MaterializedEnumerator(MaterializedPageSource source) : source_(std::move(source)) {}

  void invalidate() override {
    // The flag turns away later calls, and the stop request reaches a read already running. stop_
    // is never replaced, so a call that passed the flag check just before still holds a token that
    // gets stopped.
    invalidated_ = true;
    std::lock_guard lock(mutex_);
    stop_.request_stop();
  }

  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override {
    std::stop_token stop;
    {
      // The lock covers only taking the token: held during the read, it would block invalidate()
      // until the read ended.
      std::lock_guard lock(mutex_);
      stop = stop_.get_token();
    }
    if (invalidated_) {
      return observer->finishEnumeratingWithError(std::make_exception_ptr(CocoaError(CocoaError::userCancelled)));
    }
    // Bounded before the cast to size_t, where -1 would become a huge size: a suggestion of 0 or
    // less gives 1, and 5000 gives 1000.
    const int size = std::clamp(observer->suggestedPageSize().value_or(kDefaultPageSize), 1, kLargestPageSize);
    MaterializedPage result;
    try {
      result = source_(page, static_cast<std::size_t>(size), stop);
    } catch (...) {
      return observer->finishEnumeratingWithError(std::current_exception());
    }
    std::vector<std::shared_ptr<const fp::Item>> items;
    items.reserve(result.entries.size());
    for (const auto& entry : result.entries) items.push_back(itemOf(entry));
    observer->didEnumerate(std::move(items));
    observer->finishEnumerating(std::move(result.next));
  }

 private:
  const MaterializedPageSource source_;
  std::atomic<bool> invalidated_ = false;
  std::mutex mutex_;
  std::stop_source stop_;  // requested by invalidate()
};

// Looking up a key in a JSON value that is not an object gives end(), so an entry such as 7 is
// reported as lacking its key.
const Json& member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw ProtocolError(std::string("A materialized page lacks \"") + key + "\".");
  return *it;
}

}  // namespace

Json materializedPageToJson(const MaterializedPage& page) {
  Json items = Json::array();
  for (const auto& entry : page.entries) {
    items.push_back({{"identifier", entry.identifier.rawValue()},
                     {"parent", entry.parent.rawValue()},
                     {"filename", entry.filename},
                     {"isFolder", entry.isFolder}});
  }
  return Json{{"items", std::move(items)}, {"next", page.next ? Json(std::string(textOf(*page.next))) : Json()}};
}

MaterializedPage materializedPageFromJson(const Json& json) {
  try {
    if (!json.is_object()) throw ProtocolError("A materialized page is not an object.");
    MaterializedPage page;
    for (const Json& item : member(json, "items")) {
      page.entries.push_back({fp::ItemIdentifier(member(item, "identifier").get<std::string>()),
                              fp::ItemIdentifier(member(item, "parent").get<std::string>()),
                              member(item, "filename").get<std::string>(), member(item, "isFolder").get<bool>()});
    }
    // The key must be present even on the last page, where its value is null and page.next stays
    // empty.
    if (const Json& next = member(json, "next"); !next.is_null()) page.next = bytesOf(next.get<std::string>());
    return page;
  } catch (const Json::exception& error) {
    // A value of the wrong type makes get() throw the library's exception; callers see
    // ProtocolError for it, as for a missing key.
    throw ProtocolError(std::string("A materialized page is malformed: ") + error.what());
  }
}

std::shared_ptr<fp::Enumerator> makeMaterializedEnumerator(MaterializedPageSource source) {
  return std::make_shared<MaterializedEnumerator>(std::move(source));
}

}  // namespace vantrel::host
