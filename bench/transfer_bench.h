// The harness of the content-transfer benchmarks (bench_download,
// bench_upload, bench_manifest).
//
// The fake service runs in the benchmark's own process; every measured
// transfer runs in a fresh process (this program re-executed as a client, or
// curl, sha256sum, cp, openssl), so that the peak resident memory of each
// (wait4's ru_maxrss) holds only what that transfer needed, never the fake's
// copies of the contents.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/container.h"
#include "sync/client/curl_session.h"
#include "sync/client/curl_transport.h"
#include "sync/engine/storage_transport.h"
#include "sync/engine/workspace_indexes.h"
#include "sync/engine/workspace_sync.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_transfer_routes.h"
#include "testing/fake_service/fake_transfers.h"

namespace vantrel::bench {


inline constexpr std::int64_t kMiB = 1024 * 1024;
inline constexpr const char* kUser = "5b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b";
inline constexpr const char* kWorkspace = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* kRoot = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// One finished process: its wall time and peak resident memory.
struct Run {
  double seconds = 0;
  double rssMiB = 0;
  std::string output;  // its standard output, when captured
};

// This program, to be re-executed as a client or a measuring launcher.
inline std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Launcher mode ("measure <result file> <command...>"): runs the command in a
// child forked from this small process and writes "<seconds> <ru_maxrss KiB>"
// to the result file. A process started straight from the benchmark would
// report at least the benchmark's own peak memory, which exec() carries over
// into ru_maxrss; the launcher's stays small. Returns the command's status.
inline int measureMode(int argc, char** argv) {
  if (argc < 4) return 2;
  const auto start = SteadyClock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[3], argv + 3);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return 3;
  const double seconds = secondsSince(start);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> result(std::fopen(argv[2], "w"), &std::fclose);
  if (!result) return 3;
  std::fprintf(result.get(), "%.6f %ld\n", seconds, usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

// Runs `argv` to its end through the launcher, with standard output
// captured (or sent to /dev/null); throws when it cannot start or does not
// exit with status 0.
inline Run runProcess(const std::vector<std::string>& argv, bool captureOutput = false) {
  char resultName[] = "/tmp/vantrel-bench-run-XXXXXX";
  const int resultFD = ::mkstemp(resultName);
  if (resultFD < 0) throw std::runtime_error("mkstemp failed");
  ::close(resultFD);
  int pipeFDs[2] = {-1, -1};
  if (::pipe(pipeFDs) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclose(&actions, pipeFDs[0]);
  std::vector<std::string> launched{selfExecutable(), "measure", resultName};
  launched.insert(launched.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& arg : launched) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFDs[1]);
  if (spawned != 0) {
    ::close(pipeFDs[0]);
    ::unlink(resultName);
    throw std::runtime_error("cannot run " + argv.at(0));
  }
  Run run;
  char buffer[4096];
  for (ssize_t count; (count = ::read(pipeFDs[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, count);
  ::close(pipeFDs[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> result(std::fopen(resultName, "r"), &std::fclose);
  long maxrss = 0;
  const bool measured = result && std::fscanf(result.get(), "%lf %ld", &run.seconds, &maxrss) == 2;
  ::unlink(resultName);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !measured) throw std::runtime_error(argv.at(0) + " failed");
  run.rssMiB = static_cast<double>(maxrss) / 1024.0;
  return run;
}

// The quickest of `runs` and the largest peak memory among them.
inline Run best(const std::vector<Run>& runs) {
  Run result = runs.at(0);
  for (const Run& run : runs) {
    result.seconds = std::min(result.seconds, run.seconds);
    result.rssMiB = std::max(result.rssMiB, run.rssMiB);
  }
  return result;
}

// Writes `size` bytes of a repeating pattern to `file`, 8 MiB at a time.
inline void writePatternedFile(const std::filesystem::path& file, std::int64_t size) {
  std::string chunk(static_cast<std::size_t>(8 * kMiB), '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + 7) % 251);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  for (std::int64_t left = size; left > 0;) {
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    if (std::fwrite(chunk.data(), 1, length, out.get()) != length) throw std::runtime_error("write failed");
    left -= static_cast<std::int64_t>(length);
  }
}

inline void printMachine() {
  std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
}

// The main of a transfer benchmark program `name`: the re-executed launcher
// ("measure ...") and client ("client <arguments...>", run by `client`)
// modes, else the machine line and `run`, which measures and prints. An
// error is printed as "<name>: <text>" and exits 1.
template <class Client, class Run>
int transferBenchMain(int argc, char** argv, const char* name, Client&& client, Run&& run) {
  try {
    if (argc > 1 && std::string(argv[1]) == "measure") return measureMode(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "client") return client(std::vector<std::string>(argv + 2, argv + argc));
    printMachine();
    run();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return 1;
  }
}

// ---- The server side ----------------------------------------------------------------

// The fake with the benchmark's user and workspace and the transfer routes;
// returns the user's token.
inline std::string seedFake(fake::FakeService& service) {
  fake::addTransferRoutes(service);
  auto state = service.state();
  state->addUser(kUser);
  state->addWorkspace(kWorkspace, "Bench", "bench", kRoot);
  state->setMembership(kUser, kWorkspace, fake::Role::editor);
  fake::transfers(*state).urlLifetime = std::chrono::hours(1);
  return state->issueAccessToken(kUser);
}

// curl's options that reach the fake's storage host and trust its authority.
inline std::vector<std::string> curlToFake(const fake::FakeService& service) {
  const std::string port = std::to_string(service.port());
  return {"curl", "-sSf", "--cacert", service.certificateAuthorityFile().string(), "--connect-to",
          std::string(fake::hostName(fake::FakeHost::storage)) + ":" + port + ":127.0.0.1:" + port};
}

// The arguments that tell a client how to reach the fake.
inline std::vector<std::string> clientArguments(const fake::FakeService& service, const std::string& token) {
  return {std::to_string(service.port()), service.certificateAuthorityFile().string(), token};
}

// ---- The client side ----------------------------------------------------------------

// A client's view of the fake: an engine for the benchmark's workspace, with
// the process-wide storage transport routed to the fake.
class BenchClient {
 public:
  // `arguments`: port, authority file, token (clientArguments).
  BenchClient(const std::vector<std::string>& arguments, const std::filesystem::path& container)
      : settings_(settingsIn(container)), api_(apiFor(settings_, arguments)) {
    const int port = std::stoi(arguments.at(0));
    const std::filesystem::path authority = arguments.at(1);
    StorageTransport::setShared(std::make_shared<const StorageTransport>(StorageTransport::Options{
        .extraCertificateAuthorities = authority,
        .loopbackRoutes = {{std::string(fake::hostName(fake::FakeHost::storage)), port}}}));
    const Components::Schemas::Workspace workspace{kWorkspace, "Bench", kRoot,
                                                   Components::Schemas::Workspace::rolePayload::editor};
    const Mount mount(kUser, workspace, settings_.server());
    engine_.emplace(settings_, mount, api_, std::nullopt, WorkspaceIndexes().open(settings_, mount));
  }

  const WorkspaceSync& engine() const { return *engine_; }
  // The engine's service client, for requests made beside the engine.
  const SyncAPI& api() const { return api_; }

 private:
  static SyncAPI apiFor(const Settings& settings, const std::vector<std::string>& arguments) {
    http::CurlSession::Options options;
    options.extraCertificateAuthorities = arguments.at(1);
    options.loopbackRoutes.push_back({std::string(fake::hostName(fake::FakeHost::api)), std::stoi(arguments.at(0))});
    return SyncAPI(
        settings.server(), [token = arguments.at(2)](const std::optional<std::string>&, std::stop_token) { return token; },
        std::make_shared<http::CurlTransport>(std::make_shared<const http::CurlSession>(options)));
  }

  static Settings settingsIn(const std::filesystem::path& container) {
    nlohmann::json::object_t info{
        {"VantrelMode", "staging"},
        {"VantrelAPIURL", "https://api.vantrel.test/v1"},
        {"VantrelAppGroup", "group.com.vantrel.sync"},
        {"VantrelKeychainGroup", "TEAM.com.vantrel.shared"},
        {"VantrelWorkOSClientID", "client_01HV"},
        {"VantrelCallbackURI", "com.vantrel.app://callback"},
    };
    return Settings(bundle::Bundle("/opt/Vantrel.app", std::move(info)), bundle::ContainerLocator(container));
  }

  Settings settings_;
  SyncAPI api_;
  std::optional<WorkspaceSync> engine_;
};

}  // namespace vantrel::bench
