#include "Vantrel/shell/settings_updates.h"

#include <QMetaObject>
#include <QPointer>

namespace vantrel {

SettingsUpdates::SettingsUpdates(Updater* controller, QObject* parent) : QObject(parent), controller_(controller) {
  if (!controller_) return;
  // The flag may change on another thread: hop to this object's thread and
  // read the live value there.
  connect(controller_, &Updater::canCheckForUpdatesChanged, this, &SettingsUpdates::copyCanCheck,
          Qt::QueuedConnection);
  QMetaObject::invokeMethod(this, &SettingsUpdates::copyCanCheck, Qt::QueuedConnection);
}

void SettingsUpdates::setUpdateAvailable(bool available) {
  if (updateAvailable_ == available) return;
  updateAvailable_ = available;
  emit updateAvailableChanged();
}

void SettingsUpdates::copyCanCheck() {
  const bool can = controller_ != nullptr && controller_->canCheckForUpdates();
  if (canCheck_ == can) return;
  canCheck_ = can;
  emit canCheckChanged();
}

}  // namespace vantrel
