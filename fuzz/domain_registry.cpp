// The host's domain registry file as the daemon reads it at start.
//
// Opening the registry over any text gives its domains, or CocoaError
// coderReadCorrupt (the file is then left as it was), never anything else.
// Registered domains have non-empty identifiers; a registry written out again
// reads back as the same domains, in the same order.
#include <fstream>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vantrel::fuzz::textOf(data, size));
  {
    std::ofstream stream(registryFile(), std::ios::binary | std::ios::trunc);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    require(stream.good(), "the registry file can be written");
  }
  std::vector<vantrel::fp::Domain> domains;
  try {
    vantrel::host::DomainRegistry registry(registryFile());
    domains = registry.domains();
    for (const vantrel::fp::Domain& domain : domains) {
      require(!domain.identifier.empty(), "a registered domain has an identifier");
      require(registry.find(domain.identifier).has_value(), "a registered domain is found by its identifier");
    }
    if (domains.empty()) return 0;
    // Replacing a domain by itself writes the file out again.
    require(!registry.add(registry.find(domains.front().identifier).value()), "a registered domain is replaced");
  } catch (const vantrel::CocoaError& error) {
    require(error.code() == vantrel::CocoaError::coderReadCorrupt, "a damaged registry is coderReadCorrupt");
    require(vantrel::readFileIfExists(registryFile()) == text, "a damaged registry is left as it was");
    return 0;
  }
  require(vantrel::host::DomainRegistry(registryFile()).domains() == domains,
          "a registry written out reads back the same");
  return 0;
}
