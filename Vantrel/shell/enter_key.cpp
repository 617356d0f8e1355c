/*
 * Acts only when key, modifiers and focused button all fit; the click is animated, so the button
 * is seen going down.
 */
#include "Vantrel/shell/enter_key.h"

#include <QPushButton>

namespace vantrel {

bool pressFocusedButtonOnEnter(QWidget& window, QKeyEvent& event) {
  const bool enter = event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
  auto* button = qobject_cast<QPushButton*>(window.focusWidget());
  if (!enter || event.modifiers() != Qt::NoModifier || button == nullptr || !button->isEnabled() ||
      !button->isVisible()) {
    return false;
  }
  button->animateClick();
  event.accept();
  return true;
}

}  // namespace vantrel
