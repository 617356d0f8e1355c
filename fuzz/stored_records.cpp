// The readers of every record the two programs store on this machine: the
// engine's journal entries and manifests, the sign-in tokens, the account
// profile, the push installation id, and the shared files of the app-group
// container (the legacy mount, the account record, the Finder workspace
// selection), which another version or a damaged disk may have written.
//
// The input's first byte picks the record (modulo the number below, in
// order); the rest is the file's text. JSON records must keep the round trip
// of record_round_trip.h; the shared files are read from a container of the
// fuzzer's own through the loaders the programs use, which either throw the
// system's errors or give a record that, stored again, loads back equal.
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fuzz/record_round_trip.h"
#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_profile.h"
#include "sync/account/finder_workspace_selection.h"
#include "sync/account/mount.h"
#include "sync/account/shared_files.h"
#include "sync/account/tokens.h"
#include "sync/engine/manifest.h"
#include "sync/engine/mutation.h"
#include "sync/engine/pending_upload.h"
#include "sync/foundation/settings_test_support.h"
#include "sync/foundation/stored_json.h"

namespace {

using vantrel::fuzz::require;

// A private container for the process, removed at exit.
struct Container {
  vantrel::fuzz::TemporaryFolder folder;
  vantrel::Settings settings = vantrel::testing::stagingSettings(folder.path());
  vantrel::AccountMount account{
      settings, vantrel::Components::Schemas::WorkspaceCatalog{.userId = "0f0e0d0c-0b0a-4908-8706-050403020100"},
      std::nullopt};

  Container() {
    std::filesystem::create_directories(settings.directory());
    std::filesystem::create_directories(account.directory(settings));
  }
};

Container& container() {
  static Container shared;
  return shared;
}

void writeFile(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

template <class T>
void check(std::string_view text) {
  vantrel::fuzz::checkRoundTrip<T>(text);
}

void checkMount(std::string_view text) {
  const Container& shared = container();
  writeFile(shared.settings.directory() / vantrel::kMountFile, text);
  std::optional<vantrel::Mount> mount;
  try {
    mount = vantrel::Mount::load(shared.settings);
  } catch (const vantrel::Error&) {
    return;
  }
  require(mount.has_value(), "a present record file loads or throws");
  mount->save(shared.settings);
  require(vantrel::Mount::load(shared.settings) == mount, "a saved mount loads back equal");
}

void checkAccountMount(std::string_view text) {
  const Container& shared = container();
  writeFile(shared.settings.directory() / vantrel::kAccountMountFile, text);
  try {
    require(vantrel::AccountMount::load(shared.settings).has_value(), "a present record file loads or throws");
  } catch (const vantrel::Error&) {
  }
}

void checkSelection(std::string_view text) {
  const Container& shared = container();
  writeFile(shared.account.directory(shared.settings) / vantrel::FinderWorkspaceSelection::kFileName, text);
  try {
    vantrel::FinderWorkspaceSelection::load(shared.settings, shared.account);
  } catch (const vantrel::Error&) {
  }
}

constexpr std::array<vantrel::fuzz::RecordCheck, 9> kRecords{
    check<vantrel::Mutation>,        // 0
    check<vantrel::PendingUpload>,   // 1
    check<vantrel::Manifest>,        // 2
    check<vantrel::Tokens>,          // 3
    check<vantrel::AccountProfile>,  // 4
    check<vantrel::Uuid>,            // 5
    checkMount,                      // 6
    checkAccountMount,               // 7
    checkSelection,                  // 8
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vantrel::fuzz::checkChosenRecord(kRecords, data, size);
}
