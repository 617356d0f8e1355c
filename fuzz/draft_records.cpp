// The records the view keeps beside its drafts, as a start or a settling
// reads them back.
//
// Any text reads as a record or fails as POSIXError EINVAL; nothing else is
// thrown. A record read writes a text that reads back as the same record and
// is itself written byte for byte again.
#include <cerrno>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/fuse/draft_record.h"
#include "platform/base/error.h"

using vantrel::fuzz::require;
using vantrel::host::DraftRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<DraftRecord> record;
  try {
    record = vantrel::host::readDraftRecord(vantrel::fuzz::textOf(data, size));
  } catch (const vantrel::POSIXError& error) {
    require(error.errnoValue() == EINVAL, "a text that is no record is EINVAL");
    return 0;
  }
  const std::string written = vantrel::host::draftRecordText(*record);
  DraftRecord reread;
  try {
    reread = vantrel::host::readDraftRecord(written);
  } catch (const vantrel::POSIXError&) {
    require(false, "a written record reads back");
  }
  require(reread == *record, "a written record reads back the same");
  require(vantrel::host::draftRecordText(reread) == written, "a reread record writes the same text");
  return 0;
}
