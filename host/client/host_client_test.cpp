/*
 * Drives HostClient against a real Unix socket whose server thread sends a canned reply. Each
 * server takes a single connection and its destructor waits for that, so a test must make one call
 * per server. The tests check that progress reaches the handler before the result returns, and
 * that malformed counts surface as ProtocolError.
 */
#include "host/client/host_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/client/protocol.h"

namespace vantrel::host {
namespace {

// A daemon stand-in on a socket in a private folder: answers one request
// with `answer` and closes.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "host-client-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so the path stays NUL-terminated.
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening before the constructor returns lets the client connect at once; the connection
    // waits in the backlog until the thread accepts it.
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this] { serveOnce(); });
  }
  ~OneAnswerServer() {
    // Joined first because the thread still uses listener_. If no client ever connected, accept
    // would not return and this would hang.
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(folder_);
  }

  std::filesystem::path socket() const { return folder_ / "fileproviderd.sock"; }

 private:
  void serveOnce() {
    LineChannel channel(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    // Waits for the whole request line, so the client has sent it before the channel closes.
    channel.readLine({});
    try {
      channel.writeLine(answer_);
    } catch (const POSIXError&) {  // the client may leave after its answer
    }
  }

  std::string answer_;
  std::filesystem::path folder_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(HostClientTest, ProgressReachesTheHandlerUntilTheResult) {
  OneAnswerServer server(
      "{\"progress\":{\"completed\":1,\"total\":4}}\n{\"progress\":{}}\n{\"result\":[\"done\"]}");
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  const nlohmann::json result = HostClient(server.socket())
                                    .call("domains", nlohmann::json::object(),
                                          [&](std::int64_t completed, std::int64_t total) {
                                            seen.emplace_back(completed, total);
                                          },
                                          {});
  EXPECT_EQ(result, nlohmann::json::array({"done"}));
  // The empty progress object still calls the handler, with 0 for each missing count.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 4}, {0, 0}}));
}

// Counts that are not 64-bit integers break the protocol: they were thrown as
// the JSON library's own exception, or converted with undefined behaviour.
TEST(HostClientTest, ProgressWithoutIntegerCountsIsAProtocolError) {
  for (const char* progress : {
           R"({"progress":{"completed":"1","total":4}})",
           R"({"progress":{"completed":1,"total":1e300}})",
           R"({"progress":{"completed":0.5,"total":1}})",
           R"({"progress":{"completed":18446744073709551615,"total":1}})",
           R"({"progress":{"completed":null,"total":1}})",
       }) {
    // A server answers once, so each text gets its own. The second text has its fault in total and
    // the others in completed, so both counts are covered.
    OneAnswerServer server(progress);
    EXPECT_THROW(HostClient(server.socket()).call("domains", nlohmann::json::object(),
                                                  [](std::int64_t, std::int64_t) {}, {}),
                 ProtocolError)
        << progress;
  }
}

}  // namespace
}  // namespace vantrel::host
