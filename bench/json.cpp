// bench_json: decoding the service's item pages with the library's strict
// reader (json::decode, every rule: exact keys, exact types, coding paths)
// against simdjson's on-demand parser reading the same bodies into the same
// records (bench/simdjson_records.h), in one run.
//
// The input is 100 item pages of 1,000 items each, written by the library's
// own encoder: files and folders, with and without their optional fields,
// names with non-ASCII text. Each decoder reads all pages once to warm up,
// then in several rounds; the fastest round of each counts.
//   ratio json_decode <strict pages per second / simdjson pages per second>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/simdjson_records.h"
#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_listing.h"

namespace vantrel::bench {
namespace {

using Components::Schemas::Item;
using Components::Schemas::ItemPage;

constexpr int kPages = 100;
constexpr int kItemsPerPage = 1'000;
constexpr int kRounds = 5;

std::string uuidLike(int page, int item, char tag) {
  char text[40];
  std::snprintf(text, sizeof text, "%c%07d-4e5f-4a6b-8c7d-%012d", tag, page, item);
  return text;
}

Item itemFor(int page, int n) {
  Item item;
  item.id = uuidLike(page, n, 'a');
  item.parentId = uuidLike(page, n / 50, 'b');
  item.name = "Quarterly report \u00e9t\u00e9 " + std::to_string(page) + "-" + std::to_string(n) + ".pdf";
  item.metadataVersion = 1 + n % 7;
  if (n % 10 == 0) {
    item.kind = Item::kindPayload::folder;
    return item;
  }
  item.kind = Item::kindPayload::file;
  item.contentVersionId = uuidLike(page, n, 'c');
  item.size = 1'000 + static_cast<std::int64_t>(n) * 37;
  if (n % 3 == 0) item.publicLinkBlocked = n % 2 == 0;
  if (n % 97 == 0) item.trashRootId = uuidLike(page, n, 'd');
  return item;
}

// The bodies, each with simdjson's padding reserved beyond its end.
std::vector<std::string> makePages() {
  std::vector<std::string> pages;
  for (int page = 0; page < kPages; ++page) {
    ItemPage body;
    body.watermark = "w-" + std::to_string(page);
    if (page + 1 < kPages) body.nextPageToken = "p-" + std::to_string(page + 1);
    for (int n = 0; n < kItemsPerPage; ++n) body.items.push_back(itemFor(page, n));
    std::string text = json::encodeText(body);
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    pages.push_back(std::move(text));
  }
  return pages;
}

// The fastest of kRounds reads of every page by `decode`, in seconds, after
// one warm-up read; `decode` returns the page's item count.
template <class Decode>
double fastestRound(const std::vector<std::string>& pages, Decode&& decode) {
  std::size_t items = 0;
  for (const std::string& page : pages) items += decode(page);
  double fastest = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = SteadyClock::now();
    for (const std::string& page : pages) items += decode(page);
    fastest = std::min(fastest, secondsSince(start));
  }
  if (items != static_cast<std::size_t>(kPages) * kItemsPerPage * (kRounds + 1)) {
    throw std::runtime_error("a decoder lost items");
  }
  return fastest;
}

}  // namespace
}  // namespace vantrel::bench

int main() {
  using namespace vantrel;
  using namespace vantrel::bench;
  try {
    const std::vector<std::string> pages = makePages();
    std::size_t bytes = 0;
    for (const std::string& page : pages) bytes += page.size();

    // Both decoders must read the same records from the same bodies.
    simdjson::ondemand::parser parser;
    if (!json::equal(json::decode<ItemPage>(pages.front()), simd::decodeItemPage(parser, pages.front()))) {
      throw std::runtime_error("the decoders disagree");
    }

    const double strict =
        fastestRound(pages, [](const std::string& page) { return json::decode<ItemPage>(page).items.size(); });
    const double simd = fastestRound(
        pages, [&parser](const std::string& page) { return simd::decodeItemPage(parser, page).items.size(); });

    const double mebibytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf("json: %d item pages of %d items, %.1f MiB; fastest of %d rounds\n", kPages, kItemsPerPage,
                mebibytes, kRounds);
    std::printf("strict reader: %.3f s, %.0f MiB/s\n", strict, mebibytes / strict);
    std::printf("simdjson on-demand: %.3f s, %.0f MiB/s\n", simd, mebibytes / simd);
    std::printf("ratio json_decode %.3f\n", simd / strict);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_json: %s\n", error.what());
    return 1;
  }
  return 0;
}
