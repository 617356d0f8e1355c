// ElidedLabel: a one-line plain-text label for texts of any length from
// outside (names, e-mail addresses, slugs): it never asks its layout for
// more width than it is given, and shows its text cut at the end, with an
// ellipsis, to the width it has, again after every resize or change of
// font. Screen readers get the whole text as its accessible name. GUI
// thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace vantrel {

class ElidedLabel final : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  // The whole text; shown cut to the label's width.
  void setFullText(const QString& text);
  const QString& fullText() const noexcept { return full_; }

  // As tall as one line, and nothing wide: the row decides the width.
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void elide();

  QString full_;  // what setFullText() was given; text() holds its cut form
};

}  // namespace vantrel
