// The "continue in your browser" window: its fixed look, every way of
// closing it asking the sign-in to end instead of closing, and the note with
// the sign-in page's link when the browser's callback does not come.
#include "Vantrel/shell/sign_in_window.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "Vantrel/shell/shell_test_support.h"

namespace vantrel::testing {
namespace {

class SignInWindowTest : public ShellTest {};

// Finds the window by object name, since the factory hands out only the SignInWindow interface.
// Hidden windows are passed over, so nullptr can also mean that the window was closed but not yet
// destroyed.
QWidget* shownSignInWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "signInWindow" && widget->isVisible()) return widget;
  }
  return nullptr;
}

constexpr const char* kPage = "https://auth.vantrel.test/user_management/authorize?client_id=client&state=s";

TEST_F(SignInWindowTest, ClosingAsksTheSignInToEndAndOnlyItsEndCloses) {
  // The default delay is 20 seconds, so the note is still hidden when it is checked right away.
  std::unique_ptr<SignInWindow> window = signInWindowFactory()(companion().browser(), kPage);
  QWidget* widget = shownSignInWindow();
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->windowTitle(), "Sign in to Vantrel");
  EXPECT_EQ(widget->size(), QSize(300, 104));
  EXPECT_FALSE(widget->findChild<QWidget*>("signInHint")->isVisible()) << "no note at first";
  screenshot(*widget, "sign-in-window");
  // closeEvent ignores this event because finish() has not run, so the widget stays visible.
  widget->close();
  EXPECT_TRUE(widget->isVisible()) << "the close button only asks";
  widget->findChild<QPushButton*>("signInCancel")->click();
  EXPECT_TRUE(widget->isVisible());
  // This only hides the widget; `window` owns it until the test ends.
  window->close();
  EXPECT_EQ(shownSignInWindow(), nullptr);
}

TEST_F(SignInWindowTest, WhenNothingComesBackItSaysWhatToCheckAndCopiesTheLink) {
  QGuiApplication::clipboard()->setText("before");
  // With a delay of 0 the note still waits for the event loop, hence runUntil below.
  std::unique_ptr<SignInWindow> window = signInWindowFactory(std::chrono::milliseconds(0))(companion().browser(), kPage);
  QWidget* widget = shownSignInWindow();
  ASSERT_NE(widget, nullptr);
  auto* hint = widget->findChild<QLabel*>("signInHint");
  ASSERT_TRUE(runUntil([&] { return hint->isVisible(); }));
  EXPECT_TRUE(hint->text().contains("open Vantrel")) << hint->text().toStdString();
  // The note's bottom edge in window coordinates must lie within the window's height; a height
  // measured for the wrong width could cut off the wrapped text.
  EXPECT_GE(widget->height(), hint->mapTo(widget, QPoint(0, hint->height())).y()) << "the window holds the note";
  screenshot(*widget, "sign-in-window-hint");
  auto* copy = widget->findChild<QPushButton*>("signInCopyLink");
  ASSERT_TRUE(copy->isVisible());
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kPage);
  // Reached with Tab, Enter presses it as Space does.
  QGuiApplication::clipboard()->setText("before");
  // A widget gets the keyboard focus only in the active window, so the window is activated before
  // setFocus.
  QApplication::setActiveWindow(widget);
  copy->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), copy);
  QTest::keyClick(copy, Qt::Key_Return);
  EXPECT_TRUE(runUntil([] { return QGuiApplication::clipboard()->text() == kPage; }));
  window->close();
}

}  // namespace
}  // namespace vantrel::testing
