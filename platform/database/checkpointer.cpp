#include "platform/database/checkpointer.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/database/connection.h"

namespace vantrel::database {

Checkpointer::Checkpointer(std::filesystem::path path, std::chrono::milliseconds busyTimeout,
                           std::size_t pages)
    : path_(std::move(path)), busyTimeout_(busyTimeout), pages_(pages) {
  if (pages_ == 0) throw std::invalid_argument("a checkpoint needs a positive page count");
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Checkpointer::~Checkpointer() {
  thread_.request_stop();
  // jthread's destructor joins; the condition variable wakes on the stop request.
}

void Checkpointer::attach(Connection& writer) {
  writer.onLogCommit([this](int frames) { committed(frames); });
}

void Checkpointer::committed(int frames) noexcept {
  const auto logged = static_cast<std::size_t>(frames);
  {
    std::lock_guard lock(mutex_);
    if (logged < copied_) copied_ = 0;  // the log started over
    if (logged - copied_ < pages_) return;
    pending_ = true;
  }
  wanted_.notify_one();
}

void Checkpointer::run(std::stop_token stop) {
  std::unique_ptr<Connection> connection;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!wanted_.wait(lock, stop, [this] { return pending_; })) return;
      pending_ = false;
    }
    std::optional<std::size_t> copied;
    try {
      if (!connection) {
        connection = std::make_unique<Connection>(path_, Connection::Access::readWrite, busyTimeout_);
      }
      copied = connection->checkpointPassively();
    } catch (...) {
      connection.reset();  // opened afresh for the next request
    }
    // A checkpoint that did not run is asked for again by a later commit.
    if (!copied) continue;
    std::lock_guard lock(mutex_);
    copied_ = *copied;
  }
}

}  // namespace vantrel::database
