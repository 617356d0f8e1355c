// The General tab as a function of the model: its sections and buttons over
// the states that decide them, busy disabling every account and file-manager
// control, the update section, and each button reaching its model action.
#include "Vantrel/shell/general_settings.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include <algorithm>

#include <gtest/gtest.h>

#include "Vantrel/shell/secondary_text.h"
#include "Vantrel/shell/settings_account_row.h"
#include "Vantrel/shell/shell_test_support.h"
#include "sync/account/mount.h"

namespace vantrel::testing {
namespace {

// Drives the companion through State and compares what the tab shows. The tab is made by show()
// and not during set-up, since some tests prepare the companion or an update controller first.
class GeneralSettingsTest : public ShellTest {
 protected:
  void TearDown() override {
    // The tab holds a reference to the companion, which must outlive it, so it goes before the
    // base fixture tears anything down.
    tab.reset();
    ShellTest::TearDown();
  }

  GeneralSettings& show(Updater* controller = nullptr) {
    updates = std::make_unique<SettingsUpdates>(controller);
    tab = std::make_unique<GeneralSettings>(companion(), *updates);
    tab->resize(540, 420);
    tab->show();
    settle();
    return *tab;
  }

  // The visible buttons of a section, in order.
  std::vector<QString> buttons(const char* section) {
    std::vector<QString> titles;
    auto* box = tab->findChild<QGroupBox*>(section);
    // A hidden section gives this marker, so that it differs from a visible section without
    // buttons, which gives an empty list. Visibility is asked relative to the tab, so the tab
    // itself need not be on screen.
    if (!box->isVisibleTo(tab.get())) return {"(hidden)"};
    // Direct children alone count: the account row's "Sign Out" and "Sign In Again…" belong to the
    // row, so a section that shows the row reports no buttons.
    for (QPushButton* button : box->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
      if (button->isVisibleTo(tab.get())) titles.push_back(button->text());
    }
    return titles;
  }

  std::optional<FinderRevealLink> waitingLink() const {
    return FinderRevealLink::parse(*Url::parse(std::string("vantrel-staging://reveal/") + kWorkspaceA + "/" + kItem));
  }

