// Wire dates: any text either fails as a DecodingError or reads as an instant
// inside the format's range, which writes as a fractional date that reads
// back to the same instant floored to the millisecond, and writes the same
// text again.
#include <chrono>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/wire_date.h"

using vantrel::WireDate;
using vantrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WireDate::TimePoint date;
  try {
    date = WireDate::decode(vantrel::fuzz::textOf(data, size));
  } catch (const vantrel::DecodingError&) {
    return 0;
  }
  require(date >= WireDate::kEarliest && date <= WireDate::kLatest, "a read date lies in the format's range");
  const std::string written = WireDate::encode(date);
  require(written.size() == 24 && written.back() == 'Z' && written[19] == '.',
          "a date is written in the fractional form in UTC");
  const WireDate::TimePoint reread = WireDate::decode(written);
  require(reread == std::chrono::floor<std::chrono::milliseconds>(date),
          "a written date reads back floored to the millisecond");
  require(WireDate::encode(reread) == written, "a reread date writes the same text");
  return 0;
}
