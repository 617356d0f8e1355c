/*
 * Shows an account as a photo, a name and a second line beside a "Sign Out" button, and loads
 * first the profile and then the photo from the model. Showing the row starts a load under a fresh
 * stop token; hiding or destroying the row stops that token, and a load checks it after each wait
 * before touching the row. Results and errors are stored in fields, which render() turns into what
 * is seen. Signing in again has a token of its own, stopped by destruction and not by hiding, so
 * it carries on while the row is hidden.
 */
#include "Vantrel/shell/settings_account_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Vantrel/model/finder_reveal.h"
#include "Vantrel/shell/plain_tool_tip.h"
#include "Vantrel/shell/secondary_text.h"

namespace vantrel {

namespace {

constexpr int kPhotoSize = 36;
constexpr int kLineSpacing = 2;  // between the name and the second line

// A text button drawn as a link: link colour, underlined, no frame or
// padding, at its natural size (the stack would otherwise stretch it to the
// row's width), with a highlight while it has the keyboard focus.
void styleAsLink(QPushButton& button) {
  button.setFlat(true);
  button.setCursor(Qt::PointingHandCursor);
  button.setStyleSheet(
      "QPushButton { border: none; padding: 0px; margin: 0px; text-align: left; color: palette(link); }"
      "QPushButton:disabled { color: palette(mid); }"
      "QPushButton:focus { background: palette(highlight); color: palette(highlighted-text); }");
  QFont underlined = button.font();
  underlined.setUnderline(true);
  button.setFont(underlined);
  // The style sheet and the font must be in effect before the size is read: it is fixed once here,
  // so a longer title set later would be cut off.
  button.ensurePolished();
  button.setFixedSize(button.sizeHint());
}

QLabel* secondaryLabel(const QString& text, const char* objectName) {
  auto* label = new QLabel(text);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);
  useSecondaryText(*label);
  return label;
}

}  // namespace

// The session is fixed for the row's life. Building the row starts no load: render() shows
// "Loading profile…" until showEvent() starts one.
SettingsAccountRow::SettingsAccountRow(Companion& companion, Uuid session, QWidget* parent)
    : QWidget(parent), companion_(companion), session_(std::move(session)) {
  setObjectName("accountRow");
  photo_ = new AvatarView(kPhotoSize, AvatarView::Shape::circle, AvatarView::Symbol::person);
  photo_->setObjectName("profilePhoto");
  title_ = new ElidedLabel;
  title_->setObjectName("accountName");
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  email_ = new ElidedLabel;
  email_->setObjectName("accountEmail");
  useSecondaryText(*email_);
  signInAgain_ = new QPushButton(QString("Sign In Again") + QChar(0x2026));
  signInAgain_->setObjectName("signInAgain");
  styleAsLink(*signInAgain_);
  unavailable_ = secondaryLabel("Profile unavailable", "profileUnavailable");
  loading_ = secondaryLabel(QString("Loading profile") + QChar(0x2026), "loadingProfile");
  loading_->setToolTip("Loading profile");
  second_ = new QStackedWidget;
  for (QWidget* line : std::initializer_list<QWidget*>{email_, signInAgain_, unavailable_, loading_}) {
    second_->addWidget(line);
  }
  signOut_ = new QPushButton("Sign Out");
  signOut_->setObjectName("accountSignOut");

  second_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(kLineSpacing);
  lines->addWidget(title_);
  lines->addWidget(second_);
  auto* row = new QHBoxLayout(this);
  row->setSpacing(10);
  row->setContentsMargins(0, 2, 0, 2);
  row->addWidget(photo_);
  row->addLayout(lines, 1);
  row->setAlignment(lines, Qt::AlignVCenter);  // the two lines stay together in a taller row
  row->addWidget(signOut_);

  // The task object is dropped at once, but a QCoro coroutine runs on without it, so the click
  // does not wait.
  connect(signOut_, &QPushButton::clicked, this, [this] { QCoro::Task<> signingOut = companion_.signOut(); });
  connect(signInAgain_, &QPushButton::clicked, this,
          [this] { QCoro::Task<> signingIn = signInAgain(alive_.get_token()); });
  render();
}

