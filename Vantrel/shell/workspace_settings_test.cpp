// The Workspaces tab: order and labels, initials, usage texts and byte
// counts, the empty states, the removal confirmation, and a picture of the
// tab with several workspaces.
#include "Vantrel/shell/workspace_settings.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "Vantrel/shell/byte_count.h"
#include "Vantrel/shell/shell_test_support.h"
#include "testing/fake_service/fake_avatars.h"

namespace vantrel::testing {
namespace {

// The second argument to workspace() is the id with its first character replaced by 1, so a0000000
// at the front becomes 10000000 and each entry keeps a distinct pair.
Components::Schemas::CatalogEntry named(const std::string& id, const std::string& name, const std::string& slug) {
  Components::Schemas::CatalogEntry made = entry(workspace(id, "1" + id.substr(1), name));
  made.slug = slug;
  return made;
}

// The catalog is deliberately unsorted. Plain string order would put "Project 10" before "Project
// 2", and the two "Design" entries come with the later slug first, so the result depends on both
// the numeric comparison and the slug.
TEST(WorkspaceOrder, SortsNumericallyAndLabelsSharedNames) {
  const Components::Schemas::WorkspaceCatalog catalog{
      kUserID,
      {named("a0000000-0000-4000-8000-000000000001", "Project 10", "p10"),
       named("a0000000-0000-4000-8000-000000000002", "Design", "design-2"),
       named("a0000000-0000-4000-8000-000000000003", "Atlas", "atlas"),
       named("a0000000-0000-4000-8000-000000000004", "Project 2", "p2"),
       named("a0000000-0000-4000-8000-000000000005", "Design", "design")}};
  std::vector<std::string> labels;
  for (const auto& listed : orderedWorkspaces(catalog)) labels.push_back(listed.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Atlas", "Design (design)", "Design (design-2)", "Project 2",
                                               "Project 10"}));
}

TEST(WorkspacePicture, InitialsOfTheFirstTwoPieces) {
  widgetsApplication();
  // Three pieces still give two letters.
  EXPECT_EQ(workspaceInitials("Design Team Alpha"), "DT");
  EXPECT_EQ(workspaceInitials("atlas"), "A");
  // The bytes are a small e with an acute accent, which must be upper-cased like an ASCII letter.
  EXPECT_EQ(workspaceInitials(QString::fromUtf8("\xC3\xA9lan vital")), QString::fromUtf8("\xC3\x89V"));
  // White space alone leaves no pieces after the split, hence no initials.
  EXPECT_EQ(workspaceInitials(" \t\n "), "");
}

