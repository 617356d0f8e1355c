// The strict reader over every record of the service's replies and requests.
// The input's first byte picks the record (its value modulo the number of
// records below, in order); the rest is the JSON text. An item also writes
// the same text through the index's compact writer as through the reader's
// own.
#include <array>

#include "fuzz/record_round_trip.h"
#include "sync/foundation/responses.h"
#include "sync/foundation/schemas_error.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_listing.h"
#include "sync/foundation/schemas_mutations.h"
#include "sync/foundation/schemas_push.h"
#include "sync/foundation/schemas_share_links.h"
#include "sync/foundation/schemas_transfers.h"
#include "sync/index/compact_json.h"

namespace {

namespace Schemas = vantrel::Components::Schemas;
using vantrel::fuzz::checkRoundTrip;
using vantrel::fuzz::RecordCheck;

template <class T>
void check(std::string_view text) {
  checkRoundTrip<T>(text);
}

template <class T>
void checkWithDates(std::string_view text) {
  checkRoundTrip<T, vantrel::fuzz::Dates::toTheMillisecond>(text);
}

void checkItem(std::string_view text) {
  if (const auto item = checkRoundTrip<Schemas::Item>(text)) {
    vantrel::fuzz::require(vantrel::index_rules::compactJson(*item) == vantrel::json::encodeText(*item),
                           "the compact writer writes what the reader's writer writes");
  }
}

constexpr std::array<RecordCheck, 25> kRecords{
    checkItem,                        // 0
    check<Schemas::Workspace>,        // 1
    check<Schemas::CatalogEntry>,     // 2
    check<Schemas::WorkspaceCatalog>, // 3
    check<Schemas::Identity>,         // 4
    check<Schemas::ItemPage>,         // 5
    check<Schemas::Upsert>,           // 6
    check<Schemas::Removal>,          // 7
    check<Schemas::ChangePage>,       // 8
    check<Schemas::CreateFolder>,     // 9
    check<Schemas::Edit>,             // 10
    check<Schemas::Delete>,           // 11
    check<Schemas::PermanentDelete>,  // 12
    check<Schemas::Receipt>,          // 13
    check<Schemas::PushRegistration>, // 14
    check<Schemas::ShareLinkEdit>,    // 15
    check<Schemas::ShareLinkResult>,  // 16
    check<Schemas::NewFile>,          // 17
    check<Schemas::Replacement>,      // 18
    check<Schemas::UploadRequest>,    // 19
    checkWithDates<Schemas::Upload>,  // 20
    check<Schemas::_Error>,           // 21
    checkWithDates<Schemas::PartURL>, // 22
    check<Schemas::AbortReceipt>,     // 23
    checkWithDates<Schemas::Download>,  // 24
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vantrel::fuzz::checkChosenRecord(kRecords, data, size);
}
