// Enter in a window that is no dialog: a push button there ignores Enter,
// which then reaches the window; Linux desktops expect it to press the
// focused button, as Space does. GUI thread only.
#pragma once

#include <QKeyEvent>
#include <QWidget>

namespace vantrel {

// For a key press that reached `window`: when it is Enter or Return without
// modifiers and a visible, enabled push button of `window` has the focus,
// presses that button, accepts the event and returns true; otherwise leaves
// the event alone and returns false.
bool pressFocusedButtonOnEnter(QWidget& window, QKeyEvent& event);

}  // namespace vantrel
