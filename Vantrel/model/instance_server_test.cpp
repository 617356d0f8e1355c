// The application's single-instance server against the real clients: the
// extension's clipboard writer and the URL forwarder of a second start, on a
// QGuiApplication of the offscreen platform so that Qt's own clipboard is
// the one set.
#include "Vantrel/model/instance_server.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/instance_clipboard_writer.h"
#include "platform/instance/instance_socket.h"
#include "platform/instance/runtime_directory_test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Returns the one application shared by all tests of the process. QGuiApplication keeps references
// to argc and argv, so these are static, and the object is never deleted. The platform variable
// must be set before construction, when Qt picks its plugin; a value already in the environment
// wins.
QGuiApplication& guiApplication() {
  static int argc = 1;
  static char name[] = "vantrel-instance-server-test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

// Sends one raw frame to `socket` and returns the reply's status, so that a
// request the real clients would never send reaches the server.
instance::ReplyStatus exchangeRawFrame(const std::filesystem::path& socket, const std::string& payload) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying stops one byte short of the array, so the zeroed struct supplies the terminator.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The length goes first as four bytes, highest byte first: the 33 bytes of the shareFolder
  // request below give 0, 0, 0, 33.
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
  frame += payload;
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  // The server closes after its reply, which makes recv() return 0 and ends the loop; the reader
  // joins replies that arrive in pieces.
  instance::FrameReader reader;
  char chunk[256];
  ssize_t count = 0;
  while ((count = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reader.feed(std::string_view(chunk, static_cast<std::size_t>(count)));
  ::close(fd);
  const std::optional<std::string> reply = reader.next();
  if (!reply) throw std::runtime_error("no reply");
  return instance::decodeReply(*reply);
}

// Client and server share this process. The server runs on the test's own thread and needs its
// event loop, while the clients block, so each client call goes through whileServing() on a second
// thread.
class InstanceServerTest : public ::testing::Test {
 protected:
  InstanceServerTest() { guiApplication(); }

  // Serves the GUI thread's events until the client's `call` has returned;
  // returns its result or rethrows its error.
  template <class Call>
  auto whileServing(Call call) {
    // The async policy is essential: a deferred call would start only in get(), after the loop has
    // stopped serving events, and would find nobody answering.
    auto client = std::async(std::launch::async, std::move(call));
    QElapsedTimer timer;
    timer.start();
    while (client.wait_for(0s) != std::future_status::ready && timer.elapsed() < 60'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return client.get();
  }

  // Serves events that follow a reply (the URL handler runs after it).
  static void settle() {
    // Several rounds, because handling one event can post further ones.
    for (int round = 0; round < 10; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // Declared before `socket`, whose initializer computes its path while this directory is in
  // place; members are built in declaration order.
  instance::ScopedRuntimeDirectory runtime;
  const std::filesystem::path socket = instance::socketPath("com.vantrel.test");
  desktop::InstanceClipboardWriter clipboardWriter{socket, 5s};
  std::vector<std::vector<std::string>> opened;
  InstanceServer::Handler open = [this](const std::vector<std::string>& urls) { opened.push_back(urls); };
};

TEST_F(InstanceServerTest, AShareLinkFromTheExtensionIsPutOnQtsClipboard) {
  InstanceServer server(open);
  ASSERT_TRUE(server.listen(socket));
  // A different starting text, so that the final check cannot pass on what an earlier test left
  // behind.
  QGuiApplication::clipboard()->setText("earlier");
  const std::string link = "https://vantrel.example/s/AbC-12_x?ref=share";

  whileServing([&] { clipboardWriter.setText(link, {}); });

  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
  EXPECT_TRUE(opened.empty());
}

TEST_F(InstanceServerTest, AClipboardTextIsRefusedWhenItBreaksTheRulesOrCannotBeSet) {
  std::vector<std::string> handed;
  bool clipboardWorks = true;
  bool clipboardThrows = false;
  // The flags are captured by reference, so the test changes the setter's behaviour while the
  // server keeps running. The text is recorded before the throw, so failed attempts count as well.
  InstanceServer server(open, [&](const std::string& text) {
    handed.push_back(text);
    if (clipboardThrows) throw std::runtime_error("no display");
    return clipboardWorks;
  });
  ASSERT_TRUE(server.listen(socket));

  // A control character other than tab or line feed: refused before the
  // clipboard is touched.
  EXPECT_EQ(whileServing([&] {
              // The raw literal keeps \r\n as JSON escapes, so the frame is valid JSON and the
              // control characters appear only after decoding. The carriage return is what gets it
              // refused.
              return exchangeRawFrame(socket, R"({"kind":"setClipboardText","text":"https://x.example/s/a\r\nb"})");
            }),
            instance::ReplyStatus::refused);
  EXPECT_EQ(whileServing([&] { return exchangeRawFrame(socket, R"({"kind":"setClipboardText","text":""})"); }),
            instance::ReplyStatus::refused);
  EXPECT_TRUE(handed.empty());

  const std::string link = "https://vantrel.example/s/secret-token";
  // First the setter returns false, then it throws although its return value would have been true.
  // The writer must report both as clipboardNotSet.
  for (const auto& [works, throws] : {std::pair{false, false}, std::pair{true, true}}) {
    clipboardWorks = works;
    clipboardThrows = throws;
    try {
      whileServing([&] { clipboardWriter.setText(link, {}); });
      ADD_FAILURE() << "the writer reported success for a clipboard that was not set";
    } catch (const desktop::DesktopError& error) {
      EXPECT_EQ(error.code(), desktop::DesktopError::clipboardNotSet);
    }
  }
  // Exactly two entries: each failed attempt reached the setter once, with no silent retry.
  EXPECT_EQ(handed, (std::vector<std::string>{link, link}));

  // The same server must still work after its setter has thrown.
  clipboardWorks = true;
  clipboardThrows = false;
  EXPECT_NO_THROW(whileServing([&] { clipboardWriter.setText(link, {}); }));
  EXPECT_TRUE(opened.empty());
}

// The setter here only records, which lets the test show that opening links leaves the clipboard
// alone.
TEST_F(InstanceServerTest, LinksOfASecondStartStillOpenAfterTheReply) {
  std::vector<std::string> handed;
  InstanceServer server(open, [&](const std::string& text) {
    handed.push_back(text);
    return true;
  });
  ASSERT_TRUE(server.listen(socket));
  const std::vector<std::string> urls{"vantrel-staging://reveal/w/i", "com.vantrel.app://callback?code=c&state=s"};

  EXPECT_EQ(whileServing([&] { return instance::sendToRunningInstance(socket, instance::OpenURLs{urls}, 5s); }),
            instance::Delivery::delivered);
  // The client returns as soon as it has the reply, so the handler's turn is served before
  // `opened` is examined.
  settle();

  // Both URLs arrive in a single handler call and in the order sent, not as one call each.
  EXPECT_EQ(opened, std::vector<std::vector<std::string>>{urls});
  EXPECT_TRUE(handed.empty());
  // A well-formed request of an unknown kind is told apart from a refused one, and the count below
  // shows that it opened nothing.
  EXPECT_EQ(whileServing([&] { return exchangeRawFrame(socket, R"({"kind":"shareFolder","path":"/"})"); }),
            instance::ReplyStatus::unsupported);
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace vantrel
