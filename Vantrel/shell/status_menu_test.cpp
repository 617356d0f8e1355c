// The tray menu: its status line and its shortening by user-perceived
// characters, its structure rebuilt on every opening, the status alert with
// "Copy Details", "Settings…" and a click on the icon bringing up the one
// settings window, its shortcuts, and an icon that panels of any colour show.
#include "Vantrel/shell/status_menu.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "Vantrel/shell/app_icons.h"
#include "Vantrel/shell/secondary_text.h"
#include "Vantrel/shell/settings_window.h"
#include "Vantrel/shell/shell_test_support.h"

namespace vantrel::testing {
namespace {

QString repeated(const QString& unit, int count) {
  QString text;
  for (int index = 0; index < count; ++index) text += unit;
  return text;
}

// Each row checks both the title and the flag. Lengths are in user-perceived characters: "ab\n"
// and 80 "c" make 83, and the 71 kept are the three of "ab " and 68 "c". The family emoji is eight
// UTF-16 units but counts as one, so 73 of them are cut after 568 units.
TEST(StatusMenuTitle, CountsUserPerceivedCharacters) {
  // A plain TEST has no fixture to make the application, so it is made here.
  widgetsApplication();
  const QString ellipsis(QChar(0x2026));
  const QString combined = QString("e") + QChar(0x0301);                        // é as two code points
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");  // ZWJ sequence
  const struct {
    const char* what;
    QString status;
    QString title;
    bool shortened;
  } rows[] = {
      {"72 characters", repeated("a", 72), repeated("a", 72), false},
      {"73 characters", repeated("a", 73), repeated("a", 71) + ellipsis, true},
      {"line feeds", "Signed out.\nUnsynced files", "Signed out. Unsynced files", false},
      {"line feed in the kept part", "ab\n" + repeated("c", 80), "ab " + repeated("c", 68) + ellipsis, true},
      {"combining marks", repeated(combined, 72), repeated(combined, 72), false},
      {"combining marks, cut", repeated(combined, 73), repeated(combined, 71) + ellipsis, true},
      {"emoji sequences", repeated(family, 73), repeated(family, 71) + ellipsis, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const StatusTitle title = statusMenuTitle(row.status);
    EXPECT_EQ(title.title, row.title);
    EXPECT_EQ(title.shortened, row.shortened);
  }
}

// Runs a real StatusMenu and SettingsWindow on the fixture's companion. The tests emit the signals
// that Qt would send on opening the menu or clicking the icon, and so run the connections made in
// StatusMenu's constructor.
class StatusMenuTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Built in the order of their references: the window takes the updates, the menu takes the
    // window.
    updates = std::make_unique<SettingsUpdates>(nullptr);
    window = std::make_unique<SettingsWindow>(companion(), *updates, WorkspaceTabServices{clock, fileProvider, alerts});
    menu = std::make_unique<StatusMenu>(companion(), *window, *alerts);
  }
  void TearDown() override {
    // Taken down in reverse and before the base class ends its own part, since menu and window
    // were both given the companion.
    menu.reset();
    window.reset();
    ShellTest::TearDown();
  }

  // The menu's entries as text ("-" for a separator).
  std::vector<QString> entries() {
    std::vector<QString> found;
    // text() gives the raw label, so an ampersand shows up doubled, as the menu stores it.
    for (QAction* action : menu->menu().actions()) found.push_back(action->isSeparator() ? "-" : action->text());
    return found;
  }

