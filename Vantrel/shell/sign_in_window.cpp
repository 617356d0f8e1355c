#include "Vantrel/shell/sign_in_window.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace vantrel {

namespace {

class SignInWidget final : public QWidget {
 public:
  explicit SignInWidget(WorkOSBrowser& browser)
      : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), browser_(browser) {
    setObjectName("signInWindow");
    setWindowTitle("Sign in to Vantrel");
    setFixedSize(300, 104);
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    auto* label = new QLabel("Continue in your browser.");
    label->setAlignment(Qt::AlignCenter);
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("signInCancel");
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    layout->addWidget(label);
    layout->addWidget(cancel, 0, Qt::AlignCenter);
    connect(cancel, &QPushButton::clicked, this, [this] { browser_.windowShouldClose(); });
  }

  void finish() {
    closing_ = true;
    close();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (closing_) return event->accept();
    event->ignore();
    browser_.windowShouldClose();
  }

 private:
  WorkOSBrowser& browser_;
  bool closing_ = false;  // the sign-in ended: the close is real
};

class QtSignInWindow final : public SignInWindow {
 public:
  explicit QtSignInWindow(WorkOSBrowser& browser) : widget_(std::make_unique<SignInWidget>(browser)) {
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
  }
  void close() override { widget_->finish(); }

 private:
  std::unique_ptr<SignInWidget> widget_;
};

}  // namespace

SignInWindowFactory signInWindowFactory() {
  return [](WorkOSBrowser& browser) -> std::unique_ptr<SignInWindow> {
    return std::make_unique<QtSignInWindow>(browser);
  };
}

}  // namespace vantrel
