// VantrelAppDelegate: owns the application's model and, made on first use
// and kept for the run, the update controller (only when the bundle carries
// the update-feed key, whatever its value), the update state, the settings
// window and the status menu.
//
// At launch, in this order: crash reporting starts (once per process, its
// result unused); the status menu is made (which makes the updater, the
// update state and the settings window's owner, but not the window); the
// updater starts when there is one; then the model starts, detached. Without
// a tray host the settings window is shown, so the user has a way in, and
// closing it quits. A later start of the program (reopen) shows the window
// too, tray or not, as a launcher click does. The application icon is every
// window's icon.
//
// URLs the program is asked to open go through the URL router: sign-in
// callbacks to the running sign-in, "Show in Finder" links (scheme compared
// without case) to the model's pending link. GUI thread only.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vantrel/model/companion.h"
#include "Vantrel/model/url_router.h"
#include "Vantrel/shell/settings_updates.h"
#include "Vantrel/shell/settings_window.h"
#include "Vantrel/shell/status_menu.h"
#include "Vantrel/shell/updater.h"
#include "platform/bundle/bundle.h"

namespace vantrel {

// What the shell needs besides the model's environment.
struct ShellEnvironment {
  // The program's own bundle (its information keys).
  std::function<bundle::Bundle()> mainBundle;
  // The once-per-process crash-report start.
  std::function<bool()> startCrashReporting;
  // Makes the update controller, not started, for `delegate`; called only
  // when the bundle carries the update-feed key. Null: this build has none.
  std::function<std::unique_ptr<Updater>(UpdaterDriverDelegate& delegate)> makeUpdater;
  // Whether the desktop shows tray icons.
  std::function<bool()> trayAvailable;
  WorkspaceTabServices workspaceTab;
};

// The information key whose presence makes an update controller.
inline constexpr const char* kUpdateFeedKey = "VantrelUpdateFeedURL";

class VantrelAppDelegate : public QObject, public UpdaterDriverDelegate {
  Q_OBJECT

 public:
  VantrelAppDelegate(CompanionEnvironment model, ShellEnvironment shell, QObject* parent = nullptr);
  ~VantrelAppDelegate() override;

  Companion& companion() noexcept { return *companion_; }
  // The controller; null when the bundle has no update-feed key. Decided on
  // the first call and kept, including null.
  Updater* updater();
  SettingsUpdates& updates();
  SettingsWindow& settingsWindow();
  StatusMenu* statusMenu() noexcept { return statusMenu_.get(); }

  void applicationDidFinishLaunching();
  // Each URL in order, as the desktop handed them over.
  void open(const std::vector<std::string>& urls);
  // A second start of the program without URLs: shows the settings window
  // and brings it to the front, with a tray icon as without one.
  void reopen();

  // UpdaterDriverDelegate
  bool supportsGentleScheduledUpdateReminders() override { return true; }
  void willHandleShowingUpdate(bool userInitiated) override { updates().setUpdateAvailable(!userInitiated); }
  void willFinishUpdateSession() override { updates().setUpdateAvailable(false); }

 private:
  ShellEnvironment shell_;
  std::unique_ptr<Companion> companion_;
  UrlRouter router_;
  std::optional<std::unique_ptr<Updater>> updater_;  // empty: not decided yet
  std::unique_ptr<SettingsUpdates> updates_;
  std::unique_ptr<SettingsWindow> settingsWindow_;
  std::unique_ptr<StatusMenu> statusMenu_;
};

}  // namespace vantrel
