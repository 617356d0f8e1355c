#include "Vantrel/shell/settings_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Vantrel/shell/general_settings.h"
#include "Vantrel/shell/workspace_settings.h"

namespace vantrel {

namespace {

// Closing hides the window; its state and tabs live on.
class SettingsWindowWidget final : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    hide();
  }
};

QIcon themed(const char* name, QStyle::StandardPixmap fallback, const QWidget& widget) {
  return QIcon::fromTheme(name, widget.style()->standardIcon(fallback));
}

}  // namespace

SettingsWindow::SettingsWindow(Companion& companion, SettingsUpdates& updates, WorkspaceTabServices services)
    : companion_(companion), updates_(updates), services_(std::move(services)) {}

SettingsWindow::~SettingsWindow() = default;

QWidget& SettingsWindow::window() {
  if (window_) return *window_;
  auto window = std::make_unique<SettingsWindowWidget>();
  window->setObjectName("settingsWindow");
  window->setWindowTitle("Vantrel Settings");
  auto* tabs = new QTabWidget(window.get());
  tabs->setObjectName("settingsTabs");
  tabs->setDocumentMode(true);
  const int general = tabs->addTab(new GeneralSettings(companion_, updates_), themed("preferences-system",
                                                                                      QStyle::SP_FileDialogDetailedView,
                                                                                      *window),
                                   "General");
  tabs->setTabToolTip(general, "General");
  tabs->addTab(new WorkspaceSettings(companion_, services_), themed("folder", QStyle::SP_DirIcon, *window), "Workspaces");
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tabs);
  window->setMinimumSize(460, 360);
  window->resize(540, 420);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    window->move(screen->availableGeometry().center() - window->rect().center());
  }
  window_ = std::move(window);
  return *window_;
}

}  // namespace vantrel
