// Database: the connection pool of one SQLite file.
//
// One writer connection, opened with the Database, and read-only reader
// connections opened as reads need them. The file works in WAL journal mode
// with synchronous NORMAL, so reads run concurrently with each other and with
// the writer, each on the snapshot it began with, while writes are serialised.
//
// Durability: a write committed under synchronous NORMAL is never corrupted,
// but an operating-system crash or a power loss may roll it back until a
// later checkpoint syncs it. A write that must survive those once write()
// returns (a record the caller is about to act on outside the file) asks for
// Durability::full: its commit syncs the write-ahead log first.
//
// Thread safety: a Database may be shared by any number of threads.
// - write() holds the pool's writer mutex for the whole body, so writes of one
//   Database run one after the other. Writes of other Database objects or
//   processes on the same file wait for SQLite's file lock for up to the busy
//   time-out and then fail with SQLITE_BUSY. A write started from inside a
//   write on the same thread is refused (it would deadlock).
// - read() takes an idle reader or opens a new one, so reads never wait for
//   each other or for a write; at most `idleReaders` readers stay open idle.
//   A read inside a write on the same thread sees the state before the write.
// Neither holds any lock of the pool while waiting for SQLite's file lock
// other than the writer mutex. With backgroundCheckpointPages the Database
// also runs a checkpoint thread, stopped and joined by its destructor. Keep network calls and lock-file waits out of
// transaction bodies: a write's body blocks every other writer of the file.
//
// The Database must outlive every transaction running on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/database/sql.h"
#include "platform/database/transaction.h"

namespace vantrel::database {

class Checkpointer;
class Connection;

// How a write's commit reaches the disk (see the header comment).
enum class Durability {
  normal,  // synchronous NORMAL: no sync at commit
  full,    // synchronous FULL for this write alone: the commit is synced
};

struct Configuration {
  // How long a connection retries when another connection (of this process or
  // another) holds a conflicting lock, before failing with SQLITE_BUSY. Zero,
  // the default, fails at once.
  std::chrono::milliseconds busyTimeout{0};
  // Reader connections kept open between reads.
  std::size_t idleReaders = 4;
  // Connection-level pragmas run on the writer once it is open and in WAL
  // mode, for a file whose writes need other than SQLite's defaults (a larger
  // page cache, a longer auto-checkpoint interval). Only settings that belong
  // to the connection go here: nothing that changes the file or its journal.
  Sql writerSettings = "";
  // Zero: SQLite checkpoints the write-ahead log inside the commit that
  // takes it past 1000 pages. Otherwise the writer never checkpoints; a
  // thread of the Database does, each time the log has grown by this many
  // pages (see Checkpointer), so that commits of a large ingest do not wait
  // for the copying and its syncs.
  std::size_t backgroundCheckpointPages = 0;
};

class Database {
 public:
  // Opens or creates the file at `path` (its folder must exist), switches it
  // to WAL with synchronous NORMAL and applies the configuration's writer
  // settings. Throws DatabaseError when the file cannot be opened or put in
  // WAL mode (SQLITE_BUSY when another connection holds it longer than the
  // busy time-out), or when a writer setting fails.
  explicit Database(std::filesystem::path path, Configuration configuration = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `body(ReadTransaction&)` in one read transaction and returns its
  // result. Anything `body` throws propagates after the transaction ended;
  // DatabaseError when SQLite fails.
  template <class Body>
  auto read(Body&& body) -> std::invoke_result_t<Body&, ReadTransaction&> {
    return run<ReadTransaction>(body, [this](const auto& wrapped) { runRead(wrapped); });
  }

  // Runs `body(WriteTransaction&)` in one BEGIN IMMEDIATE transaction and
  // returns its result: committed when `body` returns, rolled back when it
  // throws (the exception then propagates unchanged) or when the commit fails.
  // With Durability::full the commit is on disk when write() returns; the
  // writer's later writes are NORMAL again. Locks the writer mutex;
  // DatabaseError SQLITE_MISUSE when the calling thread is already inside a
  // write of this Database.
  template <class Body>
  auto write(Body&& body, Durability durability = Durability::normal)
      -> std::invoke_result_t<Body&, WriteTransaction&> {
    return run<WriteTransaction>(body, [this, durability](const auto& wrapped) { runWrite(wrapped, durability); });
  }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  // Adapts a body with any result to the void callback the runners take.
  template <class Tx, class Body, class Runner>
  static auto run(Body& body, Runner&& runner) -> std::invoke_result_t<Body&, Tx&> {
    using Result = std::invoke_result_t<Body&, Tx&>;
    if constexpr (std::is_void_v<Result>) {
      runner(std::function<void(Tx&)>([&](Tx& tx) { body(tx); }));
    } else {
      std::optional<Result> result;
      runner(std::function<void(Tx&)>([&](Tx& tx) { result.emplace(body(tx)); }));
      return std::move(*result);
    }
  }

  void runRead(const std::function<void(ReadTransaction&)>& body);
  void runWrite(const std::function<void(WriteTransaction&)>& body, Durability durability);
  void runWriteTransaction(const std::function<void(WriteTransaction&)>& body);
  std::unique_ptr<Connection> takeReader();
  void returnReader(std::unique_ptr<Connection> reader) noexcept;

  const std::filesystem::path path_;
  const Configuration configuration_;

  std::mutex writerMutex_;                     // held for the whole of a write
  std::atomic<std::thread::id> writerThread_;  // the thread inside a write, if any
  std::unique_ptr<Connection> writer_;         // the one connection that writes

  std::mutex readersMutex_;                               // guards idleReaders_ only
  std::vector<std::unique_ptr<Connection>> idleReaders_;  // open, outside any transaction

  std::unique_ptr<Checkpointer> checkpointer_;  // null unless backgroundCheckpointPages
};

}  // namespace vantrel::database