TEST(WorkspaceUsage, TextsAndByteCounts) {
  widgetsApplication();
  EXPECT_EQ(usageText(std::nullopt).text, QString("Calculating disk usage") + QChar(0x2026));
  const UsageText failed = usageText(WorkspaceDiskUsage::unavailable("No access."));
  EXPECT_EQ(failed.text, "Disk usage unavailable");
  EXPECT_EQ(failed.tooltip, "No access.");
  EXPECT_EQ(usageText(WorkspaceDiskUsage::bytes(0)).text, "0 bytes on this computer");
  // The tooltip reads as the message, whatever characters it holds (Qt
  // renders a tooltip that looks like markup as rich text).
  for (const QString& message : {QString("Tom & Jerry\u2019s \"files\" aren't there."), QString("a <b>tag</b> & more"),
                                 QString("Caf\u00e9 &amp; literal")}) {
    SCOPED_TRACE(message.toStdString());
    const QString tooltip = usageText(WorkspaceDiskUsage::unavailable(message.toStdString())).tooltip;
    // Stands in for the tooltip window: it reads the string as HTML or as plain text by the same
    // test Qt uses, so the check holds whichever form plainToolTip() returns.
    QTextDocument shown;
    if (Qt::mightBeRichText(tooltip)) shown.setHtml(tooltip);
    else shown.setPlainText(tooltip);
    // The third message contains a literal entity, which must come out as its five characters and
    // not as a bare ampersand.
    EXPECT_EQ(shown.toPlainText().toStdString(), message.toStdString());
  }
  const struct {
    std::int64_t bytes;
    // Units are decimal, with 1 KB at 1000 bytes. The cases on either side of a rounding step
    // matter most: 999,499 stays "999 KB", while 999,999 rounds up into the next unit as "1 MB".
    // Megabytes may show one decimal and gigabytes two, and trailing zeros are dropped.
    const char* text;
  } counts[] = {{0, "0 bytes"},        {1, "1 byte"},        {999, "999 bytes"},  {1000, "1 KB"},
                {12'345, "12 KB"},     {999'499, "999 KB"},  {999'999, "1 MB"},   {1'500'000, "1.5 MB"},
                {2'250'000'000, "2.25 GB"}, {1'000'000'000'000, "1 TB"}};
  for (const auto& row : counts) EXPECT_EQ(formatFileByteCount(row.bytes), row.text) << row.bytes;
}

class WorkspaceSettingsTest : public ShellTest {
 protected:
  void TearDown() override {
    // The tab refers to the fixture's companion, so it has to go before the base class takes that
    // down.
    tab.reset();
    ShellTest::TearDown();
  }
  WorkspaceSettings& show() {
    tab = std::make_unique<WorkspaceSettings>(companion(), WorkspaceTabServices{clock, fileProvider, alerts});
    // A fixed size gives the tests that check fitting and cutting the same width on each run.
    tab->resize(540, 420);
    tab->show();
    settle();
    return *tab;
  }
  // Finds the label by object name, so it reads the text even while the list page is the current
  // one.
  QString emptyText() const { return tab->findChild<QLabel*>("emptyDescription")->text(); }
  std::unique_ptr<WorkspaceSettings> tab;
};

TEST_F(WorkspaceSettingsTest, EmptyStates) {
  // With no account the first of the three messages applies; the steps below then add an account
  // and a selection, one at a time.
  show();
  EXPECT_EQ(emptyText(), "Sign in from General to see your workspaces.");
  screenshot(*tab, "workspaces-signed-out");
  AccountMount empty(settings(), Components::Schemas::WorkspaceCatalog{kUserID, {}}, std::nullopt);
  State::accountMount(companion(), empty);
  // An account without a selection. The catalog is empty too, but the missing selection decides
  // the text.
  EXPECT_EQ(emptyText(), "Workspace settings are unavailable.");
  State::workspaceSelection(companion(), FinderWorkspaceSelection());
  // No test code calls render(): the texts follow from the model's changes alone.
  EXPECT_EQ(emptyText(), QString("You don") + QChar(0x2019) + "t have any workspaces yet.");
}

TEST_F(WorkspaceSettingsTest, RowsShowUsageAndAskBeforeRemoving) {
  startSignedIn(true);
  show();
  // Rows first read as calculating, so this waits until a measurement has come back and been
  // rendered.
  ASSERT_TRUE(runUntil([&] {
    const auto labels = tab->findChildren<QLabel*>("workspaceUsage");
    return labels.size() == 2 && labels[0]->text().endsWith("on this computer");
  }));
  const auto boxes = tab->findChildren<QCheckBox*>("workspaceSync");
  ASSERT_EQ(boxes.size(), 2);
  EXPECT_EQ(boxes[0]->accessibleName(), "Sync Design to this computer");
  EXPECT_EQ(boxes[0]->toolTip(), "Sync Design to this computer") << "the box has no text of its own";
  EXPECT_TRUE(boxes[0]->isChecked());
  screenshot(*tab, "workspaces");
  QWidget* designRow = boxes[0]->parentWidget();
  State::status(companion(), "Another status.");
  // Compares widget pointers: a status change renders everything again, and a rebuilt row would
  // have another address.
  EXPECT_EQ(tab->findChildren<QCheckBox*>("workspaceSync")[0]->parentWidget(), designRow) << "rows are kept by id";

  alerts->answers = {0};  // "Cancel"
  boxes[0]->click();
  // The click raises the flag before it returns, as confirmRemoval() runs at once up to the alert,
  // so this waits for the answer to be handled.
  ASSERT_TRUE(runUntil([&] { return !tab->showingRemoval(); }));
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0].message, "Remove \u201cDesign\u201d from this computer?");
  EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Cancel", "Remove from This Computer"}));
  EXPECT_EQ(alerts->shown[0].cancelButton, 0u);
  EXPECT_EQ(alerts->shown[0].destructiveButton, 1u);
  // After Cancel both the box and the stored selection must be as they were.
  EXPECT_TRUE(boxes[0]->isChecked());
  EXPECT_TRUE(companion().workspaceSelection()->includes(kWorkspaceA));

  alerts->answers = {1};  // "Remove from This Computer"
  boxes[0]->click();
  // Also waits for the end of the operation, since the selection can change while the companion is
  // still busy.
  ASSERT_TRUE(runUntil([&] { return !companion().workspaceSelection()->includes(kWorkspaceA) && !companion().busy(); }));
  settle();
  EXPECT_FALSE(boxes[0]->isChecked());
  // A workspace that isn't synced shows zero without being measured.
  EXPECT_EQ(tab->findChildren<QLabel*>("workspaceUsage")[0]->text(), "0 bytes on this computer");
}

TEST_F(WorkspaceSettingsTest, TheCheckboxesAccessibleToggleAsksAsAClickDoes) {
  // Assistive tools (screen readers, voice and switch control) toggle the
  // box through its accessible action, which emits no click: that must ask
  // and act as a click does, never leave the box showing what is not stored.
  startSignedIn(true);
  show();
  ASSERT_TRUE(runUntil([&] { return tab->findChildren<QCheckBox*>("workspaceSync").size() == 2; }));
  QCheckBox* box = tab->findChildren<QCheckBox*>("workspaceSync")[0];
  // Returns nothing because ASSERT_NE leaves the enclosing function with a plain return, which a
  // function with a result can't have.
  const auto toggle = [box] {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  };

  alerts->answers = {0};  // "Cancel"
  toggle();
  // Counting the alert matters: had the toggle started nothing, showingRemoval() would be false
  // from the outset and the wait would pass at once.
  ASSERT_TRUE(runUntil([&] { return alerts->shown.size() == 1 && !tab->showingRemoval(); }));
  EXPECT_TRUE(box->isChecked()) << "the box shows the stored choice";
  EXPECT_TRUE(companion().workspaceSelection()->includes(kWorkspaceA));

  alerts->answers = {1};  // "Remove from This Computer"
  toggle();
  ASSERT_TRUE(runUntil([&] { return !companion().workspaceSelection()->includes(kWorkspaceA) && !companion().busy(); }));
  settle();
  EXPECT_FALSE(box->isChecked());
  // The box is now clear, so this third toggle turns syncing on again.
  toggle();
  ASSERT_TRUE(runUntil([&] { return companion().workspaceSelection()->includes(kWorkspaceA) && !companion().busy(); }));
  settle();
  EXPECT_TRUE(box->isChecked());
  // The two alerts come from the two attempts to turn syncing off.
  EXPECT_EQ(alerts->shown.size(), 2u) << "turning on asks nothing";
}

TEST_F(WorkspaceSettingsTest, LongNamesAreCutToTheRowAndMarkupIsReadAsWritten) {
  // A name or slug longer than the row must not push the checkbox out of
  // sight; texts that look like markup reach screen readers as written.
  const std::string longName(200, 'W');
  // Holds both a tag and an entity, so reading it as rich text would change it visibly.
  const std::string markup = "<b>Bold</b> &amp; Co";
  const std::string longSlug = "slug-" + std::string(200, 's');
  AccountMount account(settings(),
                       Components::Schemas::WorkspaceCatalog{
                           kUserID,
                           {named("a0000000-0000-4000-8000-000000000001", longName, "long"),
                            named("a0000000-0000-4000-8000-000000000002", markup, longSlug)}},
                       std::nullopt);
  // The state is set directly and before show(), so the first render already has both rows.
  State::accountMount(companion(), account);
  State::workspaceSelection(companion(), FinderWorkspaceSelection());
  show();
  auto* list = tab->findChild<QScrollArea*>("workspaceList");
  ASSERT_NE(list, nullptr);
  const auto boxes = tab->findChildren<QCheckBox*>("workspaceSync");
  ASSERT_EQ(boxes.size(), 2);
  for (QCheckBox* box : boxes) {
    // The box's rectangle in viewport coordinates; being contained there means that it is visible
    // in full without scrolling.
    const QRect inView(box->mapTo(list->viewport(), QPoint(0, 0)), box->size());
    EXPECT_TRUE(list->viewport()->rect().contains(inView)) << box->accessibleName().toStdString();
  }
  // A row that refused to shrink would widen the list and bring this scroll bar up.
  EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
  screenshot(*tab, "workspaces-long-names");

  const auto names = tab->findChildren<QLabel*>("workspaceName");
  const auto slugs = tab->findChildren<QLabel*>("workspaceSlug");
  ASSERT_EQ(names.size(), 2);
  ASSERT_EQ(slugs.size(), 2);
  const auto rowOf = [&](const QList<QLabel*>& labels, const QString& whole) -> QLabel* {
    for (QLabel* label : labels) {
      // Matches on the accessible name, which holds the whole text even when the visible one is
      // cut, so the test doesn't depend on the order of the rows.
      if (label->accessibleName() == whole) return label;
    }
    return nullptr;
  };
  QLabel* cutName = rowOf(names, QString::fromStdString(longName));
  ASSERT_NE(cutName, nullptr);
  EXPECT_TRUE(cutName->text().endsWith(QChar(0x2026))) << cutName->text().toStdString();
  // The ellipsis alone would not prove a fit, so the width of the cut text is measured against the
  // label.
  EXPECT_LE(cutName->fontMetrics().horizontalAdvance(cutName->text()), cutName->contentsRect().width());
  QLabel* cutSlug = rowOf(slugs, QString::fromStdString(longSlug));
  ASSERT_NE(cutSlug, nullptr);
  EXPECT_TRUE(cutSlug->text().endsWith(QChar(0x2026)));

  QLabel* marked = rowOf(names, QString::fromStdString(markup));
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->text().toStdString(), markup) << "short enough to show whole, as text";
  EXPECT_EQ(marked->accessibleDescription().toStdString(), markup);
  // Which of the two boxes belongs to the markup row is found by its name, not assumed from
  // sorting.
  QCheckBox* markedBox = boxes[0]->accessibleName().contains("Bold") ? boxes[0] : boxes[1];
  EXPECT_EQ(markedBox->accessibleDescription().toStdString(), "Sync " + markup + " to this computer");
}

