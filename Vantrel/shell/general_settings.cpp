/*
 * Builds the General tab's sections once and from then on shows or hides their buttons by what the
 * model and the update state say. A click starts an action and does not touch the widgets; the
 * change signals lead to render(), which reads the whole state afresh, so the order of the signals
 * does not matter. The account row is the exception: renderAccount() makes and deletes it as the
 * session changes, and orderTabs() then restores the Tab order.
 */
#include "Vantrel/shell/general_settings.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Vantrel/shell/secondary_text.h"
#include "Vantrel/shell/settings_account_row.h"
#include "Vantrel/shell/wrapped_label.h"

namespace vantrel {

namespace {

QString ellipsis(const char* text) { return QString(text) + QChar(0x2026); }

QGroupBox* section(const char* objectName, const char* title, QVBoxLayout* form) {
  auto* box = new QGroupBox(title);
  box->setObjectName(objectName);
  // The layout installs itself in the box; button() and renderAccount() rely on finding it there.
  new QVBoxLayout(box);
  form->addWidget(box);
  return box;
}

// Starts a model action and lets it run on; its outcome shows in the model.
template <class Action>
void start(Action action) {
  // The task runs from the call on, and dropping its handle does not cancel it. `action` ends with
  // this function, so it has to be a plain lambda that returns the model's task; a lambda that is
  // itself a coroutine would lose its captures at the first wait.
  QCoro::Task<> running = action();
}

}  // namespace

GeneralSettings::GeneralSettings(Companion& companion, SettingsUpdates& updates, QWidget* parent)
    : QWidget(parent), companion_(companion), updates_(updates) {
  auto* form = new QVBoxLayout(this);
  account_ = section("accountSection", "Account", form);
  finder_ = section("finderSection", "File Manager", form);
  software_ = section("softwareUpdatesSection", "Software Updates", form);
  QGroupBox* status = section("statusSection", "Status", form);
  form->addStretch();

  signIn_ = button("signIn", ellipsis("Sign In"), account_);
  signOut_ = button("signOut", "Sign Out", account_);
  openInFinder_ = button("openInFinder", "Open Folder", finder_);
  unmount_ = button("unmount", "Unmount", finder_);
  mount_ = button("mountInFinder", "Mount", finder_);
  connect_ = button("connectVantrel", "Connect Vantrel", finder_);
  checkUpdates_ = button("checkForUpdates", ellipsis("Check for Updates"), software_);
  status_ = new WrappedLabel(status);
  status_->setObjectName("status");
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  useSecondaryText(*status_);
  status->layout()->addWidget(status_);
  preserved_ = new QWidget(status);
  preserved_->setObjectName("preservedFiles");
  auto* preservedLine = new QHBoxLayout(preserved_);
  preservedLine->setContentsMargins(0, 0, 0, 0);
  preservedText_ = new WrappedLabel;
  preservedText_->setObjectName("preservedFilesText");
  preservedText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  auto* dismiss = new QPushButton("Dismiss");
  // orderTabs() finds the button by this name.
  dismiss->setObjectName("dismissPreservedFiles");
  preservedLine->addWidget(preservedText_, 1);
  preservedLine->addWidget(dismiss);
  status->layout()->addWidget(preserved_);
  connect(dismiss, &QPushButton::clicked, this, [this] { companion_.dismissPreservedFiles(); });

  connect(signIn_, &QPushButton::clicked, this, [this] { start([this] { return companion_.connectAccount(true); }); });
  connect(signOut_, &QPushButton::clicked, this, [this] { start([this] { return companion_.signOut(); }); });
  connect(openInFinder_, &QPushButton::clicked, this, [this] { start([this] { return companion_.openInFinder(); }); });
  connect(unmount_, &QPushButton::clicked, this, [this] { start([this] { return companion_.unmount(); }); });
  connect(mount_, &QPushButton::clicked, this, [this] { start([this] { return companion_.mount(); }); });
  connect(connect_, &QPushButton::clicked, this, [this] { start([this] { return companion_.connectForReveal(); }); });
  connect(checkUpdates_, &QPushButton::clicked, this, [this] {
    // Looked up at the click, as there may be no controller.
    if (updates_.controller()) updates_.controller()->checkForUpdates();
  });

  for (auto changed : {&Companion::statusChanged, &Companion::modeChanged, &Companion::mountedChanged,
                       &Companion::busyChanged, &Companion::accountMountChanged, &Companion::canSignOutChanged,
                       &Companion::revealToConnectChanged, &Companion::preservedFilesChanged}) {
    connect(&companion_, changed, this, &GeneralSettings::render);
  }
  connect(&updates_, &SettingsUpdates::updateAvailableChanged, this, &GeneralSettings::render);
  connect(&updates_, &SettingsUpdates::canCheckChanged, this, &GeneralSettings::render);
  // Last, because it may make the account row and order the tabs, which needs the buttons above.
  render();
}

QPushButton* GeneralSettings::button(const char* objectName, const QString& title, QWidget* section) {
  auto* created = new QPushButton(title, section);
  created->setObjectName(objectName);
  section->layout()->addWidget(created);
  return created;
}

void GeneralSettings::render() {
  const bool busy = companion_.busy();
  account_->setVisible(companion_.mode().has_value());
  account_->setEnabled(!busy);
  renderAccount();

  // Any one of the three brings at least one button below, so the section is not shown empty:
  // mounted gives Open Folder and Unmount, canMount() alone gives Mount, canConnectForReveal()
  // gives Connect Vantrel.
  finder_->setVisible(companion_.mounted() || companion_.canMount() || companion_.canConnectForReveal());
  finder_->setEnabled(!busy);
  openInFinder_->setVisible(companion_.mounted());
  unmount_->setVisible(companion_.mounted());
  mount_->setVisible(!companion_.mounted() && companion_.canMount());
  connect_->setVisible(companion_.canConnectForReveal());

  software_->setVisible(updates_.controller() != nullptr);
  checkUpdates_->setText(updates_.updateAvailable() ? ellipsis("Update Available") : ellipsis("Check for Updates"));
  checkUpdates_->setEnabled(updates_.canCheck());

  status_->setText(QString::fromStdString(companion_.status()));
  const auto& preserved = companion_.preservedFiles();
  preserved_->setVisible(preserved.has_value());
  if (preserved) preservedText_->setText(QString::fromStdString("Unsynced files are at " + preserved->string() + "."));
}

void GeneralSettings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  orderTabs();  // moving the tab into its window may have reordered it
}

