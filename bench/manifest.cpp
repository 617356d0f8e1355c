// Manifest (size and SHA-256 in 1 MiB reads) of a 1 GiB file against
// `openssl dgst -sha256` of the same file. Both run as processes of their
// own, timed from start to exit, reading the file from the page cache after
// a first pass has warmed it.
//
//   bench_manifest               the benchmark
//   bench_manifest hash <file>   (internal) prints the file's digest
#include <cstdio>
#include <string>
#include <vector>

#include "bench/transfer_bench.h"
#include "sync/engine/manifest.h"

namespace {

using namespace vantrel;
using namespace vantrel::bench;

constexpr int kRepeats = 5;
constexpr std::int64_t kSize = 1024 * kMiB;

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string(argv[1]) == "measure") return measureMode(argc, argv);
    if (argc > 2 && std::string(argv[1]) == "hash") {
      std::printf("%s\n", Manifest::contentsOf(argv[2], {}).sha256.c_str());
      return 0;
    }
    printMachine();
    const TempDir folder;
    const std::filesystem::path file = folder.path() / "one-gibibyte";
    writePatternedFile(file, kSize);
    const Manifest expected = Manifest::contentsOf(file, {});  // also warms the page cache
    if (expected.size != kSize) throw std::runtime_error("Manifest read another size");

    std::vector<Run> ours;
    std::vector<Run> baseline;
    for (int i = 0; i < kRepeats; ++i) {
      ours.push_back(runProcess({selfExecutable(), "hash", file.string()}, true));
      baseline.push_back(runProcess({"openssl", "dgst", "-sha256", file.string()}, true));
      if (ours.back().output.find(expected.sha256) == std::string::npos ||
          baseline.back().output.find(expected.sha256) == std::string::npos) {
        throw std::runtime_error("the digests differ");
      }
    }
    const Run a = best(ours);
    const Run b = best(baseline);
    std::printf("manifest 1 GiB: Manifest %.3f s (%.0f MiB/s, peak RSS %.1f MiB); "
                "openssl dgst -sha256 %.3f s (%.0f MiB/s, peak RSS %.1f MiB); best of %d\n",
                a.seconds, 1024 / a.seconds, a.rssMiB, b.seconds, 1024 / b.seconds, b.rssMiB, kRepeats);
    std::printf("ratio manifest_1g %.3f\n", b.seconds / a.seconds);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_manifest: %s\n", error.what());
    return 1;
  }
}
