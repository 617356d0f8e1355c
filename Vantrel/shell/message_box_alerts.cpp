#include "Vantrel/shell/message_box_alerts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <vector>

#include <qcoro/qcorosignal.h>

namespace vantrel {

namespace {

QMessageBox::ButtonRole roleOf(const Alert& alert, std::size_t index) {
  if (alert.cancelButton == index) return QMessageBox::RejectRole;
  if (alert.destructiveButton == index) return QMessageBox::DestructiveRole;
  return QMessageBox::AcceptRole;
}

}  // namespace

QCoro::Task<int> MessageBoxAlerts::present(Alert alert) {
  // Deleted only once the answer was read: the wait for `finished` resumes
  // through a queued call that the box's deletion would drop.
  QPointer<QMessageBox> box = new QMessageBox();
  box->setWindowModality(Qt::ApplicationModal);
  box->setIcon(QMessageBox::Information);
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(QString::fromStdString(alert.message));
  box->setText(QString::fromStdString(alert.message));
  box->setInformativeText(QString::fromStdString(alert.informativeText));
  std::vector<QPushButton*> buttons;
  for (std::size_t index = 0; index < alert.buttons.size(); ++index) {
    buttons.push_back(box->addButton(QString::fromStdString(alert.buttons[index]), roleOf(alert, index)));
  }
  if (!buttons.empty()) box->setDefaultButton(buttons.front());
  if (alert.cancelButton && *alert.cancelButton < buttons.size()) box->setEscapeButton(buttons[*alert.cancelButton]);
  QApplication::setActiveWindow(box);
  box->open();
  box->raise();
  box->activateWindow();
  // Enter presses the focused button, and showing the box hands the focus
  // to its last button (the cancelling or the destructive one): the
  // default must hold it.
  if (!buttons.empty()) buttons.front()->setFocus(Qt::ActiveWindowFocusReason);
  co_await qCoro(box.data(), &QMessageBox::finished);
  if (box.isNull()) co_return -1;
  const QAbstractButton* clicked = box->clickedButton();
  box->hide();
  box->deleteLater();
  for (std::size_t index = 0; index < buttons.size(); ++index) {
    if (buttons[index] == clicked) co_return static_cast<int>(index);
  }
  co_return -1;
}

}  // namespace vantrel
