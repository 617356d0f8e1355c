// Updater: the seam of an update framework: a controller made without
// starting, started at launch, with an observable "a check may start now"
// flag and a check the user starts. UpdaterDriverDelegate receives the three
// user-driver callbacks the application answers.
//
// A Linux build carries no update-feed key, so the program makes no
// controller: Debian installs updates through its packages, and nothing
// downloaded is ever run. The interface stays for builds that inject one
// (the tests do).
#pragma once

#include <QObject>

namespace vantrel {

class Updater : public QObject {
  Q_OBJECT

 public:
  ~Updater() override = default;
  // Begins scheduled checks. Called once, at launch, on the GUI thread.
  virtual void start() = 0;
  // Whether a check may start now; read on the GUI thread.
  virtual bool canCheckForUpdates() const = 0;
  // A check the user started; runs the framework's own windows.
  virtual void checkForUpdates() = 0;

 signals:
  // The flag may have changed; may be emitted from any thread. Readers take
  // the live value, not a carried one.
  void canCheckForUpdatesChanged();

 protected:
  Updater() = default;
};

// The callbacks of the framework's user driver.
class UpdaterDriverDelegate {
 public:
  virtual ~UpdaterDriverDelegate() = default;
  virtual bool supportsGentleScheduledUpdateReminders() = 0;
  // About to show an update; `userInitiated`: the user asked for the check.
  virtual void willHandleShowingUpdate(bool userInitiated) = 0;
  virtual void willFinishUpdateSession() = 0;

 protected:
  UpdaterDriverDelegate() = default;
};

}  // namespace vantrel
