#include "Vantrel/model/runtime.h"

#include <QCoreApplication>
#include <QThread>

namespace vantrel {

namespace {

// Lock-file waiters and sign-in exchanges block for long: the pool must never
// be the reason a call waits.
constexpr int kMaxWorkers = 64;

}  // namespace

void requireMainThread(const char* where) {
  const QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || QThread::currentThread() != application->thread()) {
    qFatal("%s must run on the main thread", where);
  }
}

Runtime::Runtime() { pool_.setMaxThreadCount(kMaxWorkers); }

Runtime::~Runtime() { join(); }

void Runtime::spawn(std::function<QCoro::Task<>()> start) {
  ++running_;
  QMetaObject::invokeMethod(
      &context_, [this, start = std::move(start)]() mutable { track(std::move(start)); }, Qt::QueuedConnection);
}

QCoro::Task<> Runtime::track(std::function<QCoro::Task<>()> start) {
  try {
    QCoro::Task<> started = start();
    co_await started;
  } catch (...) {
    // Detached work reports its own errors; what is left is cancellation.
  }
  --running_;
}

void Runtime::join() {
  stop_.request_stop();
  while (running_ > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // A coroutine that awaited a call without being spawned (a view's own
  // task) resumes here too: its resumption is served now, so that none is
  // left suspended, its frame never freed, once the runtime is gone.
  do {
    pool_.waitForDone();
    QCoreApplication::sendPostedEvents(&context_);
  } while (pool_.activeThreadCount() > 0);
}

}  // namespace vantrel
