/*
 * Plain format shows markup in outside text literally, and a minimum independent of the text lets
 * layouts squeeze long words.
 */
#include "Vantrel/shell/wrapped_label.h"

#include <QFontMetrics>

namespace vantrel {

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
}

QSize WrappedLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  return {margins.left() + margins.right(), fontMetrics().height() + margins.top() + margins.bottom()};
}

}  // namespace vantrel
