/*
 * Builds one icon from the PNG resources and, for the tray, puts it behind an engine that passes
 * painting, sizes and pixmaps on to it and adds a theme name. The engine keeps its own QIcon, so
 * the wrapped pictures live as long as the tray icon does.
 */
#include "Vantrel/shell/app_icons.h"

#include <QIconEngine>
#include <QPainter>

#include <utility>

namespace vantrel {

namespace {

constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// Pictures of one icon under another name: what QIcon::name() reports is
// what the tray hands a StatusNotifierItem host as its icon name.
class NamedIconEngine final : public QIconEngine {
 public:
  NamedIconEngine(QIcon pictures, QString name) : pictures_(std::move(pictures)), name_(std::move(name)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    pictures_.paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return pictures_.actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return pictures_.pixmap(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return pictures_.availableSizes(mode, state);
  }
  QString iconName() override { return name_; }
  bool isNull() override { return pictures_.isNull(); }
  QString key() const override { return "VantrelNamedIcon"; }
  // QIcon clones its engine when a shared copy is changed; the copy has to carry the name as well
  // as the pictures.
  QIconEngine* clone() const override { return new NamedIconEngine(pictures_, name_); }

 private:
  QIcon pictures_;
  QString name_;
};

}  // namespace

QIcon applicationIcon() {
  QIcon icon;
  for (const int size : kSizes) icon.addFile(QString(":/icons/vantrel-%1.png").arg(size), QSize(size, size));
  return icon;
}

// The QIcon takes ownership of the engine.
QIcon trayIcon() { return QIcon(new NamedIconEngine(applicationIcon(), kTrayIconName)); }

}  // namespace vantrel
