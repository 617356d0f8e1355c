/*
 * Gives marked plain QWidget windows the accessible window role, through a Qt factory installed
 * once and a property set on each window.
 */
#include "Vantrel/shell/accessible_window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>

namespace vantrel {

namespace {

constexpr const char* kWindowProperty = "vantrelAccessibleWindow";

QAccessibleInterface* windowInterface(const QString& className, QObject* object) {
  // Returning null leaves the object to Qt's other factories, so unmarked widgets keep their usual
  // interface.
  if (className != QLatin1String("QWidget") || object == nullptr || !object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (!widget->isWindow() || !widget->property(kWindowProperty).toBool()) return nullptr;
  return new QAccessibleWidget(widget, QAccessible::Window);
}

}  // namespace

void markAsAccessibleWindow(QWidget& window) {
  // A static local installs the factory once, however many windows are marked.
  static const bool installed = [] {
    QAccessible::installFactory(windowInterface);
    return true;
  }();
  static_cast<void>(installed);
  window.setProperty(kWindowProperty, true);
}

}  // namespace vantrel
