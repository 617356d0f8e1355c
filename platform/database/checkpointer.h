// Checkpointer: copies a file's write-ahead log into the database file on a
// thread of its own, so that the writer's commits never wait for that copy
// and its syncs.
//
// In WAL mode every commit appends pages to the log, and a checkpoint copies
// them into the file (syncing the log before and the file after) so that the
// log can start over. SQLite runs a checkpoint inside the commit that takes
// the log over its threshold, which puts the copying of a large install on
// the write path. A Database configured with backgroundCheckpointPages turns
// that off on its writer and reports the writer's commits here instead: once
// the log holds `pages` pages more than the last checkpoint copied, this
// thread runs one PASSIVE checkpoint on a connection of its own. A passive
// checkpoint waits for no lock: it copies what no reader still needs while
// the writer goes on, and leaves the rest to the next one.
//
// Durability is that of SQLite's own checkpoints: a commit is durable as
// under synchronous NORMAL, and a checkpoint syncs the log before it copies.
// A checkpoint that fails (SQLITE_BUSY while another process checkpoints the
// file, say) is asked for again by a later commit; meanwhile the log grows.
//
// Thread-safe: committed() is called on the writer's thread while the
// checkpoint thread works. The destructor stops and joins the thread; a
// checkpoint under way completes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vantrel::database {

class Connection;

class Checkpointer {
 public:
  // Starts the checkpoint thread for the file at `path` (which exists); its
  // connection opens at the first checkpoint. `pages` must be positive.
  Checkpointer(std::filesystem::path path, std::chrono::milliseconds busyTimeout, std::size_t pages);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Makes `writer` report its commits to this checkpointer instead of
  // checkpointing at commit. `writer` must not commit once this is destroyed.
  void attach(Connection& writer);

 private:
  // After a commit of the writer: the log holds `frames` pages.
  void committed(int frames) noexcept;
  void run(std::stop_token stop);

  const std::filesystem::path path_;
  const std::chrono::milliseconds busyTimeout_;
  const std::size_t pages_;  // log growth that asks for a checkpoint

  std::mutex mutex_;
  std::condition_variable_any wanted_;  // a checkpoint was asked for, or stopping
  bool pending_ = false;                // guarded by mutex_: a checkpoint is asked for
  std::size_t copied_ = 0;              // guarded by mutex_: log pages the last checkpoint copied
  std::jthread thread_;                 // last: started after, and stopped before, the fields above
};

}  // namespace vantrel::database
