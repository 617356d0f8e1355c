/*
 * Builds the settings window on first request and decides what closing it means. window()
 * assembles the tab pages over the quit bar inside a SettingsWindowWidget, which carries its own
 * copy of the exits. The close button, Ctrl+W and Escape meet in closeEvent(), while the quit
 * button and Ctrl+Q go straight to quit(), which closeEvent() also calls when no tray is there.
 * quit() runs the caller's exit function if one was given, otherwise quitApplication().
 */
#include "Vantrel/shell/settings_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

#include "Vantrel/shell/accessible_window.h"
#include "Vantrel/shell/app_icons.h"
#include "Vantrel/shell/enter_key.h"
#include "Vantrel/shell/general_settings.h"
#include "Vantrel/shell/workspace_settings.h"

namespace vantrel {

namespace {

// Closing hides the window, whose state and tabs live on, as long as a tray
// leads back to it; with none, the window was the application's last way
// in, and closing it quits.
class SettingsWindowWidget final : public QWidget {
 public:
  explicit SettingsWindowWidget(SettingsWindow::Exits exits) : exits_(std::move(exits)) {}

  void quit() const {
    if (exits_.quit) return exits_.quit();
    quitApplication();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // Only a key the helper did not handle goes on to QWidget, so one press is not processed
    // twice.
    if (!pressFocusedButtonOnEnter(*this, *event)) QWidget::keyPressEvent(event);
  }

  void closeEvent(QCloseEvent* event) override {
    // Refusing the event keeps Qt from closing the widget itself, so it has to be hidden by hand.
    // The tray is asked at each close, since it may have come or gone; an unset trayAvailable
    // counts as a tray, and the window just hides.
    event->ignore();
    hide();
    if (exits_.trayAvailable && !exits_.trayAvailable()) quit();
  }

 private:
  SettingsWindow::Exits exits_;
};

QIcon themed(const char* name, QStyle::StandardPixmap fallback, const QWidget& widget) {
  return QIcon::fromTheme(name, widget.style()->standardIcon(fallback));
}

void addShortcut(SettingsWindowWidget& window, const QKeySequence& keys, std::function<void()> action) {
  // Owned by the window and, by QShortcut's default context, active whichever child has the focus.
  auto* shortcut = new QShortcut(keys, &window);
  QObject::connect(shortcut, &QShortcut::activated, &window, std::move(action));
}

// "Quit Vantrel" at the window's foot, right-aligned; Ctrl+Q anywhere in it.
QWidget* quitBar(SettingsWindowWidget& window) {
  auto* bar = new QWidget;
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(12, 6, 12, 10);
  layout->addStretch();
  auto* quit = new QPushButton("Quit Vantrel");
  quit->setObjectName("quitVantrel");
  const QKeySequence keys(Qt::CTRL | Qt::Key_Q);
  quit->setToolTip("Quit Vantrel (" + keys.toString(QKeySequence::NativeText) + ")");
  quit->setAutoDefault(false);
  layout->addWidget(quit);
  QObject::connect(quit, &QPushButton::clicked, &window, [&window] { window.quit(); });
  addShortcut(window, keys, [&window] { window.quit(); });
  return bar;
}

}  // namespace

void quitApplication() {
  // exit() does nothing before the event loop runs; queued, the call waits for the loop, and the
  // click or close that asked for it finishes first.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

SettingsWindow::SettingsWindow(Companion& companion, SettingsUpdates& updates, WorkspaceTabServices services,
                               Exits exits)
    : companion_(companion), updates_(updates), services_(std::move(services)), exits_(std::move(exits)) {}

SettingsWindow::~SettingsWindow() = default;

QWidget& SettingsWindow::window() {
  if (window_) return *window_;
  auto window = std::make_unique<SettingsWindowWidget>(exits_);
  window->setObjectName("settingsWindow");
  markAsAccessibleWindow(*window);
  window->setWindowTitle("Vantrel Settings");
  window->setWindowIcon(applicationIcon());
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
  layout->setSpacing(0);
  layout->addWidget(tabs, 1);
  layout->addWidget(quitBar(*window));
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)}) {
    addShortcut(*window, keys, [widget = window.get()] { widget->close(); });
  }
  window->setMinimumSize(460, 360);
  window->resize(540, 420);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Needs the size set above: a 1920 x 1040 area at 0,0 has its centre at 959,519 and the 540 x
    // 420 window at 269,209, so the window moves to 690,310.
    window->move(screen->availableGeometry().center() - window->rect().center());
  }
  // Stored only once complete, so built() stays false until then.
  window_ = std::move(window);
  return *window_;
}

}  // namespace vantrel
