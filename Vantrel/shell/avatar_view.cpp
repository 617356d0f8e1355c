/*
 * Paints a fixed-size picture in one pass: the clip shape first, then either the image alone or a
 * wash with initials or a symbol on it. The setters store their value and ask for a repaint, so
 * the choice between the three is made anew at each paint.
 */
#include "Vantrel/shell/avatar_view.h"

#include <QPainter>
#include <QPainterPath>

namespace vantrel {

namespace {

constexpr double kPlaceholderOpacity = 0.12;
constexpr double kCornerRadius = 6.0;

}  // namespace

AvatarView::AvatarView(int size, Shape shape, Symbol symbol, QWidget* parent)
    : QWidget(parent), shape_(shape), symbol_(symbol) {
  setFixedSize(size, size);
  setAccessibleName(QString());
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void AvatarView::setImage(QImage image) {
  image_ = std::move(image);
  update();
}

void AvatarView::setInitials(QString initials) {
  initials_ = std::move(initials);
  update();
}

void AvatarView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  if (shape_ == Shape::circle) {
    clip.addEllipse(rect());
  } else {
    clip.addRoundedRect(rect(), kCornerRadius, kCornerRadius);
  }
  painter.setClipPath(clip);
  if (!image_.isNull()) {
    painter.drawImage(rect(), image_);
    return;
  }
  const QColor accent = palette().color(QPalette::Highlight);
  QColor wash = accent;
  wash.setAlphaF(kPlaceholderOpacity);
  painter.fillRect(rect(), wash);
  if (initials_.isEmpty()) {
    paintSymbol(painter, accent);
    return;
  }
  QFont font = painter.font();
  font.setBold(true);
  // Two fifths of the height, multiplied before the integer division: 32 pixels give 64 / 5 = 12.
  font.setPixelSize(height() * 2 / 5);
  painter.setFont(font);
  painter.setPen(accent);
  painter.drawText(rect(), Qt::AlignCenter, initials_);
}

void AvatarView::paintSymbol(QPainter& painter, const QColor& colour) const {
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  // The shapes are placed by fractions of the widget, so they grow with its size.
  const double w = width();
  const double h = height();
  if (symbol_ == Symbol::person) {
    painter.drawEllipse(QRectF(w * 0.36, h * 0.22, w * 0.28, h * 0.28));
    painter.drawRoundedRect(QRectF(w * 0.25, h * 0.54, w * 0.5, h * 0.26), w * 0.12, w * 0.12);
    return;
  }
  // The tab ends at 42 % of the height and the body begins at 36 %, so the two overlap into one
  // folder.
  painter.drawRoundedRect(QRectF(w * 0.2, h * 0.3, w * 0.28, h * 0.12), 2, 2);
  painter.drawRoundedRect(QRectF(w * 0.2, h * 0.36, w * 0.6, h * 0.36), 3, 3);
}

}  // namespace vantrel
