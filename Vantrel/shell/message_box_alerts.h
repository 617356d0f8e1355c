// MessageBoxAlerts: the shell's AlertPresenter: a plain-text QMessageBox,
// application modal, shown with open() so that no nested event loop runs
// while the model's coroutine waits for the answer.
#pragma once

#include "Vantrel/model/alert_presenter.h"

namespace vantrel {

class MessageBoxAlerts final : public AlertPresenter {
 public:
  // Raises the application's windows, shows the box and resumes with the
  // chosen button's index (-1 when closed otherwise). Texts from the service
  // are shown as plain text, never as rich text. GUI thread.
  QCoro::Task<int> present(Alert alert) override;
};

}  // namespace vantrel