  std::unique_ptr<SettingsUpdates> updates;
  std::unique_ptr<SettingsWindow> window;
  std::unique_ptr<StatusMenu> menu;
};

TEST_F(StatusMenuTest, RebuildsFromTheStatusOnEveryOpening) {
  const QString ellipsis(QChar(0x2026));
  State::status(companion(), "Ready & waiting");
  // Emitting the signal runs rebuild without putting a popup on the screen.
  emit menu->menu().aboutToShow();
  EXPECT_EQ(entries(), (std::vector<QString>{"Ready && waiting", "-", "Settings" + ellipsis, "-", "Quit Vantrel"}));
  QAction* line = menu->menu().findChild<QAction*>("statusLine");
  ASSERT_NE(line, nullptr);
  EXPECT_FALSE(line->isEnabled());
  // A tooltip does not read "&" as a mnemonic marker, so it carries the status undoubled.
  EXPECT_EQ(line->toolTip(), "Ready & waiting");
  EXPECT_EQ(menu->menu().findChild<QAction*>("settings")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(menu->menu().findChild<QAction*>("quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  for (const char* name : {"settings", "quit"}) {
    EXPECT_TRUE(menu->menu().findChild<QAction*>(name)->isShortcutVisibleInContextMenu()) << name;
  }
  EXPECT_TRUE(menu->menu().toolTipsVisible());
  EXPECT_EQ(menu->item().toolTip(), "Vantrel");
  EXPECT_FALSE(menu->item().icon().isNull());

  // Qt guesses whether a tooltip is rich text; unescaped, the tags in this status could turn into
  // bold type.
  State::status(companion(), "Couldn\u2019t reach <b>api</b> & retry");
  emit menu->menu().aboutToShow();
  EXPECT_EQ(menu->menu().findChild<QAction*>("statusLine")->toolTip(),
            "<p>Couldn\u2019t reach &lt;b&gt;api&lt;/b&gt; &amp; retry</p>")
      << "a status that looks like markup is shown as written";

  // The first sentence alone has 77 characters, over the limit of 72, so the menu gains the
  // details entry.
  const std::string longStatus =
      "Couldn\u2019t refresh your workspaces: the Vantrel service did not answer in time.\nCheck your connection.";
  State::status(companion(), longStatus);
  emit menu->menu().aboutToShow();
  EXPECT_EQ(entries().size(), 6u);
  EXPECT_EQ(entries()[1], "Status Details" + ellipsis);
  // findChildren looks at the menu's children, not its entries, so an action removed but not
  // deleted would be counted.
  EXPECT_EQ(menu->menu().findChildren<QAction*>("statusLine").size(), 1) << "the old items are gone";
  screenshot(menu->menu(), "status-menu");
}

TEST_F(StatusMenuTest, DetailsAlertCopiesTheSnapshotOnlyWhenAsked) {
  QGuiApplication::clipboard()->setText("before");
  alerts->answers = {0};  // "OK"
  finish(menu->showStatusDetails("The status when the menu opened"));
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0].message, "Vantrel Status");
  EXPECT_EQ(alerts->shown[0].informativeText, "The status when the menu opened");
  EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"OK", "Copy Details"}));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

  // The status moves on before the second alert; the copied text must still be the one passed in.
  State::status(companion(), "A newer status");
  alerts->answers = {1};  // "Copy Details"
  finish(menu->showStatusDetails("The status when the menu opened"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "The status when the menu opened");
}

TEST_F(StatusMenuTest, AClickOnTheIconOpensTheSettingsWindow) {
  // Both reasons are sent by hand. Only Trigger leads to openSettings; on Context the window is
  // not even built.
  emit menu->item().activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(window->built()) << "the context click opens the menu, not the window";
  emit menu->item().activated(QSystemTrayIcon::Trigger);
  ASSERT_TRUE(window->built());
  EXPECT_TRUE(window->window().isVisible());
}

TEST_F(StatusMenuTest, TheShortcutsTheMenuShowsWorkWhileItIsOpen) {
  emit menu->menu().aboutToShow();
  // popup() returns at once, unlike exec(), so the test can go on to send keys.
  menu->menu().popup(QPoint(10, 10));
  ASSERT_TRUE(runUntil([&] { return menu->menu().isVisible(); }));
  // The key goes to the menu itself, where StatusMenu's event filter compares it with the
  // shortcuts of the entries.
  QTest::keyClick(&menu->menu(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_FALSE(menu->menu().isVisible());
  ASSERT_TRUE(window->built());
  EXPECT_TRUE(window->window().isVisible());
}

// Panels of both kinds: where the panel draws the icon's pictures itself,
// a large part of the icon contrasts with the panel at least 3:1 (what a
// graphic needs to be made out), light and dark alike.
TEST_F(StatusMenuTest, TheIconIsNamedForThemesAndStandsOutOnLightAndDarkPanels) {
  const QIcon icon = menu->item().icon();
  EXPECT_EQ(icon.name(), kTrayIconName) << "a StatusNotifierItem host looks the name up in its theme";
  for (const int size : {16, 22, 24, 32}) {
    const QImage picture = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(picture.isNull()) << size;
    for (const char* panel : {"#ffffff", "#f6f5f4", "#dcdcdc", "#303030", "#1d1d1d", "#000000"}) {
      SCOPED_TRACE(std::string(panel) + " at " + std::to_string(size));
      int standingOut = 0;
      for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
          const QColor pixel = picture.pixelColor(x, y);
          // Faint edge pixels are left out: only nearly opaque ones (alpha above 200 of 255) show
          // a colour close to their own on the panel.
          if (pixel.alpha() > 200 && contrastRatio(pixel, QColor(panel)) >= 3.0) ++standingOut;
        }
      }
      // A fifth of the area, rounded down: 51 of 256 pixels at size 16, 204 of 1024 at size 32.
      EXPECT_GE(standingOut, size * size / 5);
    }
  }
}

TEST_F(StatusMenuTest, SettingsBringsUpTheSameWindowWhichClosingOnlyHides) {
  EXPECT_FALSE(window->built());
  menu->openSettings();
  // Keeping the address lets the end of the test tell the same window shown again from a new one.
  QWidget* first = &window->window();
  EXPECT_TRUE(first->isVisible());
  screenshot(*first, "settings-window");
  EXPECT_EQ(first->windowTitle(), "Vantrel Settings");
  EXPECT_EQ(first->minimumSize(), QSize(460, 360));
  EXPECT_EQ(first->size(), QSize(540, 420));
  first->close();
  EXPECT_FALSE(first->isVisible());
  menu->openSettings();
  EXPECT_EQ(&window->window(), first);
  EXPECT_TRUE(first->isVisible());
}

}  // namespace
}  // namespace vantrel::testing
