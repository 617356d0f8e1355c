// The host's FUSE view of a domain against plain folders of the same files.
//
// The view runs in a child process of its own (the daemon's part: the
// domain's host, its replica and the mount), so that its peak resident
// memory (wait4's ru_maxrss) is the daemon's alone. Its extension is a small
// generator: a folder of 10,000 files and one 1 GiB file whose contents it
// writes on fetch, so the extension costs nothing and what is measured is
// the view.
//
// Listing: `ls -l` of the 10,000-item folder through the view (already
// listed once, so the replica holds it) against `ls -l` of a plain folder of
// files of the same names and sizes. Reading: a sequential read, in 1 MiB
// reads, of the 1 GiB file through the view once it is downloaded, against
// reading the replica's own file of it directly. Both sides are warm in the
// page cache; each runs kRounds times, alternating, and keeps its fastest.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "host/domain_host.h"
#include "host/fuse/domain_view.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/content_type.h"
#include "platform/fileprovider/progress.h"
#include "platform/fileprovider/replicated_extension.h"

namespace {

using namespace vantrel;
using bench::SteadyClock;
using bench::secondsSince;

constexpr int kFiles = 10'000;
constexpr std::int64_t kFileSize = 1'234;
constexpr std::int64_t kBigSize = std::int64_t{1} << 30;
constexpr std::size_t kReadSize = 1 << 20;
constexpr int kRounds = 5;

const fp::ItemIdentifier kFolder("folder");
const fp::ItemIdentifier kBig("big");

std::string fileName(int n) { return "file " + std::to_string(n) + ".txt"; }

std::shared_ptr<const fp::Item> itemOf(const fp::ItemIdentifier& identifier, const fp::ItemIdentifier& parent,
                                       std::string name, std::optional<std::int64_t> size) {
  return std::make_shared<fp::BasicItem>(fp::BasicItem::Properties{
      identifier, parent, std::move(name),
      size ? fp::ContentType::forFilename("x.bin") : fp::ContentType::folder(), size, fp::ContentPolicy::inherited,
      fp::ItemVersion{bytesOf("1"), bytesOf("1")}, fp::Capabilities::all, {}});
}

// The items of a container, listed in one page per call of at most 1,000.
class GeneratedEnumerator : public fp::Enumerator {
 public:
  explicit GeneratedEnumerator(fp::ItemIdentifier container) : container_(std::move(container)) {}
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override {
    std::vector<std::shared_ptr<const fp::Item>> items;
    std::optional<fp::Page> next;
    if (container_ == fp::ItemIdentifier::rootContainer()) {
      items = {itemOf(kFolder, container_, "many", std::nullopt), itemOf(kBig, container_, "big.bin", kBigSize)};
    } else if (container_ == kFolder) {
      const int first = page == fp::initialPageSortedByName() || page == fp::initialPageSortedByDate()
                            ? 0
                            : std::stoi(std::string(textOf(page)));
      const int end = std::min(first + 1'000, kFiles);
      for (int n = first; n < end; ++n) {
        items.push_back(itemOf(fp::ItemIdentifier("f" + std::to_string(n)), kFolder, fileName(n), kFileSize));
      }
      if (end < kFiles) next = bytesOf(std::to_string(end));
    }
    observer->didEnumerate(std::move(items));
    observer->finishEnumerating(std::move(next));
  }

 private:
  fp::ItemIdentifier container_;
};

// The generator's extension: reads only.
class GeneratedExtension : public fp::ReplicatedExtension {
 public:
  explicit GeneratedExtension(std::filesystem::path temporary) : temporary_(std::move(temporary)) {}

  void invalidate() override {}
  std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier&, const fp::Request&, ItemCompletion done) override {
    done(nullptr, std::make_exception_ptr(std::runtime_error("no lookups here")));
    return std::make_shared<fp::Progress>(0);
  }
  std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>&,
                                              const fp::Request&, FetchCompletion done) override {
    if (identifier != kBig) {
      done(std::nullopt, nullptr, std::make_exception_ptr(std::runtime_error("only the big file is fetched")));
      return std::make_shared<fp::Progress>(0);
    }
    const std::filesystem::path file = temporary_ / Uuid::random().wire();
    std::vector<char> block(kReadSize);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::ofstream out(file, std::ios::binary);
    for (std::int64_t written = 0; written < kBigSize; written += static_cast<std::int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    done(file, itemOf(kBig, fp::ItemIdentifier::rootContainer(), "big.bin", kBigSize), nullptr);
    return std::make_shared<fp::Progress>(1);
  }
  std::shared_ptr<fp::Progress> createItem(std::shared_ptr<const fp::Item>, fp::ItemFields,
                                           std::optional<std::filesystem::path>, fp::CreateItemOptions,
                                           const fp::Request&, WriteCompletion done) override {
    return refuse(done);
  }
  std::shared_ptr<fp::Progress> modifyItem(std::shared_ptr<const fp::Item>, const fp::ItemVersion&, fp::ItemFields,
                                           std::optional<std::filesystem::path>, fp::ModifyItemOptions,
                                           const fp::Request&, WriteCompletion done) override {
    return refuse(done);
  }
  std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier&, const fp::ItemVersion&, fp::DeleteItemOptions,
                                           const fp::Request&, DeleteCompletion done) override {
    done(std::make_exception_ptr(std::runtime_error("read only")));
    return std::make_shared<fp::Progress>(0);
  }
  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container, const fp::Request&) override {
    return std::make_shared<GeneratedEnumerator>(container);
  }

 private:
  static std::shared_ptr<fp::Progress> refuse(const WriteCompletion& done) {
    done(nullptr, {}, false, std::make_exception_ptr(std::runtime_error("read only")));
    return std::make_shared<fp::Progress>(0);
  }

  std::filesystem::path temporary_;
};

