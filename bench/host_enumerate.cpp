// The host's first enumeration of a 100,000-item folder against the engine's
// own first anchor of the same workspace, both against the in-process fake
// service over loopback HTTPS.
//
// Ours: a signed-in account domain started in a Host from the real extension
// (the ProviderExtension, made in-process as the plug-in's factory makes
// it), then the host's sync driver lists the account's root and the
// workspace's folder of 100,000 files into the replica: the extension's
// first anchor (the engine installs the snapshot), its pages of at most 200
// items, the replica's writes, and the changes since the anchor.
// Baseline: WorkspaceSync::finderAnchor() of a fresh engine on the same
// workspace, which pages the same snapshot and installs it.
//
// Each side runs in a fresh process (this program re-executed), so that its
// peak resident memory is its own; kRounds each, alternating, fastest kept.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelFileProvider/extension_environment.h"
#include "bench/transfer_bench.h"
#include "host/fuse/in_process_extension_test_support.h"
#include "host/host.h"
#include "platform/base/serial_executor.h"
#include "platform/crashreport/recording_crash_reporter.h"
#include "platform/desktop/recording_clipboard_writer.h"
#include "platform/desktop/recording_url_opener.h"
#include "platform/desktop/recording_user_notifier.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/network/fake_path_monitor.h"
#include "platform/power/fake_wake_source.h"
#include "platform/push/scripted_push_registry.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_services.h"
#include "sync/account/session.h"
#include "sync/foundation/settings_test_support.h"
#include "testing/fake_service/fake_signin.h"

namespace {

using namespace vantrel;
using bench::SteadyClock;
using bench::secondsSince;

constexpr int kItems = 100'000;
constexpr std::size_t kSnapshotPage = 1'000;
constexpr int kRounds = 3;

// ---- The client processes ---------------------------------------------------------

// What a client gets: port, authority file, API URL, sign-in URL, access
// token, refresh token, scratch folder.
struct Arguments {
  int port = 0;
  std::filesystem::path authority;
  std::string apiURL;
  std::string signInURL;
  std::string accessToken;
  std::string refreshToken;
  std::filesystem::path scratch;

