#include "sync/account/account_mount_refresh.h"

#include <optional>
#include <string>

#include "sync/account/atomic_file.h"
#include "sync/account/shared_files.h"
#include "sync/foundation/process_lock.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using Components::Schemas::WorkspaceCatalog;

std::filesystem::path recordFile(const Settings& settings) { return settings.directory() / kAccountMountFile; }

// Replaces the stored record's catalog and nothing else: the record as it is
// stored (key order, sessionID text) with the "catalog" member rewritten. The
// caller holds "catalog.lock" and has just loaded the record, so it exists
// and decodes.
AccountMount storeCatalog(const Settings& settings, const WorkspaceCatalog& catalog) {
  const std::optional<std::string> text = readFileIfExists(recordFile(settings));
  if (!text) throw SyncError::signInRequired();
  json::OrderedJson record = json::OrderedJson::parse(*text);
  record["catalog"] = json::encode(catalog);
  replaceFileAtomically(recordFile(settings), json::dumpCompact(record));
  std::optional<AccountMount> stored = AccountMount::load(settings);
  if (!stored) throw SyncError::signInRequired();
  return *std::move(stored);
}

}  // namespace

AccountMount refreshCatalog(const AccountMount& account, const Settings& settings, const SyncAPI& api,
                            std::stop_token stop) {
  const ProcessLock refreshLock(settings.directory() / kCatalogRefreshLockFile);
  return refreshLock.withLock(
      [&] {
        account.reloadSession(settings);
        const WorkspaceCatalog fetched = api.workspaceCatalog(stop);
        if (fetched.userId != account.catalog().userId) throw SyncError::signInRequired();
        return catalogLock(settings).withLock(
            [&] {
              const AccountMount stored = account.reloadSession(settings);
              if (stored.catalog() == fetched) return stored;
              return storeCatalog(settings, fetched);
            },
            stop);
      },
      stop);
}

void retireAccount(const AccountMount& account, const Settings& settings, std::stop_token stop) {
  catalogLock(settings).withLock(
      [&] {
        account.reloadSession(settings);
        removeFile(recordFile(settings));
      },
      stop);
}

}  // namespace vantrel
