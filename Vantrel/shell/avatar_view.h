// AvatarView: a small picture drawn by hand: the loaded image, or a
// placeholder of the accent colour at 12 % with initials (or a symbol when
// there are none) in the accent colour, clipped to a circle (the account
// photo) or a rounded square (workspace artwork). Hidden from accessibility.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

namespace vantrel {

class AvatarView : public QWidget {
  Q_OBJECT

 public:
  enum class Shape { circle, roundedSquare };
  enum class Symbol { person, folder };

  AvatarView(int size, Shape shape, Symbol symbol, QWidget* parent = nullptr);

  void setImage(QImage image);
  void setInitials(QString initials);
  const QImage& image() const noexcept { return image_; }
  const QString& initials() const noexcept { return initials_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void paintSymbol(class QPainter& painter, const QColor& colour) const;

  Shape shape_;
  Symbol symbol_;
  QImage image_;     // shown when not null
  QString initials_; // the placeholder's text; the symbol when empty
};

}  // namespace vantrel