// The row is made after the buttons below it, so it would come after them
// in the Tab order: they follow it again, in the order they are seen.
void GeneralSettings::orderTabs() {
  if (accountRow_ == nullptr) return;
  QWidget* previous = accountRow_->findChild<QPushButton*>("accountSignOut");
  for (QWidget* next : std::initializer_list<QWidget*>{signIn_, signOut_, openInFinder_, unmount_, mount_, connect_,
                                                       checkUpdates_, findChild<QWidget*>("dismissPreservedFiles")}) {
    // Each call places one widget right after another, so the chain has to run from the row's
    // button onward.
    QWidget::setTabOrder(previous, next);
    previous = next;
  }
}

void GeneralSettings::renderAccount() {
  const auto& account = companion_.accountMount();
  const bool showsRow = account.has_value() && companion_.canSignOut();
  const std::optional<Uuid> session = showsRow ? std::optional<Uuid>(account->sessionID()) : std::nullopt;
  // Rebuilt only for another session: a render for any other change, such as the busy state, keeps
  // the row as it is.
  if (session != rowSession_) {
    // Cleared as well as deleted, since orderTabs() takes null to mean no row.
    delete accountRow_;
    accountRow_ = nullptr;
    if (session) {
      accountRow_ = new SettingsAccountRow(companion_, *session, account_);
      // Above the buttons; the cast holds because section() gave the box a QVBoxLayout.
      static_cast<QVBoxLayout*>(account_->layout())->insertWidget(0, accountRow_);
      orderTabs();
    }
    rowSession_ = session;
  }
  signIn_->setVisible(!showsRow);
  // The row has its own sign-out button. This one is for a model that can sign out but has no
  // account mount, where Sign In shows beside it.
  signOut_->setVisible(!showsRow && companion_.canSignOut());
}

}  // namespace vantrel
