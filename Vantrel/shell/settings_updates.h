// SettingsUpdates: what the General tab shows of software updates: whether an
// update was announced (written by the application delegate) and whether a
// check may start now (a copy of the controller's flag, kept current).
// Observable: each field signals only when its value changes. GUI thread.
#pragma once

#include <QObject>

#include "Vantrel/shell/updater.h"

namespace vantrel {

class SettingsUpdates : public QObject {
  Q_OBJECT

 public:
  // `controller` (not owned, may be null: no updates section) must outlive
  // this object. With a controller, canCheck follows its flag from now on:
  // once at once and on every change, each time reading the live value on
  // the GUI thread.
  explicit SettingsUpdates(Updater* controller, QObject* parent = nullptr);

  Updater* controller() const noexcept { return controller_; }
  bool updateAvailable() const noexcept { return updateAvailable_; }
  bool canCheck() const noexcept { return canCheck_; }

  void setUpdateAvailable(bool available);

 signals:
  void updateAvailableChanged();
  void canCheckChanged();

 private:
  void copyCanCheck();

  Updater* controller_;
  bool updateAvailable_ = false;
  bool canCheck_ = false;
};

}  // namespace vantrel
