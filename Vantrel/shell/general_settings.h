// GeneralSettings: the General tab: up to four sections, in this order:
// "Account" (when the configuration is loaded; the account row when an
// account record is installed and sign-out is possible, else "Sign In…" and,
// when sign-out is possible, "Sign Out"), "File Manager" (when mounted,
// mountable or a link waits: "Open Folder" and "Unmount", else "Mount";
// then "Connect Vantrel" when a link waits), "Software Updates" (with an
// update controller) and "Status" (the model's status, selectable plain
// text, and below it, until the user dismisses it, where the last unmount
// or sign-out kept unsynced files). The Account and File Manager sections
// are disabled while an action runs.
//
// It keeps no state but the account row, which is made anew only when the
// account's session changes. Buttons start the model's actions and do not
// wait for them. GUI thread only.
#pragma once

#include <QWidget>

#include <optional>

#include "Vantrel/model/companion.h"
#include "Vantrel/shell/settings_updates.h"

class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vantrel {

class SettingsAccountRow;

class GeneralSettings : public QWidget {
  Q_OBJECT

 public:
  // Both must outlive this widget.
  GeneralSettings(Companion& companion, SettingsUpdates& updates, QWidget* parent = nullptr);

  // Recomputes visibility, texts and enabled states from the model.
  void render();

  SettingsAccountRow* accountRow() const noexcept { return accountRow_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QPushButton* button(const char* objectName, const QString& title, QWidget* section);
  void renderAccount();
  void orderTabs();

  Companion& companion_;
  SettingsUpdates& updates_;
  QGroupBox* account_;
  QGroupBox* finder_;
  QGroupBox* software_;
  QPushButton* signIn_;
  QPushButton* signOut_;
  QPushButton* openInFinder_;
  QPushButton* unmount_;
  QPushButton* mount_;
  QPushButton* connect_;
  QPushButton* checkUpdates_;
  QLabel* status_;
  QWidget* preserved_;        // the unsynced files' folder with "Dismiss"; shown while the model has one
  QLabel* preservedText_;
  SettingsAccountRow* accountRow_ = nullptr;  // owned by account_; null without a row
  std::optional<Uuid> rowSession_;           // the session accountRow_ was made for
};

}  // namespace vantrel
