// vantrel-fake-service: the fake Vantrel service as a process of its own, for
// cross-process tests and for showing the system working without the real
// service.
//
//   vantrel-fake-service [--seed FILE] [--state FOLDER] [--lifetime SECONDS]
//
// It listens on 127.0.0.1 only. With --state it continues the state kept in
// FOLDER (fake_state_file.h) and keeps it there again when it stops; a
// folder without a record starts from the seed. It seeds its state from FILE
// (fake_seed.h), then prints two lines on standard output and flushes them:
//   port=<the port>
//   ca=<the PEM file of the authority its certificate comes from>
// It exits with status 0 on SIGTERM, SIGINT or SIGHUP, as soon as its parent
// process has gone, or after SECONDS (default 600); with status 1 when it
// cannot start and 2 for a bad command line, saying why on standard error.
// SIGUSR1 takes it out of reach, as a network outage would, without losing
// its port, its authority or its state: from then on every connection closes
// before any reply body, on every host. SIGUSR2 brings it back (and clears any
// other fault).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sync/foundation/decoding_error.h"
#include "testing/fake_service/fake_seed.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_state_file.h"

namespace {

using namespace vantrel;

struct CommandLine {
  std::string seedFile;
  std::string stateFolder;
  std::chrono::seconds lifetime{600};
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) throw UsageError("missing value after " + std::string(option));
    const std::string_view value = argv[++i];
    if (option == "--seed") {
      line.seedFile = value;
    } else if (option == "--state") {
      line.stateFolder = value;
    } else if (option == "--lifetime") {
      long long seconds = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (error != std::errc() || end != value.data() + value.size() || seconds <= 0) {
        throw UsageError("--lifetime takes a positive number of seconds");
      }
      line.lifetime = std::chrono::seconds(seconds);
    } else {
      throw UsageError("unknown option " + std::string(option));
    }
  }
  return line;
}

fake::Seed readSeed(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return json::decode<fake::Seed>(text.str());
  } catch (const DecodingError& error) {
    throw std::runtime_error(file + ": " + std::string(kindName(error.kind())) + " at \"" +
                             codingPathText(error.codingPath()) + "\": " + error.debugDescription());
  }
}

// The signals this process takes synchronously: those that stop it and
// those that switch the outage on and off.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
  return set;
}

void setOutage(fake::FakeService& service, bool out) {
  const fake::LockedState state = service.state();
  state->faults.clear();
  if (!out) return;
  // No host, method or path: every request, with no end.
  fake::Fault fault = fake::Fault::of(fake::FaultKind::dropBeforeHandling, "", "");
  fault.times = std::nullopt;
  state->faults.add(std::move(fault));
}

// Returns once a stop signal arrives, the parent `parent` is gone, or
// `lifetime` has passed; switches the outage meanwhile.
void waitForTheEnd(fake::FakeService& service, const sigset_t& signals, pid_t parent, std::chrono::seconds lifetime) {
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  const timespec poll{1, 0};
  while (std::chrono::steady_clock::now() < deadline && getppid() == parent) {
    const int signal = sigtimedwait(&signals, nullptr, &poll);
    if (signal == SIGUSR1 || signal == SIGUSR2) {
      setOutage(service, signal == SIGUSR1);
    } else if (signal > 0) {
      return;
    }
  }
}

int run(const CommandLine& line, pid_t parent) {
  fake::FakeService service(fake::FakeService::Options{
      .maxLifetime = std::chrono::ceil<std::chrono::minutes>(line.lifetime) + std::chrono::minutes(1)});
  const bool continued = !line.stateFolder.empty() && fake::loadState(*service.state(), line.stateFolder);
  if (!continued && !line.seedFile.empty()) {
    const fake::Seed seed = readSeed(line.seedFile);
    fake::applySeed(*service.state(), seed);
  }
  if (!line.stateFolder.empty()) fake::saveState(*service.state(), line.stateFolder);
  std::cout << "port=" << service.port() << "\n"
            << "ca=" << service.certificateAuthorityFile().string() << std::endl;
  waitForTheEnd(service, handledSignals(), parent, line.lifetime);
  if (!line.stateFolder.empty()) fake::saveState(*service.state(), line.stateFolder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  // Ends this process with its parent; the poll in waitForTheEnd covers a
  // parent that went before this took effect.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Blocked in every thread (the server's inherit the mask), so the signals
  // are taken only by sigtimedwait: the stop signals end the process in order.
  const sigset_t signals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    return run(parseCommandLine(argc, argv), parent);
  } catch (const UsageError& error) {
    std::cerr << "vantrel-fake-service: " << error.what()
              << "\nusage: vantrel-fake-service [--seed FILE] [--state FOLDER] [--lifetime SECONDS]\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "vantrel-fake-service: " << error.what() << "\n";
    return 1;
  }
}
