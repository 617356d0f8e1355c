// The host's domain registry file as the daemon reads it at start.
//
// Opening the registry over any text gives its domains, or, for a damaged
// file, no domains with the file kept aside beside it as it was; never a
// crash or an exception.
// Registered domains have non-empty identifiers; a registry written out again
// reads back as the same domains, in the same order.
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/domain_registry.h"
#include "platform/base/atomic_file.h"
#include "platform/base/error.h"

using vantrel::fuzz::require;

namespace {

const std::filesystem::path& registryFile() {
  static const vantrel::fuzz::TemporaryFolder folder;
  static const std::filesystem::path file = folder.path() / "fileprovider-domains.json";
  return file;
}

// The text of the damaged registry set aside beside the file, if one was;
// clears it away so that every input starts alone.
std::optional<std::string> takeSetAside() {
  std::optional<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(registryFile().parent_path())) {
    if (entry.path() == registryFile()) continue;
    require(!kept.has_value(), "a damaged registry is set aside once");
    kept = vantrel::readFileIfExists(entry.path());
    std::filesystem::remove(entry.path());
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vantrel::fuzz::textOf(data, size));
  {
    std::ofstream stream(registryFile(), std::ios::binary | std::ios::trunc);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    require(stream.good(), "the registry file can be written");
  }
  std::vector<vantrel::fp::Domain> domains;
  {
    vantrel::host::DomainRegistry registry(registryFile());
    domains = registry.domains();
    if (const std::optional<std::string> kept = takeSetAside()) {
      require(*kept == text, "a damaged registry is kept aside as it was");
      require(domains.empty() && !std::filesystem::exists(registryFile()), "a damaged registry starts empty");
      return 0;
    }
    for (const vantrel::fp::Domain& domain : domains) {
      require(!domain.identifier.empty(), "a registered domain has an identifier");
      require(registry.find(domain.identifier).has_value(), "a registered domain is found by its identifier");
    }
    if (domains.empty()) return 0;
    // Replacing a domain by itself writes the file out again.
    require(!registry.add(registry.find(domains.front().identifier).value()), "a registered domain is replaced");
  }
  require(vantrel::host::DomainRegistry(registryFile()).domains() == domains,
          "a registry written out reads back the same");
  return 0;
}
