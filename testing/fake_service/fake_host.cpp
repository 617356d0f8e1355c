/*
 * Translates between host values and the names requests carry. hostFromField compares against
 * hostName's own spellings, so a name is written in one place, and tries the two loopback names
 * last.
 */
#include "testing/fake_service/fake_host.h"

namespace vantrel::fake {

std::string_view hostName(FakeHost host) noexcept {
  switch (host) {
    case FakeHost::api:
      return "api.vantrel.test";
    case FakeHost::signIn:
      return "signin.vantrel.test";
    case FakeHost::storage:
      return "storage.vantrel.test";
  }
  return "";
}

std::optional<FakeHost> hostFromField(std::string_view field) noexcept {
  // Drop the port; names are compared as the client wrote them (lower case).
  const std::string_view name =
      field.substr(0, field.rfind(':') == std::string_view::npos ? field.size() : field.rfind(':'));
  // "storage.vantrel.test:8080" arrives here as "storage.vantrel.test"; a field without a colon is
  // taken whole.
  for (FakeHost host : {FakeHost::api, FakeHost::signIn, FakeHost::storage}) {
    if (name == hostName(host)) return host;
  }
  if (name == "127.0.0.1") return FakeHost::api;
  if (name == "localhost") return FakeHost::signIn;
  return std::nullopt;
}

}  // namespace vantrel::fake
