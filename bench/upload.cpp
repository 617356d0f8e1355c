// Uploads of a new file through createFile (the staging copy into "Pending
// Originals" and its manifest, initiate, 8 MiB parts to the fake's storage
// over loopback HTTPS, finalize, read-back), against `cp` of the file, then
// `sha256sum` of the copy, then one curl process that PUTs the same 8 MiB
// chunks (cut beforehand by `split`, not timed) to the signed part URLs of an
// upload initiated through the API beforehand, one after another over one
// connection, as the engine sends its parts. Each runs in a process of its
// own, at 100 MiB and at 1 GiB, so that the peak memory of the two sizes
// shows whether it grows with the file; the client also reports its peak
// before the upload (idle).
//
// Phases of createFile, from its progress reports: everything before the
// first part (staging copy, manifest of the copy, journal, initiate), the
// parts, then finalize and read-back. The manifest is also timed alone on the
// source, before createFile, to show its share of the first phase.
//
// The fake keeps neither part bodies nor recorded request bodies; each
// upload is checked instead: the engine's parts must have the ETags (part
// digests) of curl's parts of the same chunks, and its announced digest must
// be the one sha256sum printed. The fake digests every part before it
// answers, which both sides wait for alike.
//
//   bench_upload                  the benchmark
//   bench_upload client ...       (internal) one createFile; prints its phases
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/transfer_bench.h"
#include "platform/base/uuid.h"
#include "sync/engine/manifest.h"
#include "sync/engine/pending_upload.h"

namespace {

using namespace vantrel;
using namespace vantrel::bench;
namespace Schemas = Components::Schemas;

constexpr int kRepeats = 2;

// ---- The client -------------------------------------------------------------------

// The peak resident memory of this process so far (VmHWM), in MiB.
double peakResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

// What one client run prints, on one line.
struct ClientReport {
  double seconds = 0;      // createFile from call to return
  double beforeParts = 0;  // from the call to the first progress report
  double parts = 0;        // from the first progress report to the last part stored
  double manifest = 0;     // Manifest of the source alone, before createFile
  double idleMiB = 0;      // peak resident memory before any of it
  std::string itemID;      // the published item
};

// Client mode: port, authority, token, source file, intent.
int uploadOnce(const std::vector<std::string>& arguments) {
  const TempDir container;
  const BenchClient client(arguments, container.path());
  const std::filesystem::path source = arguments.at(3);
  const std::string intent = arguments.at(4);
  ClientReport report;
  report.idleMiB = peakResidentMiB();
  const auto manifestStart = SteadyClock::now();
  Manifest::contentsOf(source, {});
  report.manifest = secondsSince(manifestStart);

  std::optional<SteadyClock::time_point> firstReport;
  std::optional<SteadyClock::time_point> allStored;
  const auto progress = [&](std::int64_t stored, std::int64_t total) {
    const auto now = SteadyClock::now();
    if (!firstReport) firstReport = now;
    if (stored == total && !allStored) allStored = now;
  };
  const auto start = SteadyClock::now();
  const Publication published = client.engine().createFile(intent, kRoot, intent + ".bin", source, false, progress, {});
  const auto end = SteadyClock::now();
  if (!firstReport || !allStored) throw std::runtime_error("createFile reported no progress");
  const auto seconds = [](SteadyClock::duration duration) { return std::chrono::duration<double>(duration).count(); };
  report.seconds = seconds(end - start);
  report.beforeParts = seconds(*firstReport - start);
  report.parts = seconds(*allStored - *firstReport);
  report.itemID = published.item.id;
  std::printf("%.6f %.6f %.6f %.6f %.3f %s\n", report.seconds, report.beforeParts, report.parts, report.manifest,
              report.idleMiB, report.itemID.c_str());
  return 0;
}

ClientReport parseReport(const std::string& line) {
  ClientReport report;
  std::istringstream fields(line);
  if (!(fields >> report.seconds >> report.beforeParts >> report.parts >> report.manifest >> report.idleMiB >>
        report.itemID)) {
    throw std::runtime_error("the client printed \"" + line + "\"");
  }
  return report;
}

// ---- The fake's side ----------------------------------------------------------------

// What a published upload leaves to check it by.
struct FinishedUpload {
  std::map<std::int64_t, std::string> etags;  // by part number
  std::string sha256;                         // as announced
};

// The upload that published `itemID`, taken out of the fake. Throws when it
// is missing or its item does not have `size` bytes.
FinishedUpload takePublishedUpload(fake::FakeService& service, const std::string& itemID, std::int64_t size) {
  auto state = service.state();
  auto& uploads = fake::transfers(*state).uploads;
  const auto found = std::find_if(uploads.begin(), uploads.end(), [&](const auto& entry) {
    return entry.second.publishedItem && entry.second.publishedItem->id == itemID;
  });
  if (found == uploads.end()) throw std::runtime_error("no upload published the item");
  if (found->second.publishedItem->size != size) throw std::runtime_error("createFile published another size");
  FinishedUpload finished{found->second.etags, found->second.request.sha256};
  uploads.erase(found);
  return finished;
}

// The ETags of the parts of upload `uploadID`, taken out of the fake.
std::map<std::int64_t, std::string> takePartETags(fake::FakeService& service, const std::string& uploadID) {
  auto state = service.state();
  auto& uploads = fake::transfers(*state).uploads;
  std::map<std::int64_t, std::string> etags = uploads.at(uploadID).etags;
  uploads.erase(uploadID);
  return etags;
}

// ---- The baseline ---------------------------------------------------------------------

// An upload of `size` bytes initiated through the API (never finalized, so
// its digest is a placeholder), and the signed URLs of all its parts.
struct BaselineUpload {
  std::string uploadID;
  std::vector<std::string> partURLs;
};

BaselineUpload initiateBaseline(const SyncAPI& api, std::int64_t size) {
  const std::string tag = Uuid::random().wire();
  const Schemas::UploadRequest request{
      .target = Schemas::NewFile{.itemId = tag, .parentId = kRoot, .name = "baseline-" + tag + ".bin"},
      .size = size,
      .sha256 = std::string(64, '0')};
  BaselineUpload baseline;
  baseline.uploadID = api.initiateUpload(kWorkspace, Uuid::random().wire(), request, {}).uploadId;
  for (std::int64_t n = 1; n <= PartLayout::partCount(size); ++n) {
    baseline.partURLs.push_back(api.uploadPartURL(kWorkspace, baseline.uploadID, n, {}).url);
  }
  return baseline;
}

// `file` cut into files of one part each, in part order.
std::vector<std::string> splitIntoParts(const std::filesystem::path& file, const std::filesystem::path& folder) {
  runProcess({"split", "-b", std::to_string(PartLayout::kPartSize), "-d", "-a", "4", file.string(),
              (folder / "part-").string()});
  std::vector<std::string> parts;
  for (std::int64_t n = 0; n < PartLayout::partCount(static_cast<std::int64_t>(std::filesystem::file_size(file)));
       ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "part-%04lld", static_cast<long long>(n));
    parts.push_back((folder / name).string());
  }
  return parts;
}