  static Arguments of(const std::vector<std::string>& args) {
    return {std::stoi(args.at(0)), args.at(1), args.at(2), args.at(3), args.at(4), args.at(5), args.at(6)};
  }
};

http::CurlSession::Options network(const Arguments& arguments) {
  http::CurlSession::Options options;
  options.extraCertificateAuthorities = arguments.authority;
  for (const fake::FakeHost host : {fake::FakeHost::api, fake::FakeHost::signIn, fake::FakeHost::storage}) {
    options.loopbackRoutes.push_back({std::string(fake::hostName(host)), arguments.port});
  }
  return options;
}

// The engine's first anchor, in a fresh container; prints its seconds.
int engineClient(const Arguments& arguments) {
  const Settings settings = testing::stagingSettings(arguments.scratch, arguments.apiURL);
  const SyncAPI api(settings.server(),
                    [token = arguments.accessToken](const std::optional<std::string>&, std::stop_token) { return token; },
                    std::make_shared<http::CurlTransport>(std::make_shared<const http::CurlSession>(network(arguments))));
  const Mount mount(bench::kUser, {bench::kWorkspace, "Bench", bench::kRoot,
                                   Components::Schemas::Workspace::rolePayload::editor},
                    settings.server());
  WorkspaceIndexes indexes;
  const auto start = SteadyClock::now();
  WorkspaceSync(settings, mount, api, "g1", indexes.open(settings, mount)).finderAnchor({});
  std::printf("%.6f\n", secondsSince(start));
  return 0;
}

// The account signed in and mounted in a fresh container, the way the
// application leaves it for the extension; returns its domain.
fp::Domain signIn(const Settings& settings, const AccountServices& services, const Arguments& arguments) {
  Session(settings, services).install(Tokens{arguments.accessToken, arguments.refreshToken, std::nullopt}, {});
  const Session tokens(settings, services);
  const SyncAPI api(settings.server(),
                    [tokens](const std::optional<std::string>& rejected, std::stop_token stop) {
                      return tokens.token(rejected, {}, std::move(stop));
                    },
                    std::make_shared<http::CurlTransport>(services.apiSession));
  const AccountMount account(settings, api.workspaceCatalog({}), std::nullopt);
  account.install(settings, {});
  return account.domain(settings.mode());
}

// The host's first listing of the root and of the workspace's folder; prints
// the seconds of each.
int hostClient(const Arguments& arguments) {
  const Settings settings = testing::stagingSettings(arguments.scratch / "container", arguments.apiURL);
  StorageTransport::setShared(std::make_shared<const StorageTransport>(StorageTransport::Options{
      .extraCertificateAuthorities = arguments.authority,
      .loopbackRoutes = {{std::string(fake::hostName(fake::FakeHost::storage)), arguments.port}}}));
  const AccountServices services =
      AccountServices::make(std::make_shared<keychain::MemoryKeychain>(), network(arguments), arguments.signInURL);
  const fp::Domain domain = signIn(settings, services, arguments);

  crashreport::RecordingCrashReporter crashReporter;
  ExtensionEnvironment environment;
  environment.loadSettings = [settings] { return settings; };
  environment.services = services;
  environment.startCrashReporting = [] { return false; };
  environment.crashReporter = &crashReporter;
  environment.notifier = std::make_shared<desktop::RecordingUserNotifier>(desktop::RecordingUserNotifier::Script{});
  environment.urlOpener = std::make_shared<desktop::RecordingURLOpener>();
  environment.clipboard = std::make_shared<desktop::RecordingClipboardWriter>();
  environment.webOrigin = [] { return std::nullopt; };
  host::testing::inProcessEnvironment() = &environment;

  host::Host::Options options;
  options.stateFolder = arguments.scratch / "host";
  options.visibleRoot = arguments.scratch / "visible";
  options.preservedRoot = arguments.scratch / "preserved";
  options.factory = &host::testing::makeInProcessExtension;
  options.services.mainExecutor = std::make_shared<SerialExecutor>("main");
  options.services.makePathMonitor = [] { return std::make_unique<network::FakePathMonitor>(); };
  options.services.wakeSource = std::make_shared<power::FakeWakeSource>();
  options.services.makePushRegistry = [] { return std::make_unique<push::ScriptedPushRegistry>(); };
  options.runLoops = false;
  host::Host host(std::move(options));

  const auto start = SteadyClock::now();
  host.addDomain(domain);
  host::DomainHost& domainHost = *host.requireDomain(domain.identifier);
  const std::vector<host::ReplicaItem> workspaces = domainHost.list(fp::ItemIdentifier::rootContainer(), {});
  const double root = secondsSince(start);
  if (workspaces.size() != 1) throw std::runtime_error("expected the one workspace's folder at the root");
  const auto folderStart = SteadyClock::now();
  const std::size_t listed = domainHost.list(workspaces[0].properties.identifier, {}).size();
  const double folder = secondsSince(folderStart);
  if (listed != static_cast<std::size_t>(kItems)) {
    throw std::runtime_error("the replica holds " + std::to_string(listed) + " items of the folder");
  }
  std::printf("%.6f %.6f\n", root, folder);
  host.shutdown();
  return 0;
}

int client(const std::vector<std::string>& args) {
  const Arguments arguments = Arguments::of(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args.at(0) == "engine") return engineClient(arguments);
  return hostClient(arguments);
}

// ---- The benchmark -------------------------------------------------------------------

void run() {
  fake::FakeService service;
  const bench::TempDir configuration;
  std::string accessToken;
  std::string webToken;
  std::string refreshToken;
  {
    auto state = service.state();
    fake::signIn(*state).clientId = testing::stagingSettings(configuration.path()).clientID();
    state->addUser(bench::kUser);
    state->addWorkspace(bench::kWorkspace, "Bench", "bench", bench::kRoot);
    state->setMembership(bench::kUser, bench::kWorkspace, fake::Role::editor);
    for (int n = 0; n < kItems; ++n) state->addFile(bench::kWorkspace, bench::kRoot, "file " + std::to_string(n), "contents");
    state->paging.snapshotPageSize = kSnapshotPage;
    accessToken = state->issueAccessToken(bench::kUser);
    webToken = fake::issueWebToken(*state, bench::kUser, std::chrono::hours(2));
    refreshToken = fake::signIn(*state).issueRefreshToken(bench::kUser);
  }
  const auto argumentsFor = [&](const std::string& side, const std::string& token, const bench::TempDir& scratch) {
    return std::vector<std::string>{bench::selfExecutable(),
                                    "client",
                                    side,
                                    std::to_string(service.port()),
                                    service.certificateAuthorityFile().string(),
                                    service.apiURL(),
                                    service.baseURL(fake::FakeHost::signIn),
                                    token,
                                    refreshToken,
                                    scratch.path().string()};
  };

  std::vector<bench::Run> engineRuns;
  std::vector<bench::Run> hostRuns;
  double root = 0;
  double folder = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      const bench::TempDir scratch;
      bench::Run measured = bench::runProcess(argumentsFor("engine", accessToken, scratch), true);
      measured.seconds = std::stod(measured.output);
      engineRuns.push_back(measured);
    }
    const bench::TempDir scratch;
    bench::Run measured = bench::runProcess(argumentsFor("host", webToken, scratch), true);
    double rootRun = 0;
    double folderRun = 0;
    std::istringstream(measured.output) >> rootRun >> folderRun;
    measured.seconds = rootRun + folderRun;
    if (round == 0 || measured.seconds < root + folder) {
      root = rootRun;
      folder = folderRun;
    }
    hostRuns.push_back(measured);
  }
  const bench::Run engine = bench::best(engineRuns);
  const bench::Run ours = bench::best(hostRuns);
  std::printf("engine: first finderAnchor of %d items (snapshot pages of %zu): %.2f s, %.0f items/s, peak %.1f MiB\n",
              kItems, kSnapshotPage, engine.seconds, kItems / engine.seconds, engine.rssMiB);
  std::printf("host: first enumeration into the replica through the extension: %.2f s (root %.3f s, folder %.2f s),"
              " %.0f items/s, peak %.1f MiB\n",
              ours.seconds, root, folder, kItems / ours.seconds, ours.rssMiB);
  std::printf("  (fastest of %d runs each, each in a process of its own)\n", kRounds);
  std::printf("ratio host_first_enumeration %.3f\n", engine.seconds / ours.seconds);
  std::printf("rss host_first_enumeration %.1f\n", ours.rssMiB);
  std::printf("rss engine_first_anchor %.1f\n", engine.rssMiB);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::transferBenchMain(argc, argv, "bench_host_enumerate", client, run);
}
