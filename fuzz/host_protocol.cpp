// The daemon's socket protocol as its clients read it: whatever bytes the
// socket's other end sends as the answer to a request. A server of the
// fuzzer's own answers each request with the input and closes.
//
// A call returns a result or throws an error of the system's error model
// (vantrel::Error: the daemon's error thrown again, or ProtocolError), never
// anything else; progress reaches the handler as two integers. A result that
// reads as a domain writes back the same JSON.
#include "fuzz/answering_server.h"
#include "fuzz/fuzz_support.h"
#include "host/client/domain_json.h"
#include "host/client/host_client.h"
#include "host/client/protocol.h"
#include "platform/base/error.h"

using vantrel::fuzz::require;

namespace {

void checkDomain(const nlohmann::json& result) {
  try {
    const vantrel::fp::Domain domain = vantrel::host::domainFromJson(result);
    require(vantrel::host::domainToJson(domain) == result, "a domain read from JSON writes the same JSON");
  } catch (const vantrel::CocoaError& error) {
    require(error.code() == vantrel::CocoaError::coderReadCorrupt, "a damaged domain is coderReadCorrupt");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::answeringServer().setAnswer(vantrel::fuzz::textOf(data, size));
  const vantrel::host::HostClient client(vantrel::fuzz::answeringServer().socket());
  nlohmann::json result;
  try {
    result = client.call("domains", nlohmann::json::object(), [](std::int64_t, std::int64_t) {}, {});
  } catch (const vantrel::Error&) {
    return 0;
  }
  checkDomain(result);
  if (result.is_array()) {
    for (const nlohmann::json& element : result) checkDomain(element);
  }
  return 0;
}
