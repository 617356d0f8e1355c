// The property every JSON record reader of the system keeps: a text either
// fails as a DecodingError, or reads as a value that writes a text which
// reads back to an equal value and writes itself again byte for byte.
// Records with dates lose what writing is documented to lose (dates are
// written to the millisecond): for them the written text must be a fixed
// point, and equality holds from there on.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/json_coding.h"

namespace vantrel::fuzz {

enum class Dates { none, toTheMillisecond };

// The value `text` reads as, after checking the round trip; none when the
// reader refused it. `dates` says whether T holds dates.
template <class T, Dates dates = Dates::none>
std::optional<T> checkRoundTrip(std::string_view text) {
  std::optional<T> value;
  try {
    value.emplace(json::decode<T>(text));
  } catch (const DecodingError&) {
    return std::nullopt;
  }
  const std::string written = json::encodeText(*value);
  const T reread = json::decode<T>(written);
  require(json::encodeText(reread) == written, "a reread record writes the same text");
  if constexpr (dates == Dates::none) {
    require(json::equal(reread, *value), "a written record reads back equal");
  } else {
    require(json::equal(json::decode<T>(json::encodeText(reread)), reread), "a rewritten record reads back equal");
  }
  return value;
}

// A table of readers, one per record type, chosen by the input's first byte
// so that one target covers every record and its corpus keeps them apart.
using RecordCheck = void (*)(std::string_view text);

template <std::size_t N>
int checkChosenRecord(const std::array<RecordCheck, N>& checks, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  checks[data[0] % N](textOf(data + 1, size - 1));
  return 0;
}

}  // namespace vantrel::fuzz
