/*
 * Keeps an icon in the tray whose menu is built anew from the companion's status each time it is
 * about to open. A rebuild throws away the old entries and connects new ones, and the details
 * entry holds the status text of that moment, so the alert and the clipboard get what the menu was
 * built from even if the status changes meanwhile. The menu's event filter carries out its
 * shortcuts, and a click on the icon takes the same path as the settings entry.
 */
#include "Vantrel/shell/status_menu.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QTextBoundaryFinder>

#include "Vantrel/shell/app_icons.h"
#include "Vantrel/shell/plain_tool_tip.h"
#include "Vantrel/shell/settings_window.h"

namespace vantrel {

namespace {

constexpr qsizetype kLongestTitle = 72;  // user-perceived characters shown whole
// 71 characters and the ellipsis make 72, so a cut title is no longer than the longest whole one.
constexpr qsizetype kKeptWhenCut = 71;

// Menus read "&" as a mnemonic marker.
QString menuText(QString text) { return text.replace('&', "&&"); }

}  // namespace

StatusTitle statusMenuTitle(const QString& status) {
  QString line = status;
  line.replace('\n', ' ');
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, line);
  qsizetype count = 0;
  qsizetype cut = 0;
  while (graphemes.toNextBoundary() != -1) {
    ++count;
    // position() counts UTF-16 units, not characters: for 73 times "e" with a combining accent the
    // cut is at 142, after the 71st pair.
    if (count == kKeptWhenCut) cut = graphemes.position();
  }
  if (count <= kLongestTitle) return {line, false};
  return {line.left(cut) + QChar(0x2026), true};
}

StatusMenu::StatusMenu(Companion& companion, SettingsWindow& settings, AlertPresenter& alerts, QObject* parent)
    : QObject(parent), companion_(companion), settings_(settings), alerts_(alerts) {
  item_.setIcon(trayIcon());
  item_.setToolTip("Vantrel");
  menu_.setToolTipsVisible(true);
  menu_.installEventFilter(this);
  connect(&menu_, &QMenu::aboutToShow, this, &StatusMenu::rebuild);
  connect(&item_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) openSettings();
  });
  // The tray item does not own the menu. item_ is declared after menu_, so it is destroyed first,
  // while the menu still exists.
  item_.setContextMenu(&menu_);
  item_.show();
}

void StatusMenu::rebuild() {
  requireMainThread("StatusMenu::rebuild");
  // clear() deletes the actions the menu owns, so a QAction pointer kept from an earlier opening
  // is no longer valid.
  menu_.clear();
  const QString raw = QString::fromStdString(companion_.status());
  const StatusTitle title = statusMenuTitle(raw);
  QAction* line = menu_.addAction(menuText(title.title));
  line->setEnabled(false);
  line->setToolTip(plainToolTip(raw));
  line->setObjectName("statusLine");
  if (title.shortened) {
    QAction* details = menu_.addAction(QString("Status Details") + QChar(0x2026));
    details->setObjectName("statusDetails");
    details->setData(raw);
    connect(details, &QAction::triggered, this, [this, raw] { QCoro::Task<> showing = showStatusDetails(raw); });
  }
  menu_.addSeparator();
  QAction* settings = menu_.addAction(QString("Settings") + QChar(0x2026));
  settings->setObjectName("settings");
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  settings->setShortcutVisibleInContextMenu(true);  // the tray's menu is a context menu
  connect(settings, &QAction::triggered, this, &StatusMenu::openSettings);
  menu_.addSeparator();
  QAction* quit = menu_.addAction("Quit Vantrel");
  quit->setObjectName("quit");
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutVisibleInContextMenu(true);
  connect(quit, &QAction::triggered, this, [] { quitApplication(); });
}

QCoro::Task<> StatusMenu::showStatusDetails(QString snapshot) {
  // "OK" cancels: Escape and the window's close button choose it.
  Alert alert{"Vantrel Status", snapshot.toStdString(), {"OK", "Copy Details"}, 0};
  QCoro::Task<int> presenting = alerts_.present(std::move(alert));
  // The answer is the button's index: 1 is "Copy Details", and anything else leaves the clipboard
  // alone.
  if (co_await presenting != 1) co_return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(snapshot);
}

bool StatusMenu::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &menu_ || event->type() != QEvent::KeyPress) return false;
  const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
  for (QAction* action : menu_.actions()) {
    if (action->isEnabled() && !action->shortcut().isEmpty() && action->shortcut() == pressed) {
      // The popup is closed before the action brings up a window. The action survives this, as
      // entries are deleted by the next rebuild, not by closing.
      menu_.close();
      action->trigger();
      return true;
    }
  }
  // Other keys go on to QMenu, which handles the arrows, Enter and Escape.
  return false;
}

void StatusMenu::openSettings() {
  QWidget& window = settings_.window();
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace vantrel
