// The alerts as message boxes: the answer reaches whoever asked, and one
// with two buttons closes on Escape and on the window's close button,
// choosing its cancelling button.
#include "Vantrel/shell/message_box_alerts.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "Vantrel/shell/settings_window.h"
#include "Vantrel/shell/shell_test_support.h"
#include "Vantrel/shell/status_menu.h"

namespace vantrel::testing {
namespace {

class MessageBoxAlertsTest : public ShellTest {
 protected:
  using Answer = std::function<void(QMessageBox&)>;

  // The message box on screen; null when none shows.
  static QMessageBox* shownBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
    }
    return nullptr;
  }

  // Presses the button titled `title`.
  static Answer pressing(const QString& title) {
    return [title](QMessageBox& box) {
      for (QAbstractButton* button : box.buttons()) {
        if (button->text() == title) button->click();
      }
    };
  }

  // Runs `task`, which shows one alert, and answers that alert with
  // `answer`; true when the task then ended.
  bool ends(QCoro::Task<> task, const Answer& answer) {
    bool done = false;
    [](QCoro::Task<> awaited, bool& ended) -> QCoro::Task<> {
      co_await awaited;
      ended = true;
    }(std::move(task), done);
    if (!runUntil([] { return shownBox() != nullptr; })) return false;
    answer(*shownBox());
    if (runUntil([&] { return done; })) return true;
    if (QMessageBox* box = shownBox()) box->buttons().front()->click();  // the task must end before `done` goes
    runUntil([&] { return done; });
    return false;
  }

  // The ways a user closes a box without choosing a button.
  const std::vector<std::pair<const char*, Answer>> closings = {
      {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
      {"the close button", [](QMessageBox& box) { box.close(); }},
  };
  MessageBoxAlerts boxes;
};

TEST_F(MessageBoxAlertsTest, TheStatusAlertCopiesOnlyWhenAskedAndClosesWithoutCopying) {
  SettingsUpdates updates(nullptr);
  SettingsWindow window(companion(), updates, WorkspaceTabServices{clock, fileProvider, alerts});
  StatusMenu menu(companion(), window, boxes);
  std::vector<std::tuple<const char*, Answer, QString>> rows = {
      {"Copy Details", pressing("Copy Details"), "The status"}};
  for (const auto& [how, close] : closings) rows.emplace_back(how, close, "before");
  for (const auto& [how, answer, clipboard] : rows) {
    SCOPED_TRACE(how);
    QGuiApplication::clipboard()->setText("before");
    EXPECT_TRUE(ends(menu.showStatusDetails("The status"), answer));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), clipboard);
  }
}

TEST_F(MessageBoxAlertsTest, ATwoButtonAlertAnswersTheChosenButtonAndClosesChoosingItsCancellingOne) {
  std::vector<std::tuple<const char*, Answer, int>> rows = {{"Connect Vantrel", pressing("Connect Vantrel"), 0}};
  for (const auto& [how, close] : closings) rows.emplace_back(how, close, 1);
  for (const auto& [how, answer, expected] : rows) {
    SCOPED_TRACE(how);
    std::optional<int> chosen;
    const auto asking = [](MessageBoxAlerts& alerts, Alert alert, std::optional<int>& result) -> QCoro::Task<> {
      result = co_await alerts.present(std::move(alert));
    };
    const Alert alert{"Show in File Manager", "Connect Vantrel to show this item.", {"Connect Vantrel", "Cancel"}, 1};
    EXPECT_TRUE(ends(asking(boxes, alert, chosen), answer));
    EXPECT_EQ(chosen, expected);
  }
}

TEST_F(MessageBoxAlertsTest, EnterChoosesTheDefaultButtonWhereverTheCancellingOrDestructiveOneSits) {
  // Enter goes to the button that holds the keyboard focus when the box
  // comes up: that must be the alert's default, never a destructive choice.
  const Answer enter = [](QMessageBox& box) {
    QWidget* focused = QApplication::focusWidget();
    QTest::keyClick(focused != nullptr && focused->window() == &box ? focused : &box, Qt::Key_Return);
  };
  const std::vector<std::pair<const char*, Alert>> rows = {
      {"removal", Alert{"Remove \u201cDesign\u201d from this computer?", "Downloaded copies go.",
                        {"Cancel", "Remove from This Computer"}, 0, 1}},
      {"connect", Alert{"Show in File Manager", "Connect Vantrel to show this item.", {"Connect Vantrel", "Cancel"}, 1}},
  };
  for (const auto& [name, alert] : rows) {
    SCOPED_TRACE(name);
    std::optional<int> chosen;
    const auto asking = [](MessageBoxAlerts& alerts, Alert shown, std::optional<int>& result) -> QCoro::Task<> {
      result = co_await alerts.present(std::move(shown));
    };
    EXPECT_TRUE(ends(asking(boxes, alert, chosen), enter));
    EXPECT_EQ(chosen, 0);
  }
}

}  // namespace
}  // namespace vantrel::testing
