// DaemonProcess: vantrel-fileproviderd in a subprocess for the daemon's load
// and crash tests, over the scripted plug-in, whose service keeps its state
// in a file so that every start of the daemon meets the same service and the
// test reads what reached it.
//
// Everything lives in one private temporary folder: the bundle, HOME (the
// views mount at HOME/Vantrel/<display name>), the state and the runtime
// folder with the Manager socket.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/client/host_client.h"
#include "host/daemon/daemon_test_support.h"
#include "host/fuse/stale_views.h"
#include "host/scripted/scripted_service.h"
#include "platform/database/test_support.h"

namespace vantrel::host::testing {

// Waits until `ready` holds (an error counts as not yet), polling; false
// after `limit` (a bound that only keeps a broken build from hanging).
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::steady_clock::duration limit = std::chrono::minutes(1)) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    try {
      if (ready()) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An environment variable as a positive number; `fallback` when unset or not one.
inline long environmentNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  return end != value && *end == '\0' && number > 0 ? number : fallback;
}

class DaemonProcess {
 public:
  DaemonProcess() {
    vantrel::testing::layOutDaemonFolder(dir_.path(), VANTREL_SCRIPTED_PLUGIN);
  }
  ~DaemonProcess() {
    if (pid_ > 0) stop(SIGTERM);  // a clean stop unmounts the views
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // The service as the daemon will find it (only while no daemon runs).
  scripted::ScriptedService& service() {
    service_ = std::make_unique<scripted::ScriptedService>();
    service_->persistTo(serviceFile());
    return *service_;
  }
  // What the service holds now and what it received so far.
  std::map<std::string, scripted::ScriptedService::Entry> entries() const {
    scripted::ScriptedService reader;
    reader.persistTo(serviceFile());
    return reader.entries();
  }
  std::vector<std::string> requests() const {
    scripted::ScriptedService reader;
    reader.persistTo(serviceFile());
    return reader.log();
  }

  // Starts the daemon and waits until it answers; with its views (FUSE) when `views`.
  void start(bool views) {
    std::vector<std::string> arguments = {VANTREL_FILEPROVIDERD, "--bundle", (dir_.path() / "Vantrel.app").string()};
    if (!views) arguments.push_back("--no-views");
    const std::vector<std::string> environment = vantrel::testing::environmentWith({
      {"HOME", home().string()},
      {"XDG_STATE_HOME", (dir_.path() / "state").string()},
      {"XDG_CONFIG_HOME", (home() / ".config").string()},
      {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
      {"VANTREL_SCRIPTED_SERVICE_FILE", serviceFile().string()}});
    pid_ = vantrel::testing::spawn(std::move(arguments), environment, dir_.path());
    if (pid_ < 0) throw std::runtime_error("fork");
    if (!eventually([&] { return client_.call("domains", nlohmann::json::object(), {}).is_array(); })) {
      throw std::runtime_error("the daemon never answered");
    }
  }
  // Sends `signal` and returns the daemon's wait status. A daemon killed
  // while one of its threads told the kernel to drop a name, a notice that
  // waits for the folder a program's request holds, cannot end: that request
  // waits for an answer nobody gives, and the connection lives while the
  // thread does. Its next start would abort the connection; a test waiting
  // for the program before that start does it here, after a while.
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, signal == SIGKILL ? WNOHANG : 0) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        detachStaleViews(home());
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status;
  }

  // The daemon's resident memory in KiB (VmRSS); 0 when it cannot be read.
  std::int64_t residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    }
    return 0;
  }

  const HostClient& client() const { return client_; }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  std::filesystem::path serviceFile() const { return dir_.path() / "service.json"; }

  database::testing::TempDir dir_;
  std::unique_ptr<scripted::ScriptedService> service_;
  HostClient client_{dir_.path() / "runtime" / "vantrel" / "fileproviderd.sock"};
  pid_t pid_ = -1;
};

}  // namespace vantrel::host::testing
