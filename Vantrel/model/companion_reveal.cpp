// Companion: when a "Show in Finder" link may run.
#include <utility>

#include "Vantrel/model/companion.h"
#include "Vantrel/model/finder_reveal.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

void Companion::processPendingReveal() {
  requireMainThread("Companion::processPendingReveal");
  if (!readyForReveal_ || busy_ || !pendingReveal_) return;
  Url link = *pendingReveal_;
  setPendingReveal(std::nullopt);
  setRevealToConnect(std::nullopt);
  setBusy(true);
  runtime_.spawn([this, link = std::move(link)] { return reveal(link); });
}

QCoro::Task<> Companion::reveal(Url link) {
  // The link is checked here; resolving it at the service and selecting the
  // item in the file manager build on this frame.
  try {
    if (!settings_) throw SyncError::configuration("Show in Finder requires a configured Vantrel staging app.");
    if (!FinderRevealLink::parse(link)) throw FinderReveal::Failure(FinderReveal::Failure::Case::invalidLink);
  } catch (...) {
    report(std::current_exception());
  }
  setBusy(false);
  processPendingReveal();
  co_return;
}

}  // namespace vantrel
