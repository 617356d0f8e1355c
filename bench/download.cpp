// Downloads of large files through materialize (the grant, a signed HTTPS GET
// from the fake's storage over loopback, the size and digest check, the move
// into place), against `curl -o` of the same storage URL followed by
// `sha256sum` of the file. Each runs in a process of its own, at 100 MiB and
// at 1 GiB, so that the peak memory of the two sizes shows whether it grows
// with the file. The fake generates the contents as it sends them.
//
//   bench_download                  the benchmark
//   bench_download client ...       (internal) one materialize, prints its seconds
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/transfer_bench.h"

namespace {

using namespace vantrel;
using namespace vantrel::bench;

constexpr int kRepeats = 3;

// Client mode: port, authority, token, item id, destination file.
int downloadOnce(const std::vector<std::string>& arguments) {
  const TempDir container;
  const BenchClient client(arguments, container.path());
  const Components::Schemas::Item item = client.engine().item(arguments.at(3), false, {});
  const auto start = SteadyClock::now();
  client.engine().materialize(item, *item.contentVersionId, arguments.at(4), {}, {});
  std::printf("%.6f\n", secondsSince(start));
  return 0;
}

struct Size {
  std::int64_t bytes;
  const char* name;  // as in the result lines
};

// The harness's pattern (byte i is (i * 131 + 7) % 251), made on demand.
std::shared_ptr<const loopback::StreamedBody> patternedBody(std::int64_t size) {
  constexpr std::size_t kPeriod = 251;
  auto block = std::make_shared<std::string>(kPeriod * 1100, '\0');  // whole periods, more than a chunk
  for (std::size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<char>((i * 131 + 7) % kPeriod);
  return std::make_shared<const loopback::StreamedBody>(loopback::StreamedBody{
      .size = static_cast<std::size_t>(size), .read = [block](std::size_t offset, char* out, std::size_t length) {
        while (length > 0) {
          const std::size_t start = offset % kPeriod;
          const std::size_t count = std::min(length, block->size() - start);
          std::memcpy(out, block->data() + start, count);
          out += count;
          offset += count;
          length -= count;
        }
      }});
}

struct Result {
  Run ours;
  Run baseline;
};

Result measure(fake::FakeService& service, const std::string& token, const TempDir& folder, const Size& size) {
  Components::Schemas::Item item;
  std::string url;
  std::string digest;
  {
    auto state = service.state();
    item = fake::addGeneratedFile(*state, kWorkspace, kRoot, std::string("file-") + size.name,
                                  patternedBody(size.bytes));
    url = fake::signedStorageURL(*state, service.baseURL(fake::FakeHost::storage), "GET",
                                 "/obj/" + *item.contentVersionId, state->now() + std::chrono::hours(1));
    digest = state->workspaces.at(kWorkspace).contents.at(*item.contentVersionId).sha256;
  }
  const std::filesystem::path destination = folder.path() / "downloaded";
  std::vector<Run> ours;
  std::vector<Run> baseline;
  for (int i = 0; i < kRepeats; ++i) {
    std::vector<std::string> client{selfExecutable(), "client"};
    for (auto& argument : clientArguments(service, token)) client.push_back(argument);
    client.push_back(item.id);
    client.push_back(destination.string());
    Run run = runProcess(client, true);
    run.seconds = std::stod(run.output);  // the transfer alone, without process start-up
    ours.push_back(run);
    if (std::filesystem::file_size(destination) != static_cast<std::uintmax_t>(size.bytes)) {
      throw std::runtime_error("materialize wrote another size");
    }
    std::filesystem::remove(destination);

    std::vector<std::string> curl = curlToFake(service);
    curl.insert(curl.end(), {"-o", destination.string(), url});
    const Run fetched = runProcess(curl);
    const Run hashed = runProcess({"sha256sum", destination.string()}, true);
    if (!hashed.output.starts_with(digest)) throw std::runtime_error("curl fetched other bytes");
    baseline.push_back({fetched.seconds + hashed.seconds, std::max(fetched.rssMiB, hashed.rssMiB), {}});
    std::filesystem::remove(destination);
  }
  const Result result{best(ours), best(baseline)};
  const double mib = static_cast<double>(size.bytes) / kMiB;
  std::printf("download %s: materialize %.2f s (%.0f MiB/s, peak RSS %.1f MiB); "
              "curl -o + sha256sum %.2f s (%.0f MiB/s, peak RSS %.1f MiB); best of %d\n",
              size.name, result.ours.seconds, mib / result.ours.seconds, result.ours.rssMiB, result.baseline.seconds,
              mib / result.baseline.seconds, result.baseline.rssMiB, kRepeats);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::transferBenchMain(argc, argv, "bench_download", downloadOnce, [] {
    fake::FakeService service;
    const std::string token = seedFake(service);
    const TempDir folder;
    const Result small = measure(service, token, folder, {100 * kMiB, "100m"});
    const Result large = measure(service, token, folder, {1024 * kMiB, "1g"});
    std::printf("peak RSS growth from 100 MiB to 1 GiB: %.1f MiB (materialize), %.1f MiB (curl, sha256sum)\n",
                large.ours.rssMiB - small.ours.rssMiB, large.baseline.rssMiB - small.baseline.rssMiB);
    std::printf("ratio download_1g %.3f\n", large.baseline.seconds / large.ours.seconds);
    std::printf("rss download_100m %.1f\n", small.ours.rssMiB);
    std::printf("rss download_1g %.1f\n", large.ours.rssMiB);
  });
}
