// Creating many small files through the host's FUSE view against a plain
// folder on the same disk.
//
// The view runs in this process with the domain's background loop, as the
// daemon runs it; its extension is a small in-memory service that answers
// every creation after a fixed round trip (kRoundTrip, on the request's own
// thread), so that what is measured is the view, the replica and the
// sending, not a network. The program writes `files` files of kFileSize
// bytes (open, write, close each) into a new folder, first of a plain folder,
// then of the mount, and reports the time until the last close returned,
// and for the view also the time until the service had every file.
//
// The view's close() returns once the file and its record are on disk; a
// plain folder's does not. For scale, the same files are also written to a
// plain folder from this process with one fsync each before its close: about
// the least a close that keeps its data across a power cut costs on this disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "host/domain_host.h"
#include "host/fuse/domain_view.h"
#include "platform/base/task_set.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/content_type.h"
#include "platform/fileprovider/progress.h"
#include "platform/fileprovider/replicated_extension.h"

namespace {

using namespace vantrel;
using bench::SteadyClock;
using bench::secondsSince;

int files = 10'000;  // the first argument, when given
constexpr std::size_t kFileSize = 100;
constexpr auto kRoundTrip = std::chrono::milliseconds(2);
constexpr std::int64_t kWhole = kFileSize;

std::shared_ptr<const fp::Item> itemOf(const fp::ItemIdentifier& identifier, const fp::ItemIdentifier& parent,
                                       std::string name, bool folder) {
  return std::make_shared<fp::BasicItem>(fp::BasicItem::Properties{
      identifier, parent, std::move(name), folder ? fp::ContentType::folder() : fp::ContentType::forFilename("x.txt"),
      folder ? std::nullopt : std::optional<std::int64_t>(kFileSize), fp::ContentPolicy::inherited,
      fp::ItemVersion{bytesOf("1"), bytesOf("1")}, fp::Capabilities::all, {}});
}

class EmptyEnumerator : public fp::Enumerator {
 public:
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) override {
    observer->didEnumerate({});
    observer->finishEnumerating(std::nullopt);
  }
};

// The service: it keeps what it was given and answers after a round trip.
class MemoryExtension : public fp::ReplicatedExtension {
 public:
  void invalidate() override {
    tasks_.cancelAll();
    tasks_.waitAll();
  }
  std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier&, const fp::Request&, ItemCompletion done) override {
    done(nullptr, std::make_exception_ptr(std::runtime_error("no lookups here")));
    return std::make_shared<fp::Progress>(0);
  }
  std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier&, const std::optional<fp::ItemVersion>&,
                                              const fp::Request&, FetchCompletion done) override {
    done(std::nullopt, nullptr, std::make_exception_ptr(std::runtime_error("nothing to fetch")));
    return std::make_shared<fp::Progress>(0);
  }
  std::shared_ptr<fp::Progress> createItem(std::shared_ptr<const fp::Item> made, fp::ItemFields,
                                           std::optional<std::filesystem::path> contents, fp::CreateItemOptions,
                                           const fp::Request&, WriteCompletion done) override {
    const bool folder = made->contentType() == fp::ContentType::folder();
    fp::ItemIdentifier identifier("");
    {
      std::lock_guard lock(mutex_);
      identifier = fp::ItemIdentifier("item-" + std::to_string(++made_));
    }
    return answer(identifier, made, folder ? std::optional<std::int64_t>() : sizeOf(contents), done);
  }
  // A file is created when the program opens it and written before it closes
  // it: its contents often come as a modification.
  std::shared_ptr<fp::Progress> modifyItem(std::shared_ptr<const fp::Item> item, const fp::ItemVersion&,
                                           fp::ItemFields fields, std::optional<std::filesystem::path> contents,
                                           fp::ModifyItemOptions, const fp::Request&, WriteCompletion done) override {
    std::optional<std::int64_t> size;
    if (fields.contains(fp::ItemFields::contents)) size = sizeOf(contents);
    return answer(item->itemIdentifier(), item, size, done);
  }
  std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier&, const fp::ItemVersion&, fp::DeleteItemOptions,
                                           const fp::Request&, DeleteCompletion done) override {
    done(std::make_exception_ptr(std::runtime_error("no deletions here")));
    return std::make_shared<fp::Progress>(0);
  }
  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier&, const fp::Request&) override {
    return std::make_shared<EmptyEnumerator>();
  }

  // Waits until the service holds `count` files.
  void awaitFiles(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return whole_ >= count; });
  }

 private:
  static std::int64_t sizeOf(const std::optional<std::filesystem::path>& contents) {
    return contents ? static_cast<std::int64_t>(std::filesystem::file_size(*contents)) : 0;
  }
  // Answers after the round trip, on a thread of its own; `size` is the file's new size, if any.
  std::shared_ptr<fp::Progress> answer(fp::ItemIdentifier identifier, std::shared_ptr<const fp::Item> item,
                                       std::optional<std::int64_t> size, WriteCompletion done) {
    tasks_.spawn([this, identifier, item, size, done](std::stop_token) {
      std::this_thread::sleep_for(kRoundTrip);
      const bool folder = item->contentType() == fp::ContentType::folder();
      {
        std::lock_guard lock(mutex_);
        if (size) {
          std::int64_t& kept = sizes_[identifier.rawValue()];
          whole_ += (*size == kWhole) - (kept == kWhole);
          kept = *size;
        }
      }
      changed_.notify_all();
      done(itemOf(identifier, item->parentItemIdentifier(), item->filename(), folder), {}, false, nullptr);
    });
    return std::make_shared<fp::Progress>(1);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int made_ = 0;
  std::map<std::string, std::int64_t> sizes_;  // of the files, by identifier
  long whole_ = 0;                              // files with all their contents
  TaskSet tasks_;
};

