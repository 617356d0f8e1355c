// The real extension behind a real mount, against the loopback fake service:
// while an open of a dataless file waits for its download, another client of
// the Manager socket sees the fetch's bytes and its total.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "VantrelFileProvider/extension_test_support.h"
#include "host/client/host_client.h"
#include "host/fuse/domain_view.h"
#include "host/fuse/in_process_extension_test_support.h"
#include "host/host.h"
#include "host/manager_server.h"
#include "sync/engine/storage_transport.h"
#include "testing/fake_service/fake_transfers.h"

namespace vantrel::testing {
namespace {

using Json = nlohmann::json;

bool fuseAvailable() {
  // Opening the device tells more than finding it: it may exist and still be refused to this user.
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Contents served by the storage that stop at `half` until opened.
class GatedContents {
 public:
  explicit GatedContents(std::size_t size) : size_(size) {}

  // The body's reader keeps a bare pointer to this object, so the object must outlive every read
  // of the body.
  std::shared_ptr<const loopback::StreamedBody> body() {
    auto body = std::make_shared<loopback::StreamedBody>();
    body->size = size_;
    body->read = [this](std::size_t offset, char* out, std::size_t length) {
      // The end of the read decides: of 1048576 bytes, 65536 read at 458752 end exactly at half
      // and pass, while one byte more waits.
      if (offset + length > size_ / 2) {
        std::unique_lock lock(mutex_);
        // The wait is bounded, so a gate nobody opens delays the reader by a minute instead of
        // hanging it.
        opened_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
      }
      for (std::size_t i = 0; i < length; ++i) out[i] = byteAt(offset + i);
    };
    return body;
  }
  void setOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    opened_.notify_all();
  }
  // The pattern repeats every 23 bytes, which divides no power of two, so a block put at the wrong
  // power-of-two offset shows other letters.
  static char byteAt(std::size_t offset) { return static_cast<char>('a' + offset % 23); }

 private:
  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
};

class FetchProgressTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    // TearDown still runs after a skip; the pointers it resets are null then.
    if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
    StorageTransport::setShared(std::make_shared<const StorageTransport>(StorageTransport::Options{
        .extraCertificateAuthorities = fake.certificateAuthorityFile(),
        .loopbackRoutes = {{std::string(fake::hostName(fake::FakeHost::storage)), fake.port()}}}));
    mountAccount();
    environment_ = environment();
    // The slot points at a member of the fixture, and the factory reads it whenever it makes an
    // extension.
    host::testing::inProcessEnvironment() = &environment_;

    host::Host::Options options;
    options.stateFolder = root_ / "host-state";
    options.visibleRoot = root_ / "visible";
    options.preservedRoot = root_ / "preserved";
    options.factory = &host::testing::makeInProcessExtension;
    options.services = environment_.host;
    options.runLoops = false;
    host_ = std::make_unique<host::Host>(std::move(options));
    host_->addDomain(domain);
    view_ = std::make_unique<host::DomainView>(host_->requireDomain(domain.identifier), root_ / "mnt");

    const std::filesystem::path sockets = root_ / "run";
    std::filesystem::create_directories(sockets);
    std::filesystem::permissions(sockets, std::filesystem::perms::owner_all);
    socket_ = sockets / "fileproviderd.sock";
    server_ = std::make_unique<host::ManagerServer>(
        socket_,
        [this](const std::string& method, const Json& params, const host::ProgressSink& progress,
               const host::NoticeSink& notice, std::stop_token stop) {
          return host_->handle(method, params, progress, notice, std::move(stop));
        });
  }

  void TearDown() override {
    // The server's handler calls into host_ and the view shows a domain of host_, so both go
    // before it. The slot is cleared last, once no host can call the factory.
    server_.reset();
    view_.reset();
    host_.reset();
    host::testing::inProcessEnvironment() = nullptr;
    ExtensionTest::TearDown();
  }

  // The transfers the daemon reports to a client of its socket.
  Json transfers() const {
    return host::HostClient(socket_).call("transfers", {{"domain", domain.identifier}}, {});
  }

  // The file `name` of workspace A through the mount (its folder's name is the workspace's).
  std::filesystem::path inWorkspaceA(const std::string& name) const {
    // The lookups go through the mount itself; an empty path means that no top folder has the
    // file.
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "mnt")) {
      if (std::filesystem::exists(entry.path() / name)) return entry.path() / name;
    }
    return {};
  }

  ExtensionEnvironment environment_;
  std::filesystem::path socket_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<host::DomainView> view_;
  std::unique_ptr<host::ManagerServer> server_;
};

TEST_F(FetchProgressTest, AnOpenWaitingForItsDownloadShowsItsProgressToAnotherClient) {
  constexpr std::size_t kSize = 1 << 20;
  GatedContents contents(kSize);
  fake::addGeneratedFile(*fake.state(), kWorkspaceA, kRootA, "big.bin", contents.body());
  const std::filesystem::path file = inWorkspaceA("big.bin");
  ASSERT_FALSE(file.empty());
  // Finding the file only looked up its name and attributes, so no download may have begun.
  EXPECT_EQ(transfers(), Json::array());

  contents.setOpen(false);
  // The read blocks until the gate opens, so it needs a thread of its own.
  auto opened = std::async(std::launch::async, [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  });
  // Locals are destroyed in reverse order: this opens the gate first, and then the future's
  // destructor, which joins the reader, can return.
  struct Reopen {  // before the open is waited for, also when a check fails
    GatedContents& contents;
    ~Reopen() { contents.setOpen(true); }
  } reopen{contents};
  // Half the body has come and the rest waits: the open is still waiting.
  Json seen;
  // The size is checked before the first element is touched, and a transfer listed with no bytes
  // yet is polled again.
  ASSERT_TRUE(eventually([&] {
    seen = transfers();
    return seen.size() == 1 && seen[0]["completed"].get<std::int64_t>() > 0;
  })) << seen.dump();
  EXPECT_EQ(seen[0]["total"], kSize);
  EXPECT_LT(seen[0]["completed"].get<std::int64_t>(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(seen[0]["path"], file.lexically_relative(root_ / "mnt").string());
  // A zero wait only asks for the state: timeout means the reader is still running.
  EXPECT_EQ(opened.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  contents.setOpen(true);
  const std::string read = opened.get();
  ASSERT_EQ(read.size(), kSize);
  // First byte, first byte past the gate and last byte: 'a', 'd' (524288 % 23 is 3) and 'f'
  // (1048575 % 23 is 5).
  for (std::size_t offset : {std::size_t{0}, kSize / 2, kSize - 1}) {
    EXPECT_EQ(read[offset], GatedContents::byteAt(offset)) << offset;
  }
  // Asked once, without polling: the transfer must be off the list by the time the reader has
  // finished.
  EXPECT_EQ(transfers(), Json::array());
}

}  // namespace
}  // namespace vantrel::testing
