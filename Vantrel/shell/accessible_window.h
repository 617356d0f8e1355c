// Screen readers announce a window by its role. A top-level window built
// on a plain QWidget (the settings window, the sign-in window) is offered to
// them by Qt as a "filler", a piece of a window, so they do not announce it
// when it comes up; marked here, it is offered as the window it is.
// GUI thread only.
#pragma once

#include <QWidget>

namespace vantrel {

// Offers `window` (a top-level widget of class QWidget) to assistive tools
// with the window role. Call before it is first shown.
void markAsAccessibleWindow(QWidget& window);

}  // namespace vantrel
