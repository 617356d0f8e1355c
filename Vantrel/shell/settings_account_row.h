// SettingsAccountRow: the signed-in account in the General tab: the profile
// photo (or the initials, or a person symbol), the name ("Vantrel account"
// without one), a second line (the e-mail; "Sign In Again…" after a
// sign-in-required failure; "Profile unavailable"; "Loading profile…") and
// "Sign Out".
//
// It loads the profile, then the photo, for the session it was made for.
// The load starts when the row is shown, is cancelled when it is hidden or
// destroyed, and starts again when "Sign In Again…" has run (whatever its
// outcome). A cancelled load writes nothing; a rerun keeps what is shown
// until its own result arrives. Every coroutine of the row stops with it:
// one that resumes after the row was destroyed (a sign-in that the model
// ends while the application quits) touches nothing. GUI thread only.
#pragma once

#include <QWidget>

#include <exception>
#include <optional>
#include <stop_token>

#include "Vantrel/model/companion.h"
#include "Vantrel/shell/avatar_view.h"
#include "Vantrel/shell/elided_label.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace vantrel {

class SettingsAccountRow : public QWidget {
  Q_OBJECT

 public:
  SettingsAccountRow(Companion& companion, Uuid session, QWidget* parent = nullptr);
  ~SettingsAccountRow() override;

  const Uuid& session() const noexcept { return session_; }
  const std::optional<AccountProfile>& profile() const noexcept { return profile_; }
  bool photoError() const noexcept { return photoError_; }
  int reloads() const noexcept { return reload_; }
  AvatarView& photo() noexcept { return *photo_; }

  // Recomputes the row from its view state.
  void render();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void restart();
  void cancel();
  QCoro::Task<> load(std::stop_token stop);
  // `alive` is stopped when the row is destroyed.
  QCoro::Task<> signInAgain(std::stop_token alive);

  Companion& companion_;
  Uuid session_;
  std::optional<AccountProfile> profile_;
  QImage image_;                    // the decoded photo; null for none
  std::exception_ptr profileError_;  // the last profile load's failure
  bool photoError_ = false;
  int reload_ = 0;                   // bumped to load again
  std::stop_source running_;         // the running load's cancellation
  std::stop_source alive_;           // stopped by the destructor

  AvatarView* photo_;
  ElidedLabel* title_;  // name and e-mail: one line each, cut to the row
  QStackedWidget* second_;
  ElidedLabel* email_;
  QPushButton* signInAgain_;
  QLabel* unavailable_;
  QLabel* loading_;
  QPushButton* signOut_;
};

}  // namespace vantrel
