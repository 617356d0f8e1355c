// What the tests of the daemon as a program share: starting a program,
// waiting for a subprocess to get somewhere, and reading what it wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::testing {

// Waits until `ready` holds (an error counts as not yet), polling; fails the
// test once a minute has passed (a bound that only keeps a broken build from
// hanging, also when each look takes long).
inline bool eventually(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < limit) {
    try {
      if (ready()) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the daemon never got there";
  return false;
}

// The environment as "NAME=value" lines: this process's, with `changes` set.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> lines;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string line = *variable;
    if (!changes.contains(line.substr(0, line.find('=')))) lines.push_back(line);
  }
  for (const auto& [name, value] : changes) lines.push_back(name + "=" + value);
  return lines;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Starts `argv` with `environment` in `folder`, its output into the files
// `out` and `err` (none: inherited). Only async-signal-safe calls after fork:
// other threads (a fake service's) may hold locks at the fork. The program is
// killed when this test program ends, also when a failure ends it early, so
// none outlives its test.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment, const std::filesystem::path& folder,
            const std::filesystem::path& out = {}, const std::filesystem::path& err = {}) {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> env = pointers(environment);
  const int outFd = out.empty() ? -1 : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = err.empty() ? -1 : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  return pid;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lays out a daemon's private folder in `folder`: home, state and a 0700
// runtime folder, and a bundle whose extension is `plugin` and declares
// nothing.
inline void layOutDaemonFolder(const std::filesystem::path& folder, const std::filesystem::path& plugin) {
  using std::filesystem::perms;
  for (const char* name : {"home", "state", "runtime"}) std::filesystem::create_directories(folder / name);
  std::filesystem::permissions(folder, perms::owner_all);
  std::filesystem::permissions(folder / "runtime", perms::owner_all);
  const auto appex = folder / "Vantrel.app/Contents/PlugIns/VantrelFileProvider.appex";
  std::filesystem::create_directories(appex / "Contents");
  std::ofstream(appex / "Contents" / "Info.json") << "{}";
  std::filesystem::create_symlink(plugin, appex / "libVantrelFileProvider.so");
}

}  // namespace vantrel::testing