TEST_F(WorkspaceSettingsTest, ReloadsEveryThirtySecondsUnlessPushesAreEnabled) {
  const auto catalogRequests = [&] { return requestsTo(fake::FakeHost::api, "GET", "/v1/me/workspaces"); };
  // Both modes run the same steps, and only the expected counts differ.
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "push enabled" : "polling");
    freshContainer();
    if (push) loadedSettings = pushSettings("enabled", "production");
    startSignedIn(false);  // not mounted: every reload asks for the catalog
    // Signing in may request the catalog itself, so the counts below are relative to this one.
    const std::size_t before = catalogRequests();
    const std::size_t sleepsBefore = clock->requested().size();
    show();
    ASSERT_TRUE(runUntil([&] { return catalogRequests() == before + 1; }));
    settle();
    if (!push) {
      // The wait begins only once the reload has ended: advancing earlier
      // would pass a deadline that does not exist yet.
      ASSERT_TRUE(runUntil([&] { return clock->requested().size() > sleepsBefore; }));
    }
    // Moves the test's clock, so no real half minute passes.
    clock->advance(std::chrono::seconds(30));
    settle();
    if (!push) {
      ASSERT_TRUE(runUntil([&] { return catalogRequests() == before + 2; }));
    }
    settle();
    // With pushes the loop has ended after its first reload, which leaves 1. When polling, the
    // first reload and the one after the 30 seconds make 2.
    EXPECT_EQ(catalogRequests(), before + (push ? 1 : 2));
    tab->hide();
    tab->show();  // a new appearance reloads again, push or not
    // Hiding stopped the old loop and showing started another, which reloads at once: 2 requests
    // in all with pushes, 3 when polling.
    ASSERT_TRUE(runUntil([&] { return catalogRequests() == before + (push ? 2 : 3); }));
    tab.reset();
  }
}

