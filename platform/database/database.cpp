#include "platform/database/database.h"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "platform/database/checkpointer.h"
#include "platform/database/connection.h"
#include "platform/database/database_error.h"

namespace vantrel::database {

namespace {

bool switchToWal(Connection& writer) {
  Statement mode = writer.prepare("PRAGMA journal_mode = WAL");
  return mode.step() && mode.column<std::string>(0) == "wal";
}

// Switching a new file to WAL takes an exclusive lock, and when connections
// race for it SQLite can answer SQLITE_BUSY without consulting the busy
// handler; so the switch is retried here, within the same busy time-out.
void switchToWalWaiting(Connection& writer, const std::filesystem::path& path,
                        std::chrono::milliseconds busyTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
  for (;;) {
    try {
      if (switchToWal(writer)) return;
      throw DatabaseError(SQLITE_ERROR, "cannot switch \"" + path.string() + "\" to WAL");
    } catch (const DatabaseError& error) {
      if (error.resultCode() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::unique_ptr<Connection> openWriter(const std::filesystem::path& path,
                                       const Configuration& configuration) {
  auto writer =
      std::make_unique<Connection>(path, Connection::Access::readWrite, configuration.busyTimeout);
  switchToWalWaiting(*writer, path, configuration.busyTimeout);
  writer->executeScript("PRAGMA synchronous = NORMAL");
  writer->executeScript(configuration.writerSettings);
  return writer;
}

// Marks the calling thread as the one inside a write, for the write's life.
class WriterMark {
 public:
  explicit WriterMark(std::atomic<std::thread::id>& mark) : mark_(mark) {
    mark_ = std::this_thread::get_id();
  }
  ~WriterMark() { mark_ = std::thread::id(); }
  WriterMark(const WriterMark&) = delete;
  WriterMark& operator=(const WriterMark&) = delete;

 private:
  std::atomic<std::thread::id>& mark_;
};

}  // namespace

Database::Database(std::filesystem::path path, Configuration configuration)
    : path_(std::move(path)),
      configuration_(configuration),
      writer_(openWriter(path_, configuration_)) {
  // Returning a reader then never allocates (returnReader is noexcept).
  idleReaders_.reserve(configuration_.idleReaders);
  if (configuration_.backgroundCheckpointPages > 0) {
    checkpointer_ = std::make_unique<Checkpointer>(path_, configuration_.busyTimeout,
                                                   configuration_.backgroundCheckpointPages);
    checkpointer_->attach(*writer_);
  }
}

// The checkpoint thread and the readers close before the writer: the last
// connection to close checkpoints the write-ahead log into the file.
Database::~Database() {
  checkpointer_.reset();
  idleReaders_.clear();
  writer_.reset();
}

void Database::runWrite(const std::function<void(WriteTransaction&)>& body, Durability durability) {
  if (writerThread_.load() == std::this_thread::get_id()) {
    throw DatabaseError(SQLITE_MISUSE, "a write was started inside a write of the same database");
  }
  std::lock_guard lock(writerMutex_);
  WriterMark mark(writerThread_);
  if (durability == Durability::normal) return runWriteTransaction(body);
  // SQLite takes the setting only outside a transaction; it holds for the
  // commits that follow, so it is set back once this one is done.
  writer_->executeScript("PRAGMA synchronous = FULL");
  try {
    runWriteTransaction(body);
  } catch (...) {
    try {
      writer_->executeScript("PRAGMA synchronous = NORMAL");
    } catch (...) {
      // The write's own failure is the one to report.
    }
    throw;
  }
  writer_->executeScript("PRAGMA synchronous = NORMAL");
}

void Database::runWriteTransaction(const std::function<void(WriteTransaction&)>& body) {
  writer_->prepare("BEGIN IMMEDIATE").run();
  try {
    WriteTransaction transaction(*writer_);
    body(transaction);
    writer_->prepare("COMMIT").run();
  } catch (...) {
    writer_->rollbackQuietly();
    throw;
  }
}

void Database::runRead(const std::function<void(ReadTransaction&)>& body) {
  std::unique_ptr<Connection> reader = takeReader();
  try {
    reader->prepare("BEGIN").run();
    // A deferred BEGIN takes its snapshot at the first read; reading the
    // schema here makes the snapshot the state at the start of the read.
    reader->prepare("SELECT 1 FROM sqlite_schema LIMIT 1").run();
    ReadTransaction transaction(*reader);
    body(transaction);
    reader->prepare("COMMIT").run();
  } catch (...) {
    reader->rollbackQuietly();
    returnReader(std::move(reader));
    throw;
  }
  returnReader(std::move(reader));
}

std::unique_ptr<Connection> Database::takeReader() {
  {
    std::lock_guard lock(readersMutex_);
    if (!idleReaders_.empty()) {
      std::unique_ptr<Connection> reader = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return reader;
    }
  }
  return std::make_unique<Connection>(path_, Connection::Access::readOnly,
                                      configuration_.busyTimeout);
}

void Database::returnReader(std::unique_ptr<Connection> reader) noexcept {
  std::lock_guard lock(readersMutex_);
  if (idleReaders_.size() < configuration_.idleReaders) idleReaders_.push_back(std::move(reader));
  // Otherwise `reader` closes here.
}

}  // namespace vantrel::database