SettingsAccountRow::~SettingsAccountRow() {
  // Stops both kinds of work: alive_ for a pending sign-in, cancel() for a load. Their coroutines
  // can outlive the row and learn from the tokens that it is gone.
  alive_.request_stop();
  cancel();
}

void SettingsAccountRow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  restart();
}

void SettingsAccountRow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  cancel();
}

void SettingsAccountRow::cancel() { running_.request_stop(); }

void SettingsAccountRow::restart() {
  // The old source is stopped before it is replaced; afterwards nothing could stop the earlier
  // load, and two would write the same fields.
  cancel();
  running_ = std::stop_source();
  QCoro::Task<> loading = load(running_.get_token());
}

QCoro::Task<> SettingsAccountRow::signInAgain(std::stop_token alive) {
  QCoro::Task<> signingIn = companion_.connectAccount(true);
  co_await signingIn;
  if (alive.stop_requested()) co_return;  // the row is gone: `this` is freed
  ++reload_;
  // A hidden row needs no load now, since showEvent() starts one.
  if (isVisible()) restart();
}

QCoro::Task<> SettingsAccountRow::load(std::stop_token stop) {
  // After every wait: a cancelled run touches nothing, not even `this`.
  profileError_ = nullptr;
  // Clears an earlier error from view. A profile from an earlier load stays shown meanwhile, as
  // render() prefers it.
  render();
  AccountProfile loaded;
  try {
    QCoro::Task<AccountProfile> loading = companion_.profile(session_, stop);
    loaded = co_await loading;
  } catch (...) {
    if (stop.stop_requested()) co_return;
    // The old profile has to go, or render() would show it in place of the error.
    profile_.reset();
    image_ = QImage();
    profileError_ = std::current_exception();
    render();
    co_return;
  }
  if (stop.stop_requested()) co_return;
  profile_ = loaded;
  photoError_ = false;
  // Name and address appear now, without waiting for the photo.
  render();
  std::optional<Bytes> data;
  try {
    QCoro::Task<std::optional<Bytes>> fetching = companion_.profilePicture(loaded, session_, stop);
    data = co_await fetching;
  } catch (...) {
    if (stop.stop_requested()) co_return;
    data.reset();
    // A failed photo leaves the profile standing; the failure shows in the photo's tooltip.
    photoError_ = true;
  }
  if (stop.stop_requested()) co_return;
  image_ = QImage();
  if (data) {
    // Untrusted bytes: decoded only by Qt's image readers; an undecodable
    // photo counts as a failed one ("Your profile photo could not be read.").
    image_ = QImage::fromData(reinterpret_cast<const uchar*>(data->data()), static_cast<int>(data->size()));
    if (image_.isNull()) photoError_ = true;
  }
  render();
}

void SettingsAccountRow::render() {
  photo_->setImage(image_);
  photo_->setInitials(profile_ ? QString::fromStdString(profile_->initials()) : QString());
  photo_->setToolTip(photoError_ ? "Profile photo unavailable" : "Profile photo");
  const QString name = profile_ ? QString::fromStdString(profile_->name()) : QString();
  title_->setFullText(name.isEmpty() ? QString("Vantrel account") : name);
  setPlainToolTip(*title_, profile_ ? name : QString("Vantrel account"));
  // Tested in this order, a profile wins over an error, and with neither the row shows the loading
  // line.
  if (profile_) {
    email_->setFullText(QString::fromStdString(profile_->email));
    setPlainToolTip(*email_, QString::fromStdString(profile_->email));
    second_->setCurrentWidget(email_);
  } else if (profileError_ && isSignInRequiredError(profileError_)) {
    second_->setCurrentWidget(signInAgain_);
  } else if (profileError_) {
    setPlainToolTip(*unavailable_, QString::fromStdString(describeError(profileError_).description));
    second_->setCurrentWidget(unavailable_);
  } else {
    second_->setCurrentWidget(loading_);
  }
  // As tall as the line it shows, so the two lines sit kLineSpacing apart.
  second_->setFixedHeight(second_->currentWidget()->sizeHint().height());
}

}  // namespace vantrel
