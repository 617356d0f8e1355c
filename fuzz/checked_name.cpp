// checkedName over any proposed file name: either the one refusal (CocoaError
// 642) or an NFC name that is safe as one path component and checks to itself.
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/base/error.h"
#include "sync/foundation/identifiers.h"
#include "sync/foundation/text.h"

using vantrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view proposed = vantrel::fuzz::textOf(data, size);
  std::string name;
  try {
    name = vantrel::checkedName(proposed);
  } catch (const vantrel::CocoaError& error) {
    require(error.code() == 642, "a refusal is CocoaError 642");
    require(error.userInfo().empty(), "a refusal carries no user info");
    return 0;
  }
  require(vantrel::text::isValidUtf8(name), "an accepted name is UTF-8");
  require(vantrel::text::nfc(name) == name, "an accepted name is in NFC");
  require(!name.empty() && name.size() <= 255, "an accepted name has 1 to 255 bytes");
  require(name != "." && name != "..", "an accepted name is neither . nor ..");
  require(name.find('/') == std::string::npos, "an accepted name holds no /");
  require(name.find('\0') == std::string::npos, "an accepted name holds no NUL");
  require(vantrel::text::nfc(proposed) == name, "the accepted name is the proposal's NFC form");
  require(vantrel::checkedName(name) == name, "an accepted name checks to itself");
  return 0;
}
