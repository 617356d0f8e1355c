// StatusMenu: the application's item in the desktop's tray: the tray icon
// (see trayIcon) with the tooltip "Vantrel", and a menu rebuilt each time it
// opens from the model's status: the status line (disabled, shortened to 72
// user-perceived characters with its whole text as tooltip), "Status
// Details…" when it was shortened, "Settings…" (Ctrl+,) and "Quit Vantrel"
// (Ctrl+Q). The shortcuts the menu shows work while it is open; a click on
// the icon itself (StatusNotifierItem's Activate) opens the settings window.
// GUI thread only.
#pragma once

#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <qcoro/qcorotask.h>

#include "Vantrel/model/alert_presenter.h"
#include "Vantrel/model/companion.h"

namespace vantrel {

class SettingsWindow;

// The status line of the menu for `status`: line feeds become spaces; from
// 73 user-perceived characters (grapheme clusters) on, the first 71 and "…".
struct StatusTitle {
  QString title;
  bool shortened = false;
};
StatusTitle statusMenuTitle(const QString& status);

class StatusMenu : public QObject {
  Q_OBJECT

 public:
  // Installs the tray item (shown at once). `companion`, `settings` and
  // `alerts` must outlive this object.
  StatusMenu(Companion& companion, SettingsWindow& settings, AlertPresenter& alerts, QObject* parent = nullptr);

  QSystemTrayIcon& item() noexcept { return item_; }
  QMenu& menu() noexcept { return menu_; }

  // Rebuilds the menu from the status of now (the menu does so on opening).
  void rebuild();
  // "Status Details…": the alert "Vantrel Status" with `snapshot` (the
  // status when the menu was opened) and "OK" or "Copy Details", which puts
  // exactly that text on the clipboard.
  QCoro::Task<> showStatusDetails(QString snapshot);
  // "Settings…": the one settings window, shown, raised and activated.
  void openSettings();

 protected:
  // The open menu's key presses: a shortcut it shows triggers its item
  // (Qt matches shortcuts of a menu without a parent window to nothing).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Companion& companion_;
  SettingsWindow& settings_;
  AlertPresenter& alerts_;
  QMenu menu_;
  QSystemTrayIcon item_;
};

}  // namespace vantrel
