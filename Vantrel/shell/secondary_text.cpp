#include "Vantrel/shell/secondary_text.h"

#include <QApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <cmath>

namespace vantrel {

namespace {

// 4.5:1 against the window, with enough to spare for the panels drawn on it
// (group boxes are a shade darker or lighter) and the rounding of colours.
constexpr double kLeastContrast = 5.0;

double linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
  return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

QColor mixed(const QColor& from, const QColor& toward, double share) {
  const auto channel = [share](double a, double b) { return a + (b - a) * share; };
  return QColor::fromRgbF(static_cast<float>(channel(from.redF(), toward.redF())),
                          static_cast<float>(channel(from.greenF(), toward.greenF())),
                          static_cast<float>(channel(from.blueF(), toward.blueF())));
}

void applySecondary(QWidget& label) {
  QPalette palette = label.palette();
  const QColor colour = secondaryTextColour(QApplication::palette(&label));
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, colour);
  }
  label.setPalette(palette);
}

// Tones the label again when the desktop's palette changes (a switch to a
// dark theme), since a palette set on a widget no longer follows the
// application's.
class SecondaryTextFollower final : public QObject {
 public:
  explicit SecondaryTextFollower(QWidget& label) : QObject(&label), label_(label) { label.installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool changed = event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange;
    if (watched == &label_ && changed && !applying_) {
      applying_ = true;  // the label's own new palette is a change too
      applySecondary(label_);
      applying_ = false;
    }
    return false;
  }

 private:
  QWidget& label_;
  bool applying_ = false;
};

}  // namespace

double contrastRatio(const QColor& first, const QColor& second) {
  const double a = luminance(first);
  const double b = luminance(second);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor secondaryTextColour(const QPalette& palette) {
  const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
  const QColor window = palette.color(QPalette::Active, QPalette::Window);
  if (contrastRatio(text, window) <= kLeastContrast) return text;
  // The contrast falls as the share of the window colour grows: find the
  // largest share that still keeps it.
  double kept = 0;
  double lost = 1;
  for (int step = 0; step < 16; ++step) {
    const double share = (kept + lost) / 2;
    (contrastRatio(mixed(text, window, share), window) >= kLeastContrast ? kept : lost) = share;
  }
  return mixed(text, window, kept);
}

void useSecondaryText(QWidget& label) {
  applySecondary(label);
  new SecondaryTextFollower(label);
}

}  // namespace vantrel
