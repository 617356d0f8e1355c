/*
 * Builds the small window shown while a sign-in runs in the browser, and leaves the decision to
 * close it with the sign-in. Cancel, Escape and the title bar's close button all end in
 * WorkOSBrowser::windowShouldClose, and the window stays up until its owner calls close() on the
 * SignInWindow, which sets a flag that lets the close event through. A timer started in the
 * constructor turns the window into its larger form with the note. The WorkOSBrowser is held by
 * reference and has to outlive the window.
 */
#include "Vantrel/shell/sign_in_window.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "Vantrel/shell/accessible_window.h"
#include "Vantrel/shell/app_icons.h"
#include "Vantrel/shell/enter_key.h"

namespace vantrel {

namespace {

constexpr int kHintedWidth = 400;

class SignInWidget final : public QWidget {
 public:
  SignInWidget(WorkOSBrowser& browser, QString pageURL, std::chrono::milliseconds hintDelay)
      : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
        browser_(browser),
        pageURL_(std::move(pageURL)) {
    setObjectName("signInWindow");
    markAsAccessibleWindow(*this);
    setWindowTitle("Sign in to Vantrel");
    setWindowIcon(applicationIcon());
    setFixedSize(300, 104);
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    auto* label = new QLabel("Continue in your browser.");
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    layout->addWidget(makeHint());
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    copy_ = new QPushButton("Copy Link");
    copy_->setObjectName("signInCopyLink");
    copy_->setAutoDefault(false);
    copy_->hide();
    buttons->addWidget(copy_);
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("signInCancel");
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    buttons->addWidget(cancel);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { browser_.windowShouldClose(); });
    connect(copy_, &QPushButton::clicked, this, [this] {
      QGuiApplication::clipboard()->setText(pageURL_);
      copy_->setText("Link Copied");
    });
    // With `this` as the context the call is dropped if the widget is destroyed first. Even a
    // delay of 0 ms fires only from the event loop, after the constructor has returned.
    QTimer::singleShot(hintDelay, this, &SignInWidget::showHint);
  }

  void finish() {
    closing_ = true;
    close();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (!pressFocusedButtonOnEnter(*this, *event)) QWidget::keyPressEvent(event);
  }

  void closeEvent(QCloseEvent* event) override {
    // Only finish() sets closing_; any other close is ignored here and turned into a request.
    if (closing_) return event->accept();
    event->ignore();
    browser_.windowShouldClose();
  }

 private:
  QLabel* makeHint() {
    hint_ = new QLabel(
        "Nothing has come back from the browser yet. Check that you finished signing in there, and that you let "
        "the browser open Vantrel when it asked. If no sign-in page opened, copy its link and open it in your "
        "browser.");
    hint_->setObjectName("signInHint");
    hint_->setTextFormat(Qt::PlainText);
    hint_->setWordWrap(true);
    // A hidden widget takes no room in the layout, so the note does not press on the 300 x 104
    // size.
    hint_->hide();
    return hint_;
  }

  // The window grows to hold the note and the link's button.
  void showHint() {
    hint_->show();
    // An empty page address leaves nothing to copy, so the button stays hidden.
    copy_->setVisible(!pageURL_.isEmpty());
    // setFixedSize pinned both limits to 300 x 104; they are lifted before the layout is worked
    // out again with the newly shown widgets.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    layout()->activate();
    // The note wraps, so its height depends on the width: it is asked for at 400, not at the
    // current width.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kHintedWidth) : sizeHint().height();
    setFixedSize(kHintedWidth, height);
  }

  WorkOSBrowser& browser_;
  QString pageURL_;
  QLabel* hint_ = nullptr;
  QPushButton* copy_ = nullptr;
  bool closing_ = false;  // the sign-in ended: the close is real
};

class QtSignInWindow final : public SignInWindow {
 public:
  QtSignInWindow(WorkOSBrowser& browser, const std::string& pageURL, std::chrono::milliseconds hintDelay)
      : widget_(std::make_unique<SignInWidget>(browser, QString::fromStdString(pageURL), hintDelay)) {
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
  }
  void close() override { widget_->finish(); }

 private:
  std::unique_ptr<SignInWidget> widget_;
};

}  // namespace

SignInWindowFactory signInWindowFactory(std::chrono::milliseconds hintDelay) {
  return [hintDelay](WorkOSBrowser& browser, const std::string& pageURL) -> std::unique_ptr<SignInWindow> {
    return std::make_unique<QtSignInWindow>(browser, pageURL, hintDelay);
  };
}

}  // namespace vantrel
