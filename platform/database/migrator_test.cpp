/*
 * Runs a three-step schema against temporary files and checks two things: which bodies ran, and
 * which names the file recorded. In-process tests collect runs in a mutex-guarded vector, while
 * the multi-process test collects them in a text file, since forked children do not share the
 * parent's memory. Comparing both lists with the same expected names shows up a body that ran
 * twice as well as one that was never recorded.
 */
#include "platform/database/migrator.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/database/database_error.h"
#include "platform/database/test_support.h"

namespace vantrel::database {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Names = std::vector<std::string>;

using testing::kWaiting;
// The identifiers of schemaMigrations in list order; the two must be changed together.
const Names kAll = {"create", "add-size", "seed"};

using OnRun = std::function<void(const std::string&)>;

// Three migrations of the kinds a schema goes through. Each fails if it runs a
// second time on one file (the table exists, the column exists, the key is
// taken), and each reports every run to `onRun`, also runs that roll back.
std::vector<Migration> schemaMigrations(OnRun onRun) {
  // Each body holds its own copy of onRun, so the list stays usable after this function returns.
  return {
      {"create",
       [onRun](WriteTransaction& tx) {
         // Reported before the statement, so a run that then fails is still counted.
         onRun("create");
         std::this_thread::sleep_for(20ms);  // widens the window for concurrent openers
         tx.executeScript("CREATE TABLE item (id TEXT PRIMARY KEY)");
       }},
      {"add-size",
       [onRun](WriteTransaction& tx) {
         onRun("add-size");
         tx.executeScript("ALTER TABLE item ADD COLUMN size INTEGER NOT NULL DEFAULT 0");
       }},
      {"seed",
       [onRun](WriteTransaction& tx) {
         onRun("seed");
         tx.execute("INSERT INTO item (id) VALUES (?)", "root");
       }},
  };
}

// Takes the list by value, leaving the caller's intact. A count above the list's size would add
// migrations without a name or body, which Migrator's constructor rejects.
std::vector<Migration> firstOf(std::vector<Migration> migrations, std::size_t count) {
  migrations.resize(count);
  return migrations;
}

// Reads the table directly instead of asking Migrator, so the check does not depend on the code
// under test.
Names recorded(Database& database) {
  return database.read([](ReadTransaction& tx) {
    Names names;
    Statement rows = tx.query("SELECT identifier FROM schema_migrations ORDER BY position");
    while (rows.step()) names.push_back(rows.column<std::string>(0));
    return names;
  });
}

Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

class MigratorTest : public ::testing::Test {
 protected:
  // Opens the file as a program with `migrations` would; runs go to runs_.
  void open(const std::vector<Migration>& migrations) {
    // Both objects end with this call, so a later open finds only what the file itself kept.
    Database database(path_, kWaiting);
    Migrator(migrations).migrate(database);
  }
  std::vector<Migration> migrations() {
    // The callback holds this and may run on several threads at once, hence the lock; the fixture
    // must outlive the returned list.
    return schemaMigrations([this](const std::string& name) {
      std::lock_guard lock(mutex_);
      runs_.push_back(name);
    });
  }
  Names runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  Names recordedInFile() {
    Database database(path_);
    return recorded(database);
  }

