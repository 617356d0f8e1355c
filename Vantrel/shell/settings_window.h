// SettingsWindow: the owner of the one settings window, titled "Vantrel
// Settings" whatever tab shows, with the tabs "General" and "Workspaces";
// 460 x 360 at least, 540 x 420 at first, centred. Built on first use of
// window() and never rebuilt: closing it only hides it. GUI thread only.
#pragma once

#include <QWidget>

#include <memory>

#include "Vantrel/model/companion.h"
#include "Vantrel/shell/settings_updates.h"
#include "Vantrel/shell/workspace_settings.h"

namespace vantrel {

class SettingsWindow {
 public:
  // `companion` and `updates` must outlive this object. Builds nothing yet.
  SettingsWindow(Companion& companion, SettingsUpdates& updates, WorkspaceTabServices services);
  ~SettingsWindow();

  // The window, built on the first call; the same object on every call.
  QWidget& window();
  // Whether window() has been called.
  bool built() const noexcept { return window_ != nullptr; }

 private:
  Companion& companion_;
  SettingsUpdates& updates_;
  WorkspaceTabServices services_;
  std::unique_ptr<QWidget> window_;  // null until first use
};

}  // namespace vantrel
