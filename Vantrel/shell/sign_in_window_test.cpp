// The "continue in your browser" window: its fixed look, and every way of
// closing it asking the sign-in to end instead of closing.
#include "Vantrel/shell/sign_in_window.h"

#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "Vantrel/shell/shell_test_support.h"

namespace vantrel::testing {
namespace {

class SignInWindowTest : public ShellTest {};

QWidget* shownSignInWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "signInWindow" && widget->isVisible()) return widget;
  }
  return nullptr;
}

TEST_F(SignInWindowTest, ClosingAsksTheSignInToEndAndOnlyItsEndCloses) {
  std::unique_ptr<SignInWindow> window = signInWindowFactory()(companion().browser());
  QWidget* widget = shownSignInWindow();
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->windowTitle(), "Sign in to Vantrel");
  EXPECT_EQ(widget->size(), QSize(300, 104));
  screenshot(*widget, "sign-in-window");
  widget->close();
  EXPECT_TRUE(widget->isVisible()) << "the close button only asks";
  widget->findChild<QPushButton*>("signInCancel")->click();
  EXPECT_TRUE(widget->isVisible());
  window->close();
  EXPECT_EQ(shownSignInWindow(), nullptr);
}

}  // namespace
}  // namespace vantrel::testing