  std::unique_ptr<SettingsUpdates> updates;
  std::unique_ptr<GeneralSettings> tab;
};

TEST_F(GeneralSettingsTest, SectionsFollowTheModel) {
  const QString signIn = QString("Sign In") + QChar(0x2026);
  const AccountMount account(settings(), sampleCatalog(), std::nullopt);
  // {"(hidden)"} expects a hidden section and {} a visible one without direct buttons, as when the
  // account row stands in for them. The "mounted" row has a waiting link too, yet expects no
  // "Connect Vantrel": a link adds that button while nothing is mounted.
  const struct Row {
    const char* what;
    bool mode;
    bool record;
    bool canSignOut;
    bool mounted;
    bool link;
    std::vector<QString> accountButtons;
    std::vector<QString> finderButtons;
  } rows[] = {
      {"no configuration", false, false, false, false, false, {"(hidden)"}, {"(hidden)"}},
      {"record without sign-out", true, true, false, false, false, {signIn}, {"Mount"}},
      {"legacy only, sign-out possible", true, false, true, false, false, {signIn, "Sign Out"}, {"(hidden)"}},
      {"mounted", true, true, true, true, true, {}, {"Open Folder", "Unmount"}},
      {"record and a waiting link", true, true, true, false, true, {}, {"Mount", "Connect Vantrel"}},
      {"a waiting link alone", true, false, false, false, true, {signIn}, {"Connect Vantrel"}},
  };
  show();
  // One tab serves all rows, so each row also tests the change from the row before, and all five
  // inputs are set anew so that nothing carries over. There is no settle() before the checks: the
  // tab must have followed by then.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    State::mode(companion(), row.mode ? std::optional(Settings::Mode::staging) : std::nullopt);
    State::accountMount(companion(), row.record ? std::optional(account) : std::nullopt);
    State::canSignOut(companion(), row.canSignOut);
    State::mounted(companion(), row.mounted);
    State::revealToConnect(companion(), row.link ? waitingLink() : std::nullopt);
    EXPECT_EQ(buttons("accountSection"), row.accountButtons);
    EXPECT_EQ(buttons("finderSection"), row.finderButtons);
    // The account row needs both conditions. With a record but no sign-out, as in the second table
    // row, the pointer is null and "Sign In…" takes its place.
    EXPECT_EQ(tab->accountRow() != nullptr, row.record && row.canSignOut);
    EXPECT_FALSE(tab->findChild<QGroupBox*>("softwareUpdatesSection")->isVisibleTo(tab.get()));
    EXPECT_TRUE(tab->findChild<QGroupBox*>("statusSection")->isVisibleTo(tab.get()));
  }
}

TEST_F(GeneralSettingsTest, BusyDisablesAccountAndFinderButNotUpdates) {
  FakeUpdater controller;
  controller.canCheck = true;
  show(&controller);
  State::mode(companion(), Settings::Mode::staging);
  State::accountMount(companion(), AccountMount(settings(), sampleCatalog(), std::nullopt));
  State::canSignOut(companion(), true);
  State::mounted(companion(), true);
  settle();
  SettingsAccountRow* row = tab->accountRow();
  State::status(companion(), "Something else.");
  State::busy(companion(), true);
  EXPECT_EQ(tab->accountRow(), row) << "the row, with its loaded profile, lives on across renders";
  for (const char* name : {"openInFinder", "unmount"}) EXPECT_FALSE(tab->findChild<QPushButton*>(name)->isEnabled());
  // Two null pointers would have passed the comparison above; this rules that out before the row
  // is used.
  ASSERT_NE(tab->accountRow(), nullptr);
  // Both buttons sit inside the row, and a Qt widget counts as disabled when one of its ancestors
  // is, so disabling the section is enough.
  EXPECT_FALSE(tab->accountRow()->findChild<QPushButton*>("accountSignOut")->isEnabled());
  EXPECT_FALSE(tab->accountRow()->findChild<QPushButton*>("signInAgain")->isEnabled());
  EXPECT_TRUE(tab->findChild<QPushButton*>("checkForUpdates")->isEnabled());
  screenshot(*tab, "general-busy");
  State::busy(companion(), false);
  EXPECT_TRUE(tab->findChild<QPushButton*>("unmount")->isEnabled());
}

TEST_F(GeneralSettingsTest, UpdateSectionFollowsTheController) {
  FakeUpdater controller;
  show(&controller);
  auto* button = tab->findChild<QPushButton*>("checkForUpdates");
  EXPECT_TRUE(tab->findChild<QGroupBox*>("softwareUpdatesSection")->isVisibleTo(tab.get()));
  EXPECT_FALSE(button->isEnabled());
  controller.setCanCheck(true);
  settle();
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), QString("Check for Updates") + QChar(0x2026));
  updates->setUpdateAvailable(true);
  EXPECT_EQ(button->text(), QString("Update Available") + QChar(0x2026));
  button->click();
  EXPECT_EQ(controller.checks, 1);
}

TEST_F(GeneralSettingsTest, ButtonsRunTheirModelActions) {
  startSignedIn(false);
  signIn(std::chrono::hours(1), AccountProfile{"Ada", "Lovelace", "ada@vantrel.test", std::nullopt});
  show();
  ASSERT_TRUE(runUntil([&] { return tab->accountRow() && tab->accountRow()->profile().has_value(); }));
  settle();
  screenshot(*tab, "general-ready-to-mount");
  tab->findChild<QPushButton*>("mountInFinder")->click();
  // The click returns before the action ends. Waiting for busy to clear matters as much as waiting
  // for the mount: a disabled button ignores click(), so the next step would do nothing.
  ASSERT_TRUE(runUntil([&] { return companion().mounted() && !companion().busy(); }));
  EXPECT_EQ(fileProvider->calls("add").size(), 1u);
  EXPECT_EQ(tab->findChild<QLabel*>("status")->text(), "Workspaces mounted in your file manager.");
  screenshot(*tab, "general-mounted");

  tab->findChild<QPushButton*>("unmount")->click();
  ASSERT_TRUE(runUntil([&] { return !companion().mounted() && !companion().busy(); }));
  EXPECT_EQ(fileProvider->calls("remove").size(), 1u);

  tab->accountRow()->findChild<QPushButton*>("accountSignOut")->click();
  ASSERT_TRUE(runUntil([&] { return !companion().canSignOut() && !companion().busy(); }));
  EXPECT_EQ(companion().status(), "Signed out.");
  // With sign-out no longer possible the row goes, although it was the row's own button that
  // started the action, and "Sign In…" is left alone.
  EXPECT_EQ(tab->accountRow(), nullptr);
  EXPECT_EQ(buttons("accountSection"), (std::vector<QString>{QString("Sign In") + QChar(0x2026)}));
  screenshot(*tab, "general-signed-out");
}