std::shared_ptr<MemoryExtension> service;

void makeService(const fp::ExtensionHostServices&, fp::ExtensionInstance& made) { made.extension = service; }

// Writes the files into `folder` (made first) from a shell loop in a child
// process, as a program would (the view answers this process's own calls on
// its threads, so the writer is another process, as in use); the time until
// the last close returned. The loop uses only the shell's built-ins.
double writeFiles(const std::filesystem::path& scratch, const std::filesystem::path& folder) {
  const std::filesystem::path script = scratch / "write.sh";
  std::ofstream(script) << "mkdir \"$1\" && cd \"$1\" && i=0 && while [ $i -lt " << files << " ]; do echo "
                        << std::string(kFileSize - 1, 'x') << " > \"file $i.txt\"; i=$((i + 1)); done\n";
  const auto start = SteadyClock::now();
  if (std::system(("sh '" + script.string() + "' '" + folder.string() + "'").c_str()) != 0) {
    throw std::runtime_error("writing the files into " + folder.string() + " failed");
  }
  return secondsSince(start);
}

// Writes the files into `folder` (made first) from this process, each synced
// before it is closed; the time until the last close returned.
double writeFilesSynced(const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  const std::string line = std::string(kFileSize - 1, 'x') + "\n";
  const auto start = SteadyClock::now();
  for (int i = 0; i < files; ++i) {
    const std::filesystem::path file = folder / ("file " + std::to_string(i) + ".txt");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("writing " + file.string() + " failed");
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written) throw std::runtime_error("writing " + file.string() + " failed");
  }
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) files = std::stoi(argv[1]);
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "bench_fuse_writes: /dev/fuse cannot be opened here\n");
    return 1;
  }
  try {
    const bench::TempDir scratch;
    const double plain = writeFiles(scratch.path(), scratch.path() / "plain");
    const double synced = writeFilesSynced(scratch.path() / "synced");

    service = std::make_shared<MemoryExtension>();
    auto domain = std::make_shared<host::DomainHost>(fp::Domain{"bench", "Bench"}, scratch.path() / "replica",
                                                     &makeService, fp::ExtensionHostServices{},
                                                     host::DomainHost::Options{});
    domain->start();
    double view = 0;
    double sent = 0;
    {
      host::DomainView mounted(domain, scratch.path() / "mnt");
      const auto start = SteadyClock::now();
      view = writeFiles(scratch.path(), scratch.path() / "mnt" / "new");
      service->awaitFiles(files);
      sent = secondsSince(start);
    }
    domain->invalidate();
    service.reset();

    std::printf("%d files of %zu bytes, each created, written and closed:\n", files, kFileSize);
    std::printf("  plain folder: %.3f s (%.3f ms each)\n", plain, 1000 * plain / files);
    std::printf("  plain folder, each file synced before its close: %.3f s (%.3f ms each)\n", synced,
                1000 * synced / files);
    std::printf("  view, until the last close returned: %.3f s (%.3f ms each, %.1fx the plain folder)\n", view,
                1000 * view / files, view / plain);
    std::printf("  view, until the service had every file (%lld ms round trip each): %.3f s\n",
                static_cast<long long>(kRoundTrip.count()), sent);
    std::printf("ratio fuse_create_small_files %.4f\n", plain / view);
    std::printf("ratio fuse_create_small_files_sent %.4f\n", plain / sent);
    std::printf("ratio fuse_create_small_files_against_synced %.4f\n", synced / view);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_fuse_writes: %s\n", error.what());
    return 1;
  }
}
