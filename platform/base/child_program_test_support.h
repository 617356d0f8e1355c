// Child programs of tests. A test that needs another process (one killed at
// a named point, a second program over the same files) starts this test
// program afresh to run one DISABLED_ test of its own, with its job in the
// environment, instead of running code in a plain forked child: a forked
// child of a threaded program inherits every lock that another thread held
// at the fork (an allocator's, a sanitizer's, an in-process server's) and
// can wait for it for ever.
//
// Waits for children have a deadline, so a child gone wrong fails its test
// instead of holding up the run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::testing {

// What a child program is asked to do: named texts (no NUL in them).
using ChildJob = std::map<std::string, std::string>;

inline constexpr std::string_view kChildJobPrefix = "VANTREL_CHILD_JOB_";

// Starts this program running only `test` ("Suite.DISABLED_Name") with each
// entry of `job` in its environment (see childJob). Its standard output (the
// test runner's report) is dropped, its standard error is this program's,
// and descriptors without close-on-exec (a Gate's pipe) stay open in it.
// Throws std::runtime_error when no process can be made.
inline pid_t startChildTest(const std::string& test, const ChildJob& job) {
  // Everything is made before the fork; the child only makes system calls.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(kChildJobPrefix)) environment.emplace_back(*entry);
  }
  for (const auto& [name, value] : job) environment.push_back(std::string(kChildJobPrefix) + name + "=" + value);
  std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (child < 0) throw std::runtime_error("fork");
  return child;
}

// In a child program: the job it was started with (empty in any other run).
inline ChildJob childJob() {
  ChildJob job;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with(kChildJobPrefix)) continue;
    const std::string_view rest = text.substr(kChildJobPrefix.size());
    const auto equals = rest.find('=');
    if (equals != std::string_view::npos) job.emplace(rest.substr(0, equals), rest.substr(equals + 1));
  }
  return job;
}

// The exit code of `child` once it ended; -signal when a signal ended it.
// A child still running after `limit` is killed (SIGKILL) and reported as
// -1000; -1001 when it cannot be waited for.
inline int exitCodeOf(pid_t child, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    if (ended < 0 && errno != EINTR) return -1001;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1000;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A one-shot signal from a test to a child: the child blocks until the test
// calls open(). Make it before the child starts. Its pipe survives a child
// program's exec; that child finds it through job() in its own job.
class Gate {
 public:
  Gate() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
  }
  ~Gate() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    const char byte = 'x';
    [[maybe_unused]] const auto written = ::write(fds_[1], &byte, 1);
  }
  // In a forked child: waits until the gate opens.
  void wait() {
    char byte = 0;
    [[maybe_unused]] const auto read = ::read(fds_[0], &byte, 1);
  }
  // The entries of a child program's job that name this gate.
  ChildJob job() const { return {{"gate", std::to_string(fds_[0])}, {"gateWriter", std::to_string(fds_[1])}}; }

  // In a child program: waits until the gate of `job` opens, or the test's
  // end closes it (the child lets go of its own copy of the writing end).
  static void waitIn(const ChildJob& job) {
    ::close(std::stoi(job.at("gateWriter")));
    char byte = 0;
    [[maybe_unused]] const auto read = ::read(std::stoi(job.at("gate")), &byte, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace vantrel::testing
