// The check of the sign-in callback URL, which any program can hand the
// application: it refuses with the one invalidResponse error, or returns a
// non-empty code from a callback of the configured address that carried the
// expected state. A code that passed comes back the same from the callback
// the sign-in service would write for it.
#include <string>

#include "Vantrel/model/sign_in_request.h"
#include "fuzz/fuzz_support.h"
#include "sync/client/url_rendering.h"
#include "sync/foundation/settings_test_support.h"
#include "sync/foundation/sync_error.h"

using vantrel::fuzz::require;

namespace {

constexpr std::string_view kState = "Zm9vYmFyLXN0YXRlLTQz";

const vantrel::Settings& settings() {
  // No file is read or written: a folder that need not exist will do.
  static const vantrel::Settings shared = vantrel::testing::stagingSettings("/nonexistent/vantrel-fuzz");
  return shared;
}

// The code of `callback`, or none when it was refused as it must be.
std::optional<std::string> codeOf(std::string_view callback) {
  try {
    return vantrel::checkedCallbackCode(callback, settings(), kState);
  } catch (const vantrel::SyncError& error) {
    require(error.kind() == vantrel::SyncError::Case::invalidResponse, "a refused callback is invalidResponse");
    require(error.description() == "WorkOS returned an invalid sign-in callback.",
            "every refusal is the one message, which never quotes the callback");
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view callback = vantrel::fuzz::textOf(data, size);
  const std::optional<std::string> code = codeOf(callback);
  if (!code) return 0;
  const std::string configured = settings().callback()->text();
  require(!code->empty(), "an accepted code is not empty");
  require(callback.substr(0, configured.size() + 1) == configured + "?", "an accepted callback is the configured one");
  const std::string written = configured + "?state=" + vantrel::http::percentEncode(kState) +
                              "&code=" + vantrel::http::percentEncode(*code);
  require(codeOf(written) == code, "a code written into a callback comes back the same");
  return 0;
}