// What is drawn: the status's most contrasting pixel against the pixel of
// its background, on a light and a dark palette.
TEST_F(GeneralSettingsTest, TheStatusIsReadableOnItsBackground) {
  const QPalette before = QApplication::palette();
  QPalette dark = QApplication::style()->standardPalette();
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    dark.setColor(group, QPalette::Window, QColor("#242424"));
    dark.setColor(group, QPalette::WindowText, QColor("#ffffff"));
    // About 3.9:1 against #242424, so a status drawn in the placeholder colour would fail the dark
    // case.
    dark.setColor(group, QPalette::PlaceholderText, QColor("#808080"));
  }
  for (const bool isDark : {false, true}) {
    SCOPED_TRACE(isDark ? "dark" : "light");
    QApplication::setPalette(isDark ? dark : before);
    show();
    State::status(companion(), "Signed out.");
    auto* status = tab->findChild<QLabel*>("status");
    const QImage drawn = tab->grab().toImage();
    const QRect area(status->mapTo(tab.get(), QPoint(0, 0)), status->size());
    // Near the right edge at mid height, which the short status text does not reach, so this pixel
    // is background.
    const QColor background = drawn.pixelColor(area.right() - 2, area.center().y());
    // 1 is the least ratio two colours can have. The maximum is taken because smoothed glyph edges
    // blend into the background, while the cores of the strokes come closest to the text colour.
    double most = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) most = std::max(most, contrastRatio(drawn.pixelColor(x, y), background));
    }
    EXPECT_GE(most, 4.5);
  }
  QApplication::setPalette(before);
}

TEST_F(GeneralSettingsTest, TheFolderOfUnsyncedFilesStaysBelowTheStatusUntilDismissed) {
  show();
  auto* notice = tab->findChild<QWidget*>("preservedFiles");
  EXPECT_FALSE(notice->isVisibleTo(tab.get()));
  State::preservedFiles(companion(), "/home/u/Preserved <1>");
  State::status(companion(), "Sign in to Vantrel.");
  ASSERT_TRUE(notice->isVisibleTo(tab.get()));
  EXPECT_EQ(tab->findChild<QLabel*>("preservedFilesText")->text(), "Unsynced files are at /home/u/Preserved <1>.");
  EXPECT_EQ(tab->findChild<QLabel*>("preservedFilesText")->textFormat(), Qt::PlainText);
  screenshot(*tab, "general-unsynced-files-kept");

  tab->findChild<QPushButton*>("dismissPreservedFiles")->click();
  // Dismissing clears the path in the model, beyond hiding the notice, so a later render does not
  // bring it back.
  EXPECT_FALSE(companion().preservedFiles());
  EXPECT_FALSE(notice->isVisibleTo(tab.get()));
}

TEST_F(GeneralSettingsTest, ALongUnbrokenStatusOrFolderDoesNotWidenTheWindow) {
  // A path or a URL has no space to break at: it must not widen the window
  // past the screen, taking the buttons beside and below it along.
  show();
  const std::string path = "/home/u/" + std::string(300, 'p');
  State::preservedFiles(companion(), path);
  State::status(companion(), "Couldn\u2019t reach " + std::string(300, 'h') + ".");
  settle();
  EXPECT_LE(tab->minimumSizeHint().width(), 540);
  for (const char* name : {"status", "preservedFilesText", "dismissPreservedFiles"}) {
    auto* widget = tab->findChild<QWidget*>(name);
    // The right edge of each widget in the tab's coordinates, so that one pushed out by its
    // neighbour's text is caught too.
    EXPECT_LE(widget->mapTo(tab.get(), QPoint(widget->width(), 0)).x(), tab->width()) << name;
  }
  // 15 characters of "Couldn’t reach ", 300 of h and the full stop make 316. The curly apostrophe
  // is one UTF-16 unit in a QString, though three bytes in the std::string.
  EXPECT_EQ(tab->findChild<QLabel*>("status")->text().size(), 316) << "all of it stays selectable";
  screenshot(*tab, "general-long-status");
}

TEST_F(GeneralSettingsTest, TheStatusIsPlainSelectableText) {
  show();
  State::status(companion(), "<b>not bold</b>");
  auto* status = tab->findChild<QLabel*>("status");
  EXPECT_EQ(status->text(), "<b>not bold</b>");
  EXPECT_EQ(status->textFormat(), Qt::PlainText);
  EXPECT_TRUE(status->textInteractionFlags() & Qt::TextSelectableByMouse);
}

}  // namespace
}  // namespace vantrel::testing
