// How names from the service become file names in the host's view. The
// input is a few sibling names (cut by libFuzzer's data provider) that the
// extension reports as files of the root container, some of them repeated.
//
// Every local name is one safe path component (never empty, ".", "..", no
// "/" or NUL, at most kMaxComponentBytes), siblings' local names differ, and
// the round trip is exact: each local name resolves to its own item, and the
// item's path is that local name. The pure functions keep the same rules for
// every name and alternative number.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/replica/local_name.h"
#include "host/replica/replica.h"

namespace host = vantrel::host;
using vantrel::fp::ItemIdentifier;
using vantrel::fuzz::require;

namespace {

constexpr std::size_t kMaxSiblings = 8;

void requireSafe(const std::string& component) {
  require(!component.empty(), "a local name is not empty");
  require(component != "." && component != "..", "a local name is neither . nor ..");
  require(component.find('/') == std::string::npos, "a local name holds no /");
  require(component.find('\0') == std::string::npos, "a local name holds no NUL");
  require(component.size() <= host::kMaxComponentBytes, "a local name fits a file system's component");
}

// A replica in a private folder, removed at exit.
struct Folder {
  vantrel::fuzz::TemporaryFolder folder;
  host::Replica replica{folder.path() / "replica"};
};

host::Replica& replica() {
  static Folder shared;
  return shared.replica;
}

host::ItemProperties file(std::size_t index, std::string name) {
  host::ItemProperties properties;
  properties.identifier = ItemIdentifier("item-" + std::to_string(index));
  properties.parent = ItemIdentifier::rootContainer();
  properties.filename = std::move(name);
  properties.size = 0;
  properties.version = host::StoredVersion{{}, {std::uint8_t{'1'}}};
  return properties;
}

void checkSiblings(const std::vector<host::ItemProperties>& files) {
  std::vector<ItemIdentifier> identifiers;
  for (const auto& properties : files) identifiers.push_back(properties.identifier);
  replica().applyReport(ItemIdentifier::workingSet(), {}, files, std::nullopt);
  std::set<std::string> seen;
  for (const ItemIdentifier& identifier : identifiers) {
    const auto path = replica().visiblePath(identifier);
    require(path && path->size() == 1, "a file of the root has a path of one component");
    requireSafe(path->front());
    require(seen.insert(path->front()).second, "siblings' local names differ");
    require(replica().resolve(*path) == identifier, "a local name resolves to its own item");
  }
  replica().applyReport(ItemIdentifier::workingSet(), identifiers, {}, std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<host::ItemProperties> files;
  while (files.size() < kMaxSiblings && input.remaining_bytes() > 0) {
    std::string name = input.ConsumeRandomLengthString(600);
    const std::string component = host::checkedComponent(name);
    requireSafe(component);
    requireSafe(host::numberedComponent(component, input.ConsumeIntegralInRange<std::size_t>(2, 100000)));
    // The same name twice now and then, so that alternatives are needed.
    if (input.ConsumeBool()) files.push_back(file(files.size(), name));
    files.push_back(file(files.size(), std::move(name)));
  }
  checkSiblings(files);
  return 0;
}
