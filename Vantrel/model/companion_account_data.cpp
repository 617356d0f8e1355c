// Companion: the account data the settings views show: the reloaded record
// and selection, the profile with its photo, and workspace artwork.
#include <utility>

#include "Vantrel/model/companion.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

QCoro::Task<> Companion::reloadAccount(std::stop_token stop) {
  requireMainThread("Companion::reloadAccount");
  if (busy_ || !settings_ || !accountMount_) co_return;
  // Copies, because both fields may change while the refresh below is awaited.
  const Settings settings = *settings_;
  const AccountMount captured = *accountMount_;
  // Evaluated afresh at each call, against the fields as they are then: if an action starts during
  // the refresh and still runs afterwards, busy_ is true and the reload ends without writing a
  // field.
  const auto givesWay = [&] { return stop.stop_requested() || busy_ || !onSession(captured.sessionID()); };
  try {
    if (!mounted_) {
      auto refreshing = runtime_.run(
          [captured, settings, catalogAPI = api(settings)](std::stop_token inner) {
            captured.refresh(settings, catalogAPI, std::move(inner));  // read back from disk below
          },
          stop);
      co_await refreshing;
    }
    if (givesWay()) co_return;
    const std::optional<AccountMount> stored = AccountMount::load(settings);
    if (!stored || stored->sessionID() != captured.sessionID()) co_return;
    // Loaded before either field is written, so a read error here leaves the old record and
    // selection together.
    FinderWorkspaceSelection selection = FinderWorkspaceSelection::load(settings, *stored);
    setAccountMount(*stored);
    setWorkspaceSelection(std::move(selection));
  } catch (...) {
    // An error that arrives after the view has gone or an action has begun must not overwrite the
    // status.
    if (!givesWay()) report(std::current_exception());
  }
}

// The task's result type is whatever load returns. The definition is visible only in this source
// file, so a caller elsewhere could not instantiate it.
template <class Load>
auto Companion::loadForSession(Uuid session, std::stop_token stop, Load load)
    -> QCoro::Task<std::invoke_result_t<Load&, const AccountMount&, const Settings&, const AccountServices&,
                                        std::stop_token>> {
  // Since this is a coroutine, the error reaches the caller at the await, not at the call.
  if (!settings_ || !onSession(session)) throw SyncError::signInRequired();
  // The worker gets copies of the record, settings and services, so it does not read the model's
  // fields, which belong to the GUI thread.
  auto loading = runtime_.run(
      [load, account = *accountMount_, settings = *settings_, services = environment_.services](
          std::stop_token inner) { return load(account, settings, services, std::move(inner)); },
      stop);
  co_return co_await loading;
}

QCoro::Task<Bytes> Companion::workspaceArtwork(Components::Schemas::CatalogEntry entry, Uuid session,
                                               std::stop_token stop) {
  // entry is captured by value because this function returns its task while the worker may still
  // need it; profilePicture does the same with its profile.
  return loadForSession(session, std::move(stop),
                        [entry](const AccountMount& account, const Settings& settings, const AccountServices& services,
                                std::stop_token inner) {
                          return account.croppedArtwork(entry, settings, services, std::move(inner));
                        });
}

QCoro::Task<AccountProfile> Companion::profile(Uuid session, std::stop_token stop) {
  return loadForSession(session, std::move(stop),
                        [](const AccountMount& account, const Settings& settings, const AccountServices& services,
                           std::stop_token inner) { return account.profile(settings, services, std::move(inner)); });
}

QCoro::Task<std::optional<Bytes>> Companion::profilePicture(AccountProfile profile, Uuid session,
                                                            std::stop_token stop) {
  return loadForSession(session, std::move(stop),
                        [profile](const AccountMount& account, const Settings& settings,
                                  const AccountServices& services, std::stop_token inner) {
                          return account.profilePicture(profile, settings, services, std::move(inner));
                        });
}

}  // namespace vantrel