// The factory is a plain function: the child sets this before making its domain.
std::filesystem::path* generatedTemporary = nullptr;

void makeGenerated(const fp::ExtensionHostServices&, fp::ExtensionInstance& made) {
  made.extension = std::make_shared<GeneratedExtension>(*generatedTemporary);
}

// The daemon's part, in the child: mounts the view, says "ready" on `ready`,
// and runs until SIGTERM.
[[noreturn]] void runView(const std::filesystem::path& scratch, int ready) {
  try {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::filesystem::path temporary = scratch / "fetches";
    std::filesystem::create_directories(temporary);
    generatedTemporary = &temporary;
    auto domain = std::make_shared<host::DomainHost>(fp::Domain{"bench", "Bench"}, scratch / "replica",
                                                     &makeGenerated, fp::ExtensionHostServices{},
                                                     host::DomainHost::Options{});
    {
      host::DomainView view(domain, scratch / "mnt");
      if (::write(ready, "r", 1) != 1) std::_Exit(3);
      int received = 0;
      sigwait(&signals, &received);
    }
    domain->invalidate();
    std::_Exit(0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_fuse (view): %s\n", error.what());
    std::_Exit(2);
  }
}

// Runs a command with its output thrown away; its wall time.
double timed(const std::string& command) {
  const auto start = SteadyClock::now();
  if (std::system((command + " >/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + command);
  return secondsSince(start);
}

// Reads `file` through in kReadSize reads; its wall time.
double readThrough(const std::filesystem::path& file) {
  std::vector<char> buffer(kReadSize);
  const auto start = SteadyClock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  std::int64_t total = 0;
  for (ssize_t count; (count = ::read(fd, buffer.data(), buffer.size())) > 0;) total += count;
  ::close(fd);
  if (total != kBigSize) throw std::runtime_error("short read of " + file.string());
  return secondsSince(start);
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The replica's file of the big item: its one content file of that size.
std::filesystem::path replicaFileOfBig(const std::filesystem::path& replica) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(replica)) {
    if (entry.is_regular_file() && static_cast<std::int64_t>(entry.file_size()) == kBigSize) return entry.path();
  }
  throw std::runtime_error("the downloaded file is not in the replica");
}

}  // namespace

int main() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "bench_fuse: /dev/fuse cannot be opened here\n");
    return 1;
  }
  const bench::TempDir scratch;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) runView(scratch.path(), pipe[1]);
  ::close(pipe[1]);
  int status = 0;
  try {
    char ready = 0;
    if (::read(pipe[0], &ready, 1) != 1) throw std::runtime_error("the view did not start");
    const std::filesystem::path mount = scratch.path() / "mnt";
    const std::filesystem::path plain = scratch.path() / "plain";
    std::filesystem::create_directories(plain);
    const std::string filler(kFileSize, 'x');
    for (int n = 0; n < kFiles; ++n) std::ofstream(plain / fileName(n), std::ios::binary) << filler;

    const std::string listView = "ls -l " + quoted(mount / "many");
    const std::string listPlain = "ls -l " + quoted(plain);
    const auto first = SteadyClock::now();
    timed(listView);  // the first listing enumerates the folder into the replica
    const double firstListing = secondsSince(first);
    const auto fetchStart = SteadyClock::now();
    readThrough(mount / "big.bin");  // downloads it
    const double fetched = secondsSince(fetchStart);
    const std::filesystem::path direct = replicaFileOfBig(scratch.path() / "replica");
    readThrough(direct);

    double viewList = 0, plainList = 0, viewRead = 0, directRead = 0;
    for (int round = 0; round < kRounds; ++round) {
      const double v = timed(listView), p = timed(listPlain);
      viewList = round == 0 ? v : std::min(viewList, v);
      plainList = round == 0 ? p : std::min(plainList, p);
    }
    for (int round = 0; round < kRounds; ++round) {
      const double vr = readThrough(mount / "big.bin"), dr = readThrough(direct);
      viewRead = round == 0 ? vr : std::min(viewRead, vr);
      directRead = round == 0 ? dr : std::min(directRead, dr);
    }
    ::kill(child, SIGTERM);
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the view did not stop cleanly");
    }
    const double rssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const double gib = static_cast<double>(kBigSize) / (1 << 30);
    std::printf("first ls -l of %d files through the view (enumerating them): %.3f s\n", kFiles, firstListing);
    std::printf("ls -l of %d files: view %.3f s, plain folder %.3f s\n", kFiles, viewList, plainList);
    std::printf("first read of 1 GiB through the view (generating it): %.2f s\n", fetched);
    std::printf("sequential read of 1 GiB: view %.3f s (%.0f MiB/s), direct %.3f s (%.0f MiB/s)\n", viewRead,
                1024 * gib / viewRead, directRead, 1024 * gib / directRead);
    std::printf("  (fastest of %d runs each, warm page cache)\n", kRounds);
    std::printf("daemon side (replica, extension, mount) peak memory: %.1f MiB\n", rssMiB);
    std::printf("ratio fuse_ls_l %.3f\n", plainList / viewList);
    std::printf("ratio fuse_sequential_read %.3f\n", directRead / viewRead);
    std::printf("rss fuse_daemon %.1f\n", rssMiB);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_fuse: %s\n", error.what());
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
    return 1;
  }
}