TEST_F(WorkspaceSettingsTest, ABurstOfDownloadChangesMeasuresOnceAfterItEnds) {
  startSignedIn(true);
  show();
  // Each measurement of this account shows up as one enumerate call at the fake provider.
  const auto measurements = [&] { return fileProvider->calls("enumerate").size(); };
  ASSERT_TRUE(runUntil([&] { return measurements() == 1; }));
  // The 20 changes come 40 ms apart and so last about 800 ms. That is longer than the 500 ms
  // delay, so a timer that was not restarted by each change would fire during the burst.
  for (int change = 0; change < 20; ++change) {
    tab->materializedSetChanged();
    // Waits with the event loop running, so that the timer could fire here.
    QTest::qWait(40);
  }
  EXPECT_EQ(measurements(), 1u) << "nothing while the burst lasts";
  ASSERT_TRUE(runUntil([&] { return measurements() == 2; }));
  // Longer than the delay, so a second, unwanted measurement would have time to begin.
  QTest::qWait(700);
  EXPECT_EQ(measurements(), 2u);
}

// Subscribing to changes of the downloaded items asks the host daemon,
// which may accept and not answer: the GUI thread never waits for it, and a
// subscription that completes after the tab is gone is ended at once.
TEST_F(WorkspaceSettingsTest, SubscribingToDownloadChangesNeverWaitsOnTheGUIThread) {
  const AccountMount account = startSignedIn(true);
  // Keeps the registration from completing until it is released further down.
  fileProvider->holdObservations(true);
  show();
  ASSERT_TRUE(runUntil([&] { return !fileProvider->calls("observe").empty(); }));
  EXPECT_EQ(fileProvider->calls("observe").front().domain, "worker");
  ASSERT_TRUE(runUntil([&] { return fileProvider->calls("enumerate").size() == 1; }))
      << "the tab measures while the subscription waits";

  // Destroys the tab while its subscription is still pending.
  tab.reset();
  fileProvider->holdObservations(false);
  ASSERT_TRUE(runUntil([&] { return fileProvider->observationsMade() == 1; }));
  // keepObservation() finds the watch inactive and drops the observation instead of storing it.
  ASSERT_TRUE(runUntil([&] { return fileProvider->liveObservations() == 0; })) << "ended once it arrived";
  // Publishes a change after the tab is gone, which must reach no handler that would post to it.
  fileProvider->items().setMaterializedItems(accountDomain(account).identifier, {});
  settle();
}

