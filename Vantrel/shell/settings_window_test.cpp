// The settings window as the way out as well as in: "Quit Vantrel" and
// Ctrl+Q end the application; its close button, Ctrl+W and Escape hide it
// while a tray leads back, and quit when none does.
#include "Vantrel/shell/settings_window.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QTabBar>
#include <QTabWidget>
#include <QKeySequence>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "Vantrel/shell/shell_test_support.h"
#include "Vantrel/shell/sign_in_window.h"

namespace vantrel::testing {
namespace {

class SettingsWindowTest : public ShellTest {
 protected:
  void TearDown() override {
    window.reset();
    ShellTest::TearDown();
  }

  QWidget& shown(bool tray) {
    window.reset();
    updates = std::make_unique<SettingsUpdates>(nullptr);
    window = std::make_unique<SettingsWindow>(companion(), *updates, WorkspaceTabServices{clock, fileProvider, alerts},
                                              SettingsWindow::Exits{[tray] { return tray; }, [this] { ++quits; }});
    QWidget& widget = window->window();
    widget.show();
    QApplication::setActiveWindow(&widget);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&widget));
    return widget;
  }

  std::unique_ptr<SettingsUpdates> updates;
  std::unique_ptr<SettingsWindow> window;
  int quits = 0;
};

TEST_F(SettingsWindowTest, QuitVantrelAndCtrlQQuit) {
  QWidget& widget = shown(true);
  auto* quit = widget.findChild<QPushButton*>("quitVantrel");
  ASSERT_NE(quit, nullptr);
  EXPECT_TRUE(quit->isVisible());
  EXPECT_EQ(quit->text(), "Quit Vantrel");
  EXPECT_EQ(quit->toolTip(), "Quit Vantrel (Ctrl+Q)");
  quit->click();
  EXPECT_EQ(quits, 1);
  QTest::keyClick(&widget, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 2);
  EXPECT_FALSE(widget.windowIcon().isNull());
}

TEST_F(SettingsWindowTest, ClosingHidesWithATrayAndQuitsWithout) {
  const struct {
    const char* how;
    std::function<void(QWidget&)> close;
  } ways[] = {
      {"close button", [](QWidget& widget) { widget.close(); }},
      {"Ctrl+W", [](QWidget& widget) { QTest::keyClick(&widget, Qt::Key_W, Qt::ControlModifier); }},
      {"Escape", [](QWidget& widget) { QTest::keyClick(&widget, Qt::Key_Escape); }},
  };
  for (const bool tray : {true, false}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.how) + (tray ? ", with a tray" : ", without a tray"));
      quits = 0;
      QWidget& widget = shown(tray);
      way.close(widget);
      EXPECT_FALSE(widget.isVisible());
      EXPECT_EQ(quits, tray ? 0 : 1);
    }
  }
}

TEST_F(SettingsWindowTest, EnterAndSpacePressTheFocusedButton) {
  // A keyboard user reaches a button with Tab and presses it with Enter as
  // with Space, although the window is no dialog.
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    quits = 0;
    QWidget& widget = shown(true);
    auto* quit = widget.findChild<QPushButton*>("quitVantrel");
    ASSERT_NE(quit, nullptr);
    quit->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), quit);
    QTest::keyClick(quit, key);
    EXPECT_TRUE(QTest::qWaitFor([this] { return quits == 1; }, 1000));
  }
}

TEST_F(SettingsWindowTest, QuitEndsTheApplicationAtOnceWhateverWindowsAreOpen) {
  // The sign-in window refuses to close (closing it cancels the sign-in)
  // and the settings window hides instead of closing: neither may make a
  // user ask to quit again and again.
  updates = std::make_unique<SettingsUpdates>(nullptr);
  window = std::make_unique<SettingsWindow>(companion(), *updates, WorkspaceTabServices{clock, fileProvider, alerts},
                                            SettingsWindow::Exits{[] { return true; }, {}});
  QWidget& settingsWindow = window->window();
  settingsWindow.show();
  const std::unique_ptr<SignInWindow> signIn = signInWindowFactory()(companion().browser(), "https://sign-in.test/");
  auto* quit = settingsWindow.findChild<QPushButton*>("quitVantrel");
  ASSERT_NE(quit, nullptr);
  QTimer::singleShot(0, quit, &QPushButton::click);
  QTimer::singleShot(3000, [] { QCoreApplication::exit(1); });  // quitting was refused
  EXPECT_EQ(QApplication::exec(), 0);
  signIn->close();
}

TEST_F(SettingsWindowTest, ScreenReadersGetTheSettingsAndSignInWindowsAsWindows) {
  QWidget& settingsWindow = shown(true);
  const std::unique_ptr<SignInWindow> signIn = signInWindowFactory()(companion().browser(), "https://sign-in.test/");
  QWidget* signInWindow = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "signInWindow") signInWindow = widget;
  }
  ASSERT_NE(signInWindow, nullptr);
  for (QWidget* widget : {&settingsWindow, signInWindow}) {
    SCOPED_TRACE(widget->windowTitle().toStdString());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Window);
    EXPECT_EQ(accessible->text(QAccessible::Name), widget->windowTitle());
  }
  signIn->close();
}

TEST_F(SettingsWindowTest, TabVisitsTheControlsInTheOrderTheyAreSeen) {
  // The account row and the workspace rows are made once the account has
  // loaded, long after "Quit Vantrel" at the window's foot: Tab must still
  // reach them before it.
  startSignedIn(true);
  QWidget& widget = shown(true);
  auto* tabs = widget.findChild<QTabWidget*>("settingsTabs");
  ASSERT_NE(tabs, nullptr);
  const auto visited = [&] {
    std::vector<std::string> names;
    QWidget* start = tabs->findChild<QTabBar*>();
    for (QWidget* next = start->nextInFocusChain(); next != start && next != tabs; next = next->nextInFocusChain()) {
      if (next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus)) {
        names.push_back(next->objectName().toStdString());
      }
    }
    return names;
  };
  ASSERT_TRUE(runUntil([&] { return widget.findChild<QWidget*>("accountSignOut") != nullptr; }));
  settle();
  EXPECT_EQ(visited(), (std::vector<std::string>{"accountSignOut", "openInFinder", "unmount", "quitVantrel"}));
  tabs->setCurrentIndex(1);
  ASSERT_TRUE(runUntil([&] { return widget.findChildren<QCheckBox*>("workspaceSync").size() == 2; }));
  settle();
  EXPECT_EQ(visited(), (std::vector<std::string>{"workspaceList", "workspaceSync", "workspaceSync", "quitVantrel"}));
}

}  // namespace
}  // namespace vantrel::testing
