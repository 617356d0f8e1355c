// WrappedLabel: plain text from outside (the status line, a folder's path)
// in as many lines as it needs, broken between words. A word longer than
// the width (a path, a URL) runs past the label's edge, where it is cut,
// instead of widening the window beyond the screen; selected and copied,
// the text is whole. GUI thread only.
#pragma once

#include <QLabel>

namespace vantrel {

class WrappedLabel final : public QLabel {
 public:
  explicit WrappedLabel(QWidget* parent = nullptr);

  // One line high and nothing wide: the layout gives the width, and the
  // height follows from it.
  QSize minimumSizeHint() const override;
};

}  // namespace vantrel