// ---- One size ---------------------------------------------------------------------------

struct Size {
  std::int64_t bytes;
  const char* name;  // as in the result lines
};

struct Baseline {
  Run total;  // the three processes' seconds added, the largest peak memory
  double copy = 0;
  double hash = 0;
  double put = 0;
};

struct Result {
  Run ours;  // createFile's own seconds, the client process's peak memory
  ClientReport phases;  // of the quickest run
  Baseline baseline;    // the quickest
};

struct OursRun {
  Run run;  // createFile's own seconds, the client process's peak memory
  ClientReport report;
  FinishedUpload published;
};

// One client run, and the upload it published.
OursRun runOurs(fake::FakeService& service, const std::string& token, const std::filesystem::path& source,
                const Size& size, int repeat) {
  std::vector<std::string> client{selfExecutable(), "client"};
  for (auto& argument : clientArguments(service, token)) client.push_back(argument);
  client.push_back(source.string());
  client.push_back(std::string("bench-upload-") + size.name + "-" + std::to_string(repeat));
  Run run = runProcess(client, true);
  const ClientReport report = parseReport(run.output);
  run.seconds = report.seconds;
  return {run, report, takePublishedUpload(service, report.itemID, size.bytes)};
}

// One cp + sha256sum + curl run; checks it against what createFile published.
Baseline runBaseline(fake::FakeService& service, const SyncAPI& api, const std::filesystem::path& source,
                     const std::vector<std::string>& parts, const Size& size, const FinishedUpload& published) {
  const std::filesystem::path copy = source.parent_path() / "copy";
  const Run copied = runProcess({"cp", source.string(), copy.string()});
  const Run hashed = runProcess({"sha256sum", copy.string()}, true);
  std::filesystem::remove(copy);
  if (!hashed.output.starts_with(published.sha256)) throw std::runtime_error("createFile announced another digest");

  const BaselineUpload upload = initiateBaseline(api, size.bytes);
  std::vector<std::string> curl = curlToFake(service);
  for (std::size_t n = 0; n < parts.size(); ++n) curl.insert(curl.end(), {"-T", parts[n], upload.partURLs[n]});
  const Run put = runProcess(curl);
  if (takePartETags(service, upload.uploadID) != published.etags) {
    throw std::runtime_error("createFile sent other parts than curl");
  }
  return {{copied.seconds + hashed.seconds + put.seconds, std::max({copied.rssMiB, hashed.rssMiB, put.rssMiB}), {}},
          copied.seconds,
          hashed.seconds,
          put.seconds};
}