TEST_F(WorkspaceSettingsTest, PicturesLoadOnlyWithARevisionAndShowWhyTheyFailed) {
  const AccountMount account = startSignedIn(true);
  WorkspaceSettingsImage picture(companion());
  auto withRevision = account.catalog().workspaces.at(0);
  // The picture is still hidden, so this only stores the entry; show() is what starts the load.
  picture.setEntry(withRevision, account.sessionID());  // no revision: no request
  const std::size_t before = requestsTo(fake::FakeHost::api, "GET", ".*avatars.*");
  picture.show();
  settle();
  // Without a revision load() returns before the fetch, and the tooltip keeps the workspace's
  // name.
  EXPECT_EQ(requestsTo(fake::FakeHost::api, "GET", ".*avatars.*"), before);
  EXPECT_EQ(picture.toolTip(), "Design");
  EXPECT_EQ(picture.initials(), "D");

  withRevision.avatarRevision = Uuid::random().wire();  // not in the stored catalog: the library refuses
  // The picture is visible now, so the new revision alone starts a load.
  picture.setEntry(withRevision, account.sessionID());
  ASSERT_TRUE(runUntil([&] { return !picture.imageError().isEmpty(); }));
  EXPECT_EQ(picture.toolTip(), "Sign in to Vantrel.");

  // Artwork whose bytes are no image, as the refreshed catalog names it.
  fake::setWorkspaceArtwork(*fake.state(), kWorkspaceA, "not an image");
  account.refresh(settings(), api(), {});  // as the extension's refresh would
  await(companion().reloadAccount());
  picture.setEntry(companion().accountMount()->catalog().workspaces.at(0), account.sessionID());
  // setEntry() clears the earlier error before it returns, because the load runs at once up to its
  // fetch. A non-empty error here therefore belongs to the new artwork.
  ASSERT_TRUE(runUntil([&] { return !picture.imageError().isEmpty(); }));
  EXPECT_EQ(picture.imageError(), "Workspace picture couldn\u2019t be read.");
  EXPECT_EQ(picture.toolTip(), "Workspace picture couldn\u2019t be read.");
  // The bytes arrived but could not be decoded, so no image may be set.
  EXPECT_TRUE(picture.image().isNull());
}

}  // namespace
}  // namespace vantrel::testing
