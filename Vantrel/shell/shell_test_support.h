// Tests of the shell: a QApplication on the offscreen platform (made before
// anything else of Qt), the model's scenario driver, a scripted update
// controller, and offscreen screenshots written into the build folder.
#pragma once

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QWidget>

#include <cstdlib>
#include <string>

#include "Vantrel/model/companion_state_test_support.h"
#include "Vantrel/model/companion_test_support.h"
#include "Vantrel/shell/updater.h"

namespace vantrel::testing {

inline QApplication& widgetsApplication() {
  static int argc = 1;
  static char name[] = "vantrel-shell-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Makes the QApplication before the model's fixture would make a plain
// QCoreApplication.
struct WidgetsFirst {
  WidgetsFirst() { widgetsApplication(); }
};

class ShellTest : public WidgetsFirst, public CompanionTest {
 protected:
  using State = CompanionStateForTests;

  // Saves `widget` as "<build>/screenshots/<name>.png" for visual review.
  static void screenshot(QWidget& widget, const std::string& name) {
    widget.ensurePolished();
    if (widget.layout()) widget.layout()->activate();
    const QString folder = QDir::current().absoluteFilePath("screenshots");
    QDir().mkpath(folder);
    widget.grab().save(folder + "/" + QString::fromStdString(name) + ".png");
  }
};

// An update controller the test drives; records what it was asked.
class FakeUpdater final : public Updater {
 public:
  void start() override { ++starts; }
  bool canCheckForUpdates() const override { return canCheck; }
  void checkForUpdates() override { ++checks; }
  void setCanCheck(bool value) {
    canCheck = value;
    emit canCheckForUpdatesChanged();
  }
  bool canCheck = false;
  int starts = 0;
  int checks = 0;
};

}  // namespace vantrel::testing
