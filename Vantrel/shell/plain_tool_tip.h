// Tooltips for texts that come from outside (service names, e-mail
// addresses, error descriptions, the status): Qt renders a tooltip as rich
// text when it merely looks like markup, so such a text is shown as written
// only if it is handed over in its escaped rich-text form, and a text that
// does not look like markup must not be escaped (it would show "&amp;").
// Screen readers take a widget's tooltip as its description, escaped form
// and all, so a widget gets the text itself as its description beside it.
#pragma once

#include <QString>
#include <QTextDocument>
#include <QWidget>

namespace vantrel {

inline QString plainToolTip(const QString& text) {
  return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

inline void setPlainToolTip(QWidget& widget, const QString& text) {
  widget.setToolTip(plainToolTip(text));
  widget.setAccessibleDescription(text);
}

}  // namespace vantrel
