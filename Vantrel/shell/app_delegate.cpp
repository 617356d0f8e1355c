/*
 * Connects launch, link and reopen events to one companion model, building the updater, its
 * settings object and the settings window on first use and keeping them. Launch must come before a
 * reopen, because it creates the status menu that opens the settings.
 */
#include "Vantrel/shell/app_delegate.h"

#include <QApplication>
#include <QWidget>

#include "Vantrel/shell/app_icons.h"

namespace vantrel {

VantrelAppDelegate::VantrelAppDelegate(CompanionEnvironment model, ShellEnvironment shell, QObject* parent)
    : QObject(parent),
      shell_(std::move(shell)),
      companion_(std::make_unique<Companion>(std::move(model))),
      router_(*companion_) {
  requireMainThread("VantrelAppDelegate");
}

VantrelAppDelegate::~VantrelAppDelegate() {
  // Views before the model they watch.
  statusMenu_.reset();
  // Goes after the menu, which was handed this window at launch.
  settingsWindow_.reset();
}

Updater* VantrelAppDelegate::updater() {
  if (!updater_) {
    const bundle::Bundle bundle = shell_.mainBundle();
    std::unique_ptr<Updater> made;
    if (bundle.object(kUpdateFeedKey) != nullptr && shell_.makeUpdater) made = shell_.makeUpdater(*this);
    // A null result is stored too, so a missing feed key or factory is settled once and callers
    // get null.
    updater_ = std::move(made);
  }
  return updater_->get();
}

SettingsUpdates& VantrelAppDelegate::updates() {
  if (!updates_) updates_ = std::make_unique<SettingsUpdates>(updater());
  return *updates_;
}

SettingsWindow& VantrelAppDelegate::settingsWindow() {
  if (!settingsWindow_) {
    settingsWindow_ = std::make_unique<SettingsWindow>(*companion_, updates(), shell_.workspaceTab,
                                                       SettingsWindow::Exits{shell_.trayAvailable, {}});
  }
  return *settingsWindow_;
}

void VantrelAppDelegate::applicationDidFinishLaunching() {
  requireMainThread("VantrelAppDelegate::applicationDidFinishLaunching");
  if (shell_.startCrashReporting) shell_.startCrashReporting();
  QApplication::setWindowIcon(applicationIcon());
  statusMenu_ = std::make_unique<StatusMenu>(*companion_, settingsWindow(), *shell_.workspaceTab.alerts);
  if (Updater* controller = updater()) controller->start();
  // The task isn't awaited here: QCoro runs it at once, and it carries on after this handle is
  // destroyed.
  QCoro::Task<> starting = companion_->start();
  // Without a tray the settings open at launch; an unset callback counts as having one.
  if (shell_.trayAvailable && !shell_.trayAvailable()) reopen();
}

void VantrelAppDelegate::open(const std::vector<std::string>& urls) {
  requireMainThread("VantrelAppDelegate::open");
  router_.open(urls);
}

void VantrelAppDelegate::reopen() {
  if (statusMenu_) statusMenu_->openSettings();
}

}  // namespace vantrel