void printResult(const Size& size, const Result& result) {
  const double mib = static_cast<double>(size.bytes) / kMiB;
  const ClientReport& phases = result.phases;
  const Baseline& baseline = result.baseline;
  std::printf("upload %s: createFile %.2f s (%.0f MiB/s; staging copy, manifest and initiate %.2f s (manifest "
              "alone %.2f s), parts %.2f s, finalize and read-back %.2f s; peak RSS %.1f MiB, idle %.1f MiB); "
              "best of %d\n",
              size.name, result.ours.seconds, mib / result.ours.seconds, phases.beforeParts, phases.manifest,
              phases.parts, phases.seconds - phases.beforeParts - phases.parts, result.ours.rssMiB,
              phases.idleMiB, kRepeats);
  std::printf("upload %s: cp + sha256sum + curl PUTs %.2f s (%.0f MiB/s; cp %.2f s, sha256sum %.2f s, "
              "curl %.2f s; peak RSS %.1f MiB); best of %d\n",
              size.name, baseline.total.seconds, mib / baseline.total.seconds, baseline.copy, baseline.hash,
              baseline.put, baseline.total.rssMiB, kRepeats);
}

Result measure(fake::FakeService& service, const std::string& token, const BenchClient& bench, const Size& size) {
  const TempDir folder;
  const std::filesystem::path source = folder.path() / "source";
  writePatternedFile(source, size.bytes);
  const std::vector<std::string> parts = splitIntoParts(source, folder.path());

  Result result;
  double peakMiB = 0;
  double baselinePeakMiB = 0;
  for (int i = 0; i < kRepeats; ++i) {
    const auto [run, report, published] = runOurs(service, token, source, size, i);
    const Baseline baseline = runBaseline(service, bench.api(), source, parts, size, published);
    peakMiB = std::max(peakMiB, run.rssMiB);
    baselinePeakMiB = std::max(baselinePeakMiB, baseline.total.rssMiB);
    if (i == 0 || run.seconds < result.ours.seconds) {
      result.ours = run;
      result.phases = report;
    }
    if (i == 0 || baseline.total.seconds < result.baseline.total.seconds) result.baseline = baseline;
  }
  result.ours.rssMiB = peakMiB;
  result.baseline.total.rssMiB = baselinePeakMiB;
  printResult(size, result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::transferBenchMain(argc, argv, "bench_upload", uploadOnce, [] {
    // Gigabytes pass through the fake: it keeps no bodies (see the top).
    fake::FakeService service(fake::FakeService::Options{.recordBodies = false});
    const std::string token = seedFake(service);
    fake::transfers(*service.state()).discardPartBodies = true;
    const TempDir benchFolder;
    const BenchClient bench(clientArguments(service, token), benchFolder.path());

    const Result small = measure(service, token, bench, {100 * kMiB, "100m"});
    const Result large = measure(service, token, bench, {1024 * kMiB, "1g"});
    std::printf("peak RSS growth from 100 MiB to 1 GiB: %.1f MiB (createFile), %.1f MiB (cp, sha256sum, curl)\n",
                large.ours.rssMiB - small.ours.rssMiB, large.baseline.total.rssMiB - small.baseline.total.rssMiB);
    std::printf("ratio upload_1g %.3f\n", large.baseline.total.seconds / large.ours.seconds);
    std::printf("rss upload_100m %.1f\n", small.ours.rssMiB);
    std::printf("rss upload_1g %.1f\n", large.ours.rssMiB);
  });
}
