// The records of a domain's trash as the view keeps them: items trashed
// elsewhere, with whatever names the service gives (the input, split at "/"
// into up to four names), get ".trashinfo" records, and the file manager's
// record names (the same texts) are placed in the records' folder.
//
// Writing the missing records never fails over a name. Every item in the
// trash has a record whose Path reads back as its local name, under a record
// name that fits one path component (shortened for long names). A record name the view accepts lies directly in the
// records' folder; any other is POSIXError ENOENT.
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/fuse/trash_info.h"
#include "host/replica/local_name.h"
#include "host/test_host.h"
#include "platform/base/atomic_file.h"
#include "platform/base/error.h"
#include "platform/base/url.h"
#include "platform/log/sink.h"

using vantrel::fuzz::require;
using vantrel::fp::ItemIdentifier;

namespace {

constexpr char kDomain[] = "fuzz-domain";
constexpr std::size_t kMostNames = 4;

class Discard final : public vantrel::log::Sink {
 public:
  void write(const vantrel::log::Entry&) noexcept override {}
};

// An empty service whose anchors have all expired, so that every sync
// enumerates the trash afresh (a service that keeps a journal of every
// input's changes would slow the run down).
void startOver(vantrel::host::TestHost& host) {
  host.service().reset();
  host.service().expireAnchorsBefore(std::numeric_limits<std::int64_t>::max());
}

vantrel::host::TestHost& test() {
  static vantrel::host::TestHost& shared = [&]() -> vantrel::host::TestHost& {
    vantrel::log::installSink(std::make_shared<Discard>());
    static vantrel::host::TestHost host;
    startOver(host);
    host.addDomain(kDomain, "Fuzz");
    return host;
  }();
  return shared;
}

std::vector<std::string> namesIn(std::string_view text) {
  std::vector<std::string> names;
  while (names.size() < kMostNames) {
    const std::size_t slash = text.find('/');
    names.emplace_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return names;
}

void checkRecord(const std::filesystem::path& folder, const std::string& localName) {
  const std::string recordName = vantrel::host::trashInfoName(localName);
  require(recordName.size() <= vantrel::host::kMaxComponentBytes, "a record's name fits a component");
  const std::optional<std::string> text = vantrel::readFileIfExists(folder / recordName);
  require(text.has_value(), "every trashed item has a record");
  constexpr std::string_view head = "[Trash Info]\nPath=", date = "\nDeletionDate=", pattern = "dddd-dd-ddTdd:dd:dd\n";
  const std::size_t end = text->find('\n', head.size());
  require(text->starts_with(head) && end != std::string::npos && text->compare(end, date.size(), date) == 0 &&
              text->size() == end + date.size() + pattern.size(),
          "a record is a freedesktop trash record");
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char seen = (*text)[end + date.size() + i];
    require(pattern[i] == 'd' ? seen >= '0' && seen <= '9' : seen == pattern[i], "a record's date is local time");
  }
  const std::string path = text->substr(head.size(), end - head.size());
  require(vantrel::percentDecode(path) == localName, "a record's Path reads back as the item's name");
}

void checkRecordName(vantrel::host::DomainHost& domain, const std::filesystem::path& folder, const std::string& name) {
  try {
    const std::filesystem::path file = vantrel::host::trashInfoFile(domain, name);
    require(file.parent_path() == folder && file.filename() == name, "a record lies directly in the records' folder");
  } catch (const vantrel::POSIXError& error) {
    require(error.errnoValue() == ENOENT, "a record name that is no component is ENOENT");
    require(name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos,
            "only what is no component is refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::host::TestHost& host = test();
  vantrel::host::DomainHost& domain = host.domain(kDomain);
  const std::string trash = ItemIdentifier::trashContainer().rawValue();
  const std::vector<std::string> names = namesIn(vantrel::fuzz::textOf(data, size));
  for (std::size_t i = 0; i < names.size(); ++i) host.service().put("t" + std::to_string(i), {trash, names[i], false, "x", 1});
  host.syncAll(ItemIdentifier::trashContainer(), kDomain);

  vantrel::host::writeMissingTrashInfo(domain);
  const std::filesystem::path folder = vantrel::host::trashInfoFolder(domain);
  for (const vantrel::host::ReplicaItem& item : domain.list(ItemIdentifier::trashContainer(), {})) {
    checkRecord(folder, item.localName);
  }
  for (const std::string& name : names) checkRecordName(domain, folder, name);

  // The next input meets an empty trash.
  startOver(host);
  host.syncAll(ItemIdentifier::trashContainer(), kDomain);
  require(domain.list(ItemIdentifier::trashContainer(), {}).empty(), "the trash is empty again");
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path(), ignored);
  return 0;
}
