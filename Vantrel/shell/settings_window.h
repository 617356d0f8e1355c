// SettingsWindow: the owner of the one settings window, titled "Vantrel
// Settings" whatever tab shows, with the tabs "General" and "Workspaces" and
// below them "Quit Vantrel" (Ctrl+Q), since without a tray the window is the
// only way to the application; 460 x 360 at least, 540 x 420 at first,
// centred. Built on first use of window() and never rebuilt. Closing it (its
// close button, Ctrl+W, Escape) hides it while a tray shows the application;
// without a tray, closing quits. GUI thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "Vantrel/model/companion.h"
#include "Vantrel/shell/settings_updates.h"
#include "Vantrel/shell/workspace_settings.h"

namespace vantrel {

// Ends the application, queued, whatever windows are open. Not
// QCoreApplication::quit(), which first asks every window to close and gives
// up at the first that refuses: the sign-in window refuses (closing it
// cancels the sign-in) and the settings window hides instead, so a user
// would have to quit once for each. GUI thread only.
void quitApplication();

class SettingsWindow {
 public:
  // How the window leaves the application.
  struct Exits {
    // Whether a tray shows the application now; null: it always does.
    std::function<bool()> trayAvailable;
    // Ends the application; null: quitApplication().
    std::function<void()> quit;
  };

  // `companion` and `updates` must outlive this object. Builds nothing yet.
  SettingsWindow(Companion& companion, SettingsUpdates& updates, WorkspaceTabServices services, Exits exits = {});
  ~SettingsWindow();

  // The window, built on the first call; the same object on every call.
  QWidget& window();
  // Whether window() has been called.
  bool built() const noexcept { return window_ != nullptr; }

 private:
  Companion& companion_;
  SettingsUpdates& updates_;
  WorkspaceTabServices services_;
  Exits exits_;
  std::unique_ptr<QWidget> window_;  // null until first use
};

}  // namespace vantrel
