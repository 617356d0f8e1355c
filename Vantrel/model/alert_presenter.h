// AlertPresenter: how the model asks the user a question (the "Show in
// Finder" alerts). The shell shows a plain-text message box, application
// modal, without a nested event loop; tests answer from a script.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace vantrel {

struct Alert {
  std::string message;          // the bold first line
  std::string informativeText;  // the text below it
  std::vector<std::string> buttons;  // in order; the first is the default
  // The button that cancels (Escape chooses it), and one that destroys
  // something (shown as such); none: neither.
  std::optional<std::size_t> cancelButton{};
  std::optional<std::size_t> destructiveButton{};
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Brings the application forward, shows `alert` and resumes with the index
  // of the chosen button once the user has answered (-1 when the box was
  // dismissed without a button). GUI thread.
  virtual QCoro::Task<int> present(Alert alert) = 0;

 protected:
  AlertPresenter() = default;
};

}  // namespace vantrel
