// The account row: its lines and photo in each state of its load, the
// photo's failures, hiding mid-load, and "Sign In Again…" loading again.
#include "Vantrel/shell/settings_account_row.h"

#include <QBuffer>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include "Vantrel/shell/shell_test_support.h"
#include "sync/account/account_test_support.h"
#include "sync/account/session.h"
#include "testing/fake_service/fake_avatars.h"

namespace vantrel::testing {
namespace {

// A small PNG image.
std::string pngBytes() {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

class AccountRowTest : public ShellTest {
 protected:
  void TearDown() override {
    row.reset();
    ShellTest::TearDown();
  }

  SettingsAccountRow& show(const Uuid& session) {
    row = std::make_unique<SettingsAccountRow>(companion(), session);
    row->resize(460, 48);
    row->show();
    return *row;
  }
  QString secondLine() const {
    return row->findChild<QStackedWidget*>()->currentWidget()->property("text").toString();
  }
  QString title() const { return row->findChild<QLabel*>("accountName")->text(); }

  // Signed in with tokens that carry `profile`, the model started.
  AccountMount startWith(std::optional<AccountProfile> profile) {
    signIn(std::chrono::hours(1), std::move(profile));
    const AccountMount account = installAccount();
    await(companion().start());
    settle();
    return account;
  }

  std::unique_ptr<SettingsAccountRow> row;
};

TEST_F(AccountRowTest, ShowsTheLoadedProfileWithInitialsUntilAPhoto) {
  const AccountMount account = startWith(AccountProfile{"Ada", "Lovelace", "ada@vantrel.test", std::nullopt});
  {
    // The load waits for the session's lock, held by another process, so
    // the loading state is there to see (a load can end before show() returns).
    ChildLockHolder holder(directory() / Session::kLockFile);
    show(account.sessionID());
    EXPECT_EQ(secondLine(), QString("Loading profile") + QChar(0x2026));
    EXPECT_EQ(title(), "Vantrel account");
  }
  ASSERT_TRUE(runUntil([&] { return row->profile().has_value(); }));
  settle();
  EXPECT_EQ(title(), "Ada Lovelace");
  EXPECT_EQ(secondLine(), "ada@vantrel.test");
  EXPECT_EQ(row->photo().initials(), "AL");
  EXPECT_EQ(row->photo().toolTip(), "Profile photo");
  screenshot(*row, "account-row-loaded");
}

// The name and the second line sit 2 points apart, whatever the second line
// holds, and "Sign In Again…" is drawn and sized as the link it is.
TEST_F(AccountRowTest, TheTwoLinesSitTwoPointsApartAndSignInAgainIsALink) {
  const AccountMount account = startWith(AccountProfile{"Ada", "Lovelace", "ada@vantrel.test", std::nullopt});
  // The gap between the two lines' boxes, each box as tall as its text.
  const auto gapBelowTheName = [&](const char* line) {
    const QWidget* name = row->findChild<QLabel*>("accountName");
    const QWidget* second = row->findChild<QWidget*>(line);
    EXPECT_EQ(name->height(), name->sizeHint().height());
    EXPECT_EQ(second->height(), second->sizeHint().height()) << "no space inside the second line";
    return second->mapTo(row.get(), QPoint(0, 0)).y() - name->mapTo(row.get(), QPoint(0, name->height())).y();
  };
  for (const bool signedIn : {true, false}) {
    SCOPED_TRACE(signedIn ? "the e-mail" : "Sign In Again");
    show(signedIn ? account.sessionID() : Uuid::random());
    row->resize(460, 80);  // taller than the two lines need, as in the form
    ASSERT_TRUE(runUntil([&] { return row->profile().has_value() || !secondLine().startsWith("Loading"); }));
    settle();
    EXPECT_EQ(gapBelowTheName(signedIn ? "accountEmail" : "signInAgain"), 2);
  }
  auto* link = row->findChild<QPushButton*>("signInAgain");
  EXPECT_TRUE(link->font().underline());
  EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(link->width(), link->sizeHint().width()) << "as wide as its text, not the row";
  EXPECT_EQ(link->palette().color(QPalette::ButtonText), link->palette().color(QPalette::Link));
}

TEST_F(AccountRowTest, WithoutNamesTheTitleIsGenericAndTheInitialsComeFromTheEmail) {
  const AccountMount account = startWith(AccountProfile{std::nullopt, "  ", "zoe@vantrel.test", std::nullopt});
  show(account.sessionID());
  ASSERT_TRUE(runUntil([&] { return row->profile().has_value(); }));
  EXPECT_EQ(title(), "Vantrel account");
  EXPECT_EQ(row->findChild<QLabel*>("accountName")->toolTip(), "");
  EXPECT_EQ(row->photo().initials(), "Z");
}

TEST_F(AccountRowTest, ALongNameAndEmailAreCutSoSignOutStaysInTheRow) {
  // Each is one line: a long one must neither widen the settings window nor
  // push "Sign Out" out of the row; screen readers still get it whole.
  const std::string first(120, 'N');
  const std::string email = std::string(150, 'e') + "@vantrel.test";
  const AccountMount account = startWith(AccountProfile{first, "Long", email, std::nullopt});
  show(account.sessionID());
  ASSERT_TRUE(runUntil([&] { return row->profile().has_value(); }));
  settle();
  EXPECT_LE(row->minimumSizeHint().width(), 460);
  auto* signOut = row->findChild<QPushButton*>("accountSignOut");
  ASSERT_NE(signOut, nullptr);
  EXPECT_TRUE(row->rect().contains(QRect(signOut->mapTo(row.get(), QPoint(0, 0)), signOut->size())));
  auto* name = row->findChild<QLabel*>("accountName");
  auto* shownEmail = row->findChild<QLabel*>("accountEmail");
  EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
  EXPECT_TRUE(shownEmail->text().endsWith(QChar(0x2026))) << shownEmail->text().toStdString();
  EXPECT_EQ(name->accessibleName().toStdString(), first + " Long");
  EXPECT_EQ(shownEmail->accessibleName().toStdString(), email);
  screenshot(*row, "account-row-long-texts");
}

TEST_F(AccountRowTest, AnotherSessionOffersSignInAgainWhichLoadsOnceMore) {
  startWith(AccountProfile{"Ada", "Lovelace", "ada@vantrel.test", std::nullopt});
  show(Uuid::random());
  ASSERT_TRUE(runUntil([&] { return secondLine() == QString("Sign In Again") + QChar(0x2026); }));
  EXPECT_EQ(row->photo().initials(), "");
  screenshot(*row, "account-row-sign-in-again");

  // The sign-in is cancelled in the browser window; the row loads again anyway.
  companion().browser();  // the browser exists; its window closing cancels
  desktop->onOpenURL = [this](const std::string&) { companion().browser().windowShouldClose(); };
  row->findChild<QPushButton*>("signInAgain")->click();
  ASSERT_TRUE(runUntil([&] { return row->reloads() == 1 && !companion().busy(); }));
  EXPECT_EQ(companion().status(), "Sign-in canceled.");
}

// Quitting while "Sign In Again…" waits for the browser: the window (and the
// row in it) goes first, then the model, whose shutdown ends the sign-in and
// resumes the row's task, which must not touch the freed row (the sanitizer
// run catches a use after free).
TEST_F(AccountRowTest, QuittingWhileSignInAgainWaitsLeavesTheFreedRowAlone) {
  signIn();
  installAccount();
  auto model = std::make_unique<Companion>(environment());
  await(model->start());
  row = std::make_unique<SettingsAccountRow>(*model, Uuid::random());
  row->show();
  ASSERT_TRUE(runUntil([&] { return secondLine() == QString("Sign In Again") + QChar(0x2026); }));
  row->findChild<QPushButton*>("signInAgain")->click();
  ASSERT_TRUE(runUntil([&] { return model->browser().signingIn(); }));

  row.reset();
  model.reset();  // ends the waiting sign-in, which resumes the row's task
  settle();
}

TEST_F(AccountRowTest, HidingCancelsTheLoadSilently) {
  const AccountMount account = startWith(AccountProfile{"Ada", "Lovelace", "ada@vantrel.test", std::nullopt});
  {
    // Another process holds the session's lock, so the load is still waiting
    // for it when the row hides, however fast it would otherwise end (it can
    // end before show() returns).
    ChildLockHolder holder(directory() / Session::kLockFile);
    show(account.sessionID());
    row->hide();
    settle();
  }
  settle();
  EXPECT_FALSE(row->profile());
  EXPECT_EQ(secondLine(), QString("Loading profile") + QChar(0x2026));
  row->show();
  ASSERT_TRUE(runUntil([&] { return row->profile().has_value(); }));
}

TEST_F(AccountRowTest, APhotoIsShownAndAnUnreadableOneOnlyChangesTheTooltip) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "a PNG photo" : "bytes that are no image");
    freshContainer();
    fake::setPersonalPicture(*fake.state(), kUserID, readable ? pngBytes() : std::string("not an image"), "image/png");
    const AccountMount account = startWith(AccountProfile{"Ada", "Lovelace", "ada@vantrel.test", std::nullopt});
    show(account.sessionID());
    ASSERT_TRUE(runUntil([&] { return !row->photo().image().isNull() || row->photoError(); }));
    EXPECT_EQ(row->photo().image().isNull(), !readable);
    EXPECT_EQ(row->photo().toolTip(), readable ? "Profile photo" : "Profile photo unavailable");
    EXPECT_EQ(title(), "Ada Lovelace");
    EXPECT_EQ(secondLine(), "ada@vantrel.test");
    row.reset();
  }
}

}  // namespace
}  // namespace vantrel::testing
