// The host names under which the fake service answers.
#pragma once

#include <optional>
#include <string_view>

namespace vantrel::fake {

// Every request names its host (the "Host" field); routes, faults and the
// bearer check are chosen by it, so a test can tell what reached storage.
enum class FakeHost { api, signIn, storage };

// "api.vantrel.test", "signin.vantrel.test" or "storage.vantrel.test".
std::string_view hostName(FakeHost host) noexcept;

// The host a "Host" field value names, port ignored: one of the three names,
// `api` for "127.0.0.1" (a test that talks to the port directly), or
// `signIn` for "localhost" (a browser on this machine, which resolves no
// test names, opens the sign-in page there); nothing for any other name.
std::optional<FakeHost> hostFromField(std::string_view field) noexcept;

}  // namespace vantrel::fake
