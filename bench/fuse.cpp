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
//
// Copying: `cp` of a 1 GiB plain file (warm in the page cache) into the
// view, timed until cp's close returned, against cp into a plain folder on
// the same disk, and against cp followed by an fsync of the copy. The view's
// close returns once the copy is durable, a plain folder's does not: the
// synced copy is the least a durable close costs on this disk. Each runs
// kCopyRounds times, alternating, and keeps its fastest; every copy the
// extension receives is checked whole (size and SHA-256).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "host/domain_host.h"
#include "host/fuse/domain_view.h"
#include "platform/base/sha256.h"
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
constexpr int kCopyRounds = 3;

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

// The size and SHA-256 of `file`, as "<size> <hex digest>".
std::string sizeAndDigestOf(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  Sha256 digest;
  std::vector<char> buffer(kReadSize);
  std::int64_t total = 0;
  for (ssize_t count; (count = ::read(fd, buffer.data(), buffer.size())) > 0; total += count) {
    digest.update(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  return std::to_string(total) + " " + digest.finishHex();
}

// The generator's extension: its files are read; files written into the view
// are taken, and the size and digest of each one's contents are written, one
// line each, to `received`.
class GeneratedExtension : public fp::ReplicatedExtension {
 public:
  GeneratedExtension(std::filesystem::path temporary, int received)
      : temporary_(std::move(temporary)), received_(received) {}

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
  std::shared_ptr<fp::Progress> createItem(std::shared_ptr<const fp::Item> made, fp::ItemFields,
                                           std::optional<std::filesystem::path> contents, fp::CreateItemOptions,
                                           const fp::Request&, WriteCompletion done) override {
    if (made->contentType() == fp::ContentType::folder()) return refuse(done);
    return take(fp::ItemIdentifier("written-" + Uuid::random().wire()), *made, contents, done);
  }
  std::shared_ptr<fp::Progress> modifyItem(std::shared_ptr<const fp::Item> item, const fp::ItemVersion&,
                                           fp::ItemFields fields, std::optional<std::filesystem::path> contents,
                                           fp::ModifyItemOptions, const fp::Request&, WriteCompletion done) override {
    if (item->itemIdentifier() == kBig || item->itemIdentifier() == kFolder) return refuse(done);
    if (!fields.contains(fp::ItemFields::contents)) contents.reset();
    return take(item->itemIdentifier(), *item, contents, done);
  }
  // The written files are deleted between rounds.
  std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier&, const fp::ItemVersion&, fp::DeleteItemOptions,
                                           const fp::Request&, DeleteCompletion done) override {
    done(nullptr);
    return std::make_shared<fp::Progress>(1);
  }
  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container, const fp::Request&) override {
    return std::make_shared<GeneratedEnumerator>(container);
  }

 private:
  static std::shared_ptr<fp::Progress> refuse(const WriteCompletion& done) {
    done(nullptr, {}, false, std::make_exception_ptr(std::runtime_error("read only")));
    return std::make_shared<fp::Progress>(0);
  }
  // Keeps `item` as `identifier`; its contents, when given, are reported.
  std::shared_ptr<fp::Progress> take(const fp::ItemIdentifier& identifier, const fp::Item& item,
                                     const std::optional<std::filesystem::path>& contents, const WriteCompletion& done) {
    std::optional<std::int64_t> size = item.documentSize();
    try {
      if (contents) {
        const std::string line = sizeAndDigestOf(*contents) + "\n";
        size = std::stoll(line);
        if (::write(received_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          throw std::runtime_error("cannot report what was received");
        }
      }
    } catch (const std::exception& error) {
      done(nullptr, {}, false, std::make_exception_ptr(std::runtime_error(error.what())));
      return std::make_shared<fp::Progress>(0);
    }
    done(itemOf(identifier, item.parentItemIdentifier(), item.filename(), size.value_or(0)), {}, false, nullptr);
    return std::make_shared<fp::Progress>(1);
  }

  std::filesystem::path temporary_;
  int received_;  // the write end of the parent's pipe
};

// The factory is a plain function: the child sets these before making its domain.
std::filesystem::path* generatedTemporary = nullptr;
int generatedReceived = -1;

void makeGenerated(const fp::ExtensionHostServices&, fp::ExtensionInstance& made) {
  made.extension = std::make_shared<GeneratedExtension>(*generatedTemporary, generatedReceived);
}

// The daemon's part, in the child: mounts the view, says "ready" on `ready`,
// reports what its extension receives on `received`, and runs until SIGTERM.
[[noreturn]] void runView(const std::filesystem::path& scratch, int ready, int received) {
  try {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::filesystem::path temporary = scratch / "fetches";
    std::filesystem::create_directories(temporary);
    generatedTemporary = &temporary;
    generatedReceived = received;
    auto domain = std::make_shared<host::DomainHost>(fp::Domain{"bench", "Bench"}, scratch / "replica",
                                                     &makeGenerated, fp::ExtensionHostServices{},
                                                     host::DomainHost::Options{});
    domain->start();  // sends what is written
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

// Keeps in `kept` the fastest `time` of the rounds so far (`round` counts from 0).
void keepFastest(double& kept, double time, int round) { kept = round == 0 ? time : std::min(kept, time); }

// The replica's file of the big item: its one content file of that size.
std::filesystem::path replicaFileOfBig(const std::filesystem::path& replica) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(replica)) {
    if (entry.is_regular_file() && static_cast<std::int64_t>(entry.file_size()) == kBigSize) return entry.path();
  }
  throw std::runtime_error("the downloaded file is not in the replica");
}

// Writes the copies' source: kBigSize bytes of a pattern that differs from
// block to block, synced so that its writeback does not fall into a timing.
void writeSource(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot make " + file.string());
  std::vector<char> block(kReadSize);
  for (std::int64_t written = 0; written < kBigSize; written += static_cast<std::int64_t>(block.size())) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t value = static_cast<std::uint64_t>(written + static_cast<std::int64_t>(i)) * 0x9e3779b97f4a7c15;
      std::memcpy(block.data() + i, &value, sizeof value);
    }
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      throw std::runtime_error("cannot write " + file.string());
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("cannot write " + file.string());
}

void syncFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced) throw std::runtime_error("cannot sync " + file.string());
}

// One line from `fd`, waiting at most a few minutes for it.
std::string lineFrom(int fd) {
  constexpr int kPatienceMs = 300'000;
  std::string line;
  for (char c = 0; c != '\n';) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, kPatienceMs) != 1 || ::read(fd, &c, 1) != 1) {
      throw std::runtime_error("the extension did not receive the copy");
    }
    if (c != '\n') line += c;
  }
  return line;
}

struct CopyTimes {
  double view = 0, plain = 0, synced = 0;
};

// Copies `source` kCopyRounds times each into the view (checking what the
// extension receives on `received`), into a plain folder, and into a plain
// folder followed by an fsync of the copy; the fastest of each.
CopyTimes copyRounds(const std::filesystem::path& source, const std::filesystem::path& mount,
                     const std::filesystem::path& plain, int received) {
  const std::string expected = sizeAndDigestOf(source);  // also warms its pages
  CopyTimes fastest;
  for (int round = 0; round < kCopyRounds; ++round) {
    const std::filesystem::path copy = plain / "copy.bin";
    keepFastest(fastest.plain, timed("cp " + quoted(source) + " " + quoted(copy)), round);
    syncFile(copy);  // its writeback stays out of the next timings
    std::filesystem::remove(copy);

    const auto start = SteadyClock::now();
    timed("cp " + quoted(source) + " " + quoted(copy));
    syncFile(copy);
    keepFastest(fastest.synced, secondsSince(start), round);
    std::filesystem::remove(copy);

    const std::filesystem::path viewCopy = mount / ("copy " + std::to_string(round) + ".bin");
    keepFastest(fastest.view, timed("cp " + quoted(source) + " " + quoted(viewCopy)), round);
    if (const std::string got = lineFrom(received); got != expected) {
      throw std::runtime_error("the view's copy arrived as " + got + ", not " + expected);
    }
    std::filesystem::remove(viewCopy);
  }
  return fastest;
}

}  // namespace

int main() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "bench_fuse: /dev/fuse cannot be opened here\n");
    return 1;
  }
  const bench::TempDir scratch;
  int pipe[2], received[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0 || ::pipe2(received, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) runView(scratch.path(), pipe[1], received[1]);
  ::close(pipe[1]);
  ::close(received[1]);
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
      keepFastest(viewList, timed(listView), round);
      keepFastest(plainList, timed(listPlain), round);
    }
    for (int round = 0; round < kRounds; ++round) {
      keepFastest(viewRead, readThrough(mount / "big.bin"), round);
      keepFastest(directRead, readThrough(direct), round);
    }
    const std::filesystem::path source = scratch.path() / "source.bin";
    writeSource(source);
    const CopyTimes copies = copyRounds(source, mount, plain, received[0]);
    std::filesystem::remove(source);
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
    std::printf("cp of 1 GiB until its close returned: view %.3f s, plain folder %.3f s, plain folder + fsync %.3f s\n",
                copies.view, copies.plain, copies.synced);
    std::printf("  (fastest of %d runs each; the view's close returns once the copy is durable)\n", kCopyRounds);
    std::printf("daemon side (replica, extension, mount) peak memory: %.1f MiB\n", rssMiB);
    std::printf("ratio fuse_ls_l %.3f\n", plainList / viewList);
    std::printf("ratio fuse_sequential_read %.3f\n", directRead / viewRead);
    std::printf("ratio fuse_cp_1gib %.3f\n", copies.plain / copies.view);
    std::printf("ratio fuse_cp_1gib_against_synced %.3f\n", copies.synced / copies.view);
    std::printf("rss fuse_daemon %.1f\n", rssMiB);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_fuse: %s\n", error.what());
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
    return 1;
  }
}
