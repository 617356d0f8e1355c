// The daemon killed with SIGKILL at random points while a program writes,
// renames, trashes and reads files through its file view, again and again
// (VANTREL_CRASH_KILLS times, 5 by default; scripts/load runs 200). After
// each restart the replica opens, every change the program made before the
// kill reaches the service exactly once, and no file's contents are lost or
// mixed. VANTREL_CRASH_SEED replays the kill points of an earlier run.
//
// The program is a child process that, for k = 0, 1, ..., creates w<k>.txt
// with the contents "contents <k>" (one write), renames it to r<k>.txt, moves
// it to the trash, and reads one of the service's files between steps. It
// journals each step before ("begin") and after ("done") it; a step begun
// and not done when the daemon died may or may not have happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include "host/daemon/daemon_process_test_support.h"
#include "platform/fileprovider/item_identifier.h"

namespace vantrel::host {
namespace {

using Json = nlohmann::json;
using testing::DaemonProcess;
using testing::environmentNumber;
using testing::eventually;
using namespace std::chrono_literals;

const char* const kDomain = "crash";
constexpr int kServiceFiles = 20;
constexpr int kIdentitiesPerRound = 1000;  // round r uses k from r * 1000

Json domainJson() {
  return {{"identifier", kDomain}, {"displayName", "Crash"}, {"userEnabled", true}, {"isDisconnected", false},
          {"isHidden", false}};
}

std::string serviceContents(int i) { return "service file " + std::to_string(i); }
std::string contentsOf(int k) { return "contents " + std::to_string(k); }

void journal(int fd, const std::string& line) {
  const std::string bytes = line + "\n";
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(3);
}

// The child's steps on the view at `folder`; returns (to _exit) when one fails.
[[noreturn]] void writeRenameTrashAndRead(const std::filesystem::path& folder, int firstK, int journalFd) {
  const std::filesystem::path trash = folder / (".Trash-" + std::to_string(::geteuid())) / "files";
  const auto step = [&](const std::string& what, const std::function<bool()>& run) {
    journal(journalFd, "begin " + what);
    if (!run()) {  // the daemon is gone, or a fault
      journal(journalFd, "FAILED " + std::to_string(errno));
      ::_exit(0);
    }
    journal(journalFd, "done " + what);
  };
  const auto read = [&](int i) {
    const std::string name = "s" + std::to_string(i) + ".txt";
    step("read " + std::to_string(i), [&] {
      const int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      char buffer[256];
      const ssize_t size = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      if (size < 0) return false;
      if (std::string(buffer, static_cast<std::size_t>(size)) != serviceContents(i)) journal(journalFd, "MIXED " + name);
      return true;
    });
  };
  for (int k = firstK;; ++k) {
    const std::string w = "w" + std::to_string(k) + ".txt";
    const std::string r = "r" + std::to_string(k) + ".txt";
    step("create " + std::to_string(k), [&] {
      const int fd = ::open((folder / w).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      const std::string contents = contentsOf(k);
      const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
      return ::close(fd) == 0 && written;
    });
    read(k % kServiceFiles);
    step("rename " + std::to_string(k), [&] { return ::rename((folder / w).c_str(), (folder / r).c_str()) == 0; });
    read((k + 7) % kServiceFiles);
    step("trash " + std::to_string(k), [&] { return ::rename((folder / r).c_str(), (trash / r).c_str()) == 0; });
  }
}

// What the journal says about each k: its last step done, and the step begun after it, if any.
struct Steps {
  std::string done;   // "", "create", "rename" or "trash"
  std::string begun;  // a step begun and not done when the daemon died
};

class DaemonCrashTest : public ::testing::Test {
 protected:
  std::filesystem::path view() const { return daemon_.home() / "Vantrel" / "Crash"; }
  std::filesystem::path journalFile() const { return daemon_.folder() / "journal"; }

  // Runs the child's steps from k = `firstK` and kills the daemon `delay` after they began.
  void runAndKill(int firstK, std::chrono::milliseconds delay) {
    const int fd = ::open(journalFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) writeRenameTrashAndRead(view(), firstK, fd);
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return testing::readFile(journalFile()).find("begin create " + std::to_string(firstK)) != std::string::npos; }));
    std::this_thread::sleep_for(delay);
    daemon_.stop(SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The steps by k; `faults` receives the contents mixed up and the steps that failed other than by the kill.
  std::map<int, Steps> readJournal(std::vector<std::string>& faults) const {
    std::map<int, Steps> steps;
    std::istringstream lines(testing::readFile(journalFile()));
    for (std::string phase, kind; lines >> phase;) {
      if (phase == "MIXED" || phase == "FAILED") {
        lines >> kind;
        // A step the kill interrupted fails with ENOTCONN or ECONNABORTED (the view's connection is gone).
        if (phase == "MIXED" || (kind != std::to_string(ENOTCONN) && kind != std::to_string(ECONNABORTED))) {
          faults.push_back(phase + " " + kind);
        }
        continue;
      }
      int k = 0;
      lines >> kind >> k;
      if (kind == "read") continue;
      if (phase == "begin") steps[k].begun = kind;
      if (phase == "done") steps[k] = {kind, ""};
    }
    return steps;
  }

  // Waits until the restarted daemon has sent every change, then checks the service against the journal.
  void checkService() {
    for (const std::string& container : {fp::ItemIdentifier::rootContainer().rawValue(),
                                         fp::ItemIdentifier::trashContainer().rawValue()}) {
      daemon_.client().call("waitForChangesBelow", {{"domain", kDomain}, {"item", container}}, {});
    }
    std::vector<std::string> faults;
    const std::map<int, Steps> steps = readJournal(faults);
    EXPECT_TRUE(faults.empty()) << "a read of other contents than the service's, or a step failed: " << faults.front();
    std::map<int, std::vector<scripted::ScriptedService::Entry>> made;  // by k
    for (const auto& [identifier, entry] : daemon_.entries()) {
      if (entry.name.size() < 2 || (entry.name[0] != 'w' && entry.name[0] != 'r')) continue;
      made[std::stoi(entry.name.substr(1))].push_back(entry);
    }
    const std::string root = fp::ItemIdentifier::rootContainer().rawValue();
    const std::string trash = fp::ItemIdentifier::trashContainer().rawValue();
    for (const auto& [k, step] : steps) {
      const auto& entries = made[k];
      const std::string which = "k=" + std::to_string(k) + " done=" + step.done + " begun=" + step.begun;
      if (step.done.empty()) {  // its creation may or may not have happened, once at most, never half
        ASSERT_LE(entries.size(), 1u) << which;
        if (entries.size() == 1) {
          EXPECT_TRUE(entries[0].contents.empty() || entries[0].contents == contentsOf(k)) << which;
        }
        continue;
      }
      ASSERT_EQ(entries.size(), 1u) << which;
      const auto& entry = entries[0];
      EXPECT_EQ(entry.contents, contentsOf(k)) << which;
      // Where each step leaves the file: (parent, name).
      const std::map<std::string, std::pair<std::string, std::string>> placeAfter{
          {"create", {root, "w" + std::to_string(k) + ".txt"}},
          {"rename", {root, "r" + std::to_string(k) + ".txt"}},
          {"trash", {trash, "r" + std::to_string(k) + ".txt"}}};
      const std::pair place{entry.parent, entry.name};
      EXPECT_TRUE(place == placeAfter.at(step.done) || (!step.begun.empty() && place == placeAfter.at(step.begun)))
          << which << " found in " << entry.parent << " as " << entry.name;
    }
  }

  DaemonProcess daemon_;
};

TEST_F(DaemonCrashTest, KilledAtRandomPointsOfWritesRenamesTrashesAndReadsItLosesAndRepeatsNothing) {
  if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
    GTEST_SKIP() << "/dev/fuse cannot be opened here: the daemon's views need real mounts";
  } else {
    ::close(fd);
  }
  auto& service = daemon_.service();
  for (int i = 0; i < kServiceFiles; ++i) {
    service.put("s" + std::to_string(i),
                {fp::ItemIdentifier::rootContainer().rawValue(), "s" + std::to_string(i) + ".txt", false, serviceContents(i), 1});
  }
  const long kills = environmentNumber("VANTREL_CRASH_KILLS", 5);
  const auto seed = static_cast<std::uint32_t>(environmentNumber("VANTREL_CRASH_SEED", std::random_device()()));
  std::printf("daemon crash: %ld kills, VANTREL_CRASH_SEED=%u\n", kills, seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, 400);

  daemon_.start(true);
  daemon_.client().call("addDomain", {{"domain", domainJson()}}, {});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(view() / "s0.txt"); }));
  for (long round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    runAndKill(static_cast<int>(round) * kIdentitiesPerRound, std::chrono::milliseconds(delay(random)));
    daemon_.start(true);
    checkService();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(view() / "s0.txt"); }));
  }
  const std::string journal = testing::readFile(journalFile());
  std::size_t done = 0;
  for (std::size_t at = journal.find("done "); at != std::string::npos; at = journal.find("done ", at + 1)) ++done;
  std::printf("daemon crash: %ld kills survived, %zu steps done through the view\n", kills, done);
}

}  // namespace
}  // namespace vantrel::host