  // Declared before path_, whose initializer uses it; members are initialized in declaration
  // order.
  testing::TempDir dir_;
  const std::filesystem::path path_ = dir_.path() / "schema.sqlite";
  std::mutex mutex_;
  Names runs_;
};

TEST_F(MigratorTest, ANewFileGetsEveryMigrationInOrderAndReopeningRunsNone) {
  open(migrations());
  EXPECT_EQ(runs(), kAll);
  EXPECT_EQ(recordedInFile(), kAll);
  // runs_ adds up over both opens, so an unchanged list means that the second one ran nothing.
  open(migrations());
  EXPECT_EQ(runs(), kAll);
}

TEST_F(MigratorTest, ANewerProgramAppliesOnlyItsNewMigrations) {
  // Only "create" runs here; the next open must add the other two, giving three names in total.
  open(firstOf(migrations(), 1));
  open(migrations());
  EXPECT_EQ(runs(), kAll);
  EXPECT_EQ(recordedInFile(), kAll);
}

TEST_F(MigratorTest, AFailingMigrationRollsBackAloneAndEarlierOnesStay) {
  std::vector<Migration> failing = migrations();
  // The replacement body does not call onRun, so the failed attempt leaves no entry in runs_, and
  // "add-size" appears just once after the successful open below.
  failing[1].apply = [](WriteTransaction& tx) {
    // The column is added before the throw, so there is a real change to roll back; the count of 0
    // below shows that it is gone.
    tx.executeScript("ALTER TABLE item ADD COLUMN size INTEGER NOT NULL DEFAULT 0");
    throw std::runtime_error("disk on fire");
  };
  EXPECT_THROW(open(failing), std::runtime_error);
  EXPECT_EQ(recordedInFile(), Names{"create"});
  {
    Database database(path_);
    EXPECT_EQ(database.read([](ReadTransaction& tx) {
      return tx.queryValue<std::int64_t>(
          "SELECT count(*) FROM pragma_table_info('item') WHERE name = 'size'");
    }),
              0);
  }
  open(migrations());
  EXPECT_EQ(runs(), (Names{"create", "add-size", "seed"}));
  EXPECT_EQ(recordedInFile(), kAll);
}

TEST_F(MigratorTest, AFileWhoseRecordIsNotAPrefixOfTheKnownListIsRefused) {
  struct Case {
    // How many of the three migrations the file receives before opener tries to use it.
    std::size_t appliedByWriter;
    std::vector<Migration> opener;
    std::string message;
  };
  std::vector<Migration> renamed = migrations();
  renamed[1].identifier = "add-length";
  // In the first case the third recorded row has no counterpart in a list of two. In the second,
  // index 1 differs, which the message reports as migration 2 because it counts from 1.
  const Case cases[] = {
      {3, firstOf(migrations(), 2), "it has migration \"seed\", which this program does not know"},
      {2, renamed, "its migration 2 is \"add-size\" where this program has \"add-length\""},
  };
  for (const Case& c : cases) {
    // Each case needs a new file; otherwise the first case's three rows would still be there for
    // the second.
    std::filesystem::remove(path_);
    open(firstOf(migrations(), c.appliedByWriter));
    const Names before = recordedInFile();
    try {
      open(c.opener);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.resultCode(), SQLITE_ERROR);
      EXPECT_THAT(error.description(), HasSubstr(c.message));
      EXPECT_THAT(error.description(), HasSubstr(path_.string()));
    }
    // The refused open must leave the record as it was.
    EXPECT_EQ(recordedInFile(), before);
  }
}

TEST_F(MigratorTest, AListWithARepeatedOrEmptyIdentifierIsAProgrammingError) {
  std::vector<Migration> repeated = migrations();
  repeated[2].identifier = "create";
  EXPECT_THROW(Migrator{repeated}, std::invalid_argument);
  // The body is present here, so the empty identifier alone causes the exception.
  EXPECT_THROW(Migrator({{"", [](WriteTransaction&) {}}}), std::invalid_argument);
}

TEST_F(MigratorTest, ThreadsOpeningANewFileAtOnceApplyEachMigrationOnce) {
  constexpr int kOpeners = 8;
  {
    // The jthreads join when this block ends, so every opener has finished before the results are
    // compared.
    std::vector<std::jthread> openers;
    for (int i = 0; i < kOpeners; ++i)
      openers.emplace_back([&] { EXPECT_NO_THROW(open(migrations())); });
  }
  // A migration applied twice would add a fourth entry and fail the comparison.
  EXPECT_EQ(sorted(runs()), sorted(kAll));
  EXPECT_EQ(recordedInFile(), kAll);
}

// Appends one line per run to a file shared by the processes (O_APPEND keeps
// concurrent lines whole).
void appendLine(const std::filesystem::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string text = line + "\n";
  // Only forked children call this, so a failure ends the process with its own status; _exit skips
  // the exit handlers inherited from the test process.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    _exit(3);
  ::close(fd);
}

// Child process: waits for the start signal (the pipe closing), then opens the
// file and migrates it like a second program would.
[[noreturn]] void runOpener(int gate, const std::filesystem::path& path,
                            const std::filesystem::path& runs) {
  char byte;
  // read returns 0 at end of file, which comes once all write ends are closed. A byte or an error
  // gives another result and ends the child with status 4.
  if (::read(gate, &byte, 1) != 0) _exit(4);
  try {
    Database database(path, kWaiting);
    Migrator(schemaMigrations([&](const std::string& name) {
      appendLine(runs, name);
    })).migrate(database);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "opener failed: %s\n", error.what());
    _exit(1);
  }
  _exit(0);
}

TEST_F(MigratorTest, ProcessesOpeningANewFileAtOnceApplyEachMigrationOnce) {
  constexpr int kOpeners = 4;
  const std::filesystem::path runsFile = dir_.path() / "runs.txt";
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kOpeners; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must close its inherited write end first: while it held one, its own read would
    // never reach end of file.
    if (child == 0) {
      ::close(gate[1]);
      runOpener(gate[0], path_, runsFile);
    }
    // Reached by the parent alone, since runOpener never returns.
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every child starts now
  // All children must have exited before the runs file is read, or lines could be missing.
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  Names lines;
  std::ifstream in(runsFile);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(sorted(lines), sorted(kAll));
  EXPECT_EQ(recordedInFile(), kAll);
}

}  // namespace
}  // namespace vantrel::database
