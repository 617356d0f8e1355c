// A scripted, recording HTTPS server on 127.0.0.1 for tests.
//
// It listens on an ephemeral port with the server certificate of a
// TestCertificates value, records every request it receives (method, raw
// target, header fields, body) and answers each one from, in this order:
//   1. the script: replies queued with enqueue(), used once each, FIFO;
//   2. the handlers: asked in the order they were added, the first that
//      returns a reply answers (a stateful fake service registers these);
//   3. else status 500 with the body "no reply scripted".
// A reply can stall before its head and can drop the connection part way
// through its body. It serves several connections at once, and stops by
// itself after `maxLifetime` if a test forgets it. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/loopback/test_certificates.h"

namespace vantrel::loopback {

struct HeaderLine {
  std::string name;
  std::string value;
};

// One request as received.
struct RecordedRequest {
  std::string method;
  std::string target;  // the raw request target: path and query, undecoded
  std::vector<HeaderLine> headers;  // grouped by name (the server does not keep arrival order)
  std::string body;
  // The client's port of the connection the request came on: equal ports,
  // one connection.
  int remotePort = 0;

  // The value of the first field named `name` (any case).
  std::optional<std::string> header(std::string_view name) const;
  // How many fields are named `name` (any case).
  std::size_t headerCount(std::string_view name) const;
  // The target up to its query.
  std::string path() const;
};

// `size` bytes made while they are sent: `read` fills `out` with the
// `length` bytes at `offset`, asked for in order, one reply at a time. It
// must be callable from the server's threads.
struct StreamedBody {
  std::size_t size = 0;
  std::function<void(std::size_t offset, char* out, std::size_t length)> read;
};

struct ScriptedReply {
  int status = 200;
  // Sent as given (the server adds only Content-Length and connection
  // fields): a reply scripted without a Content-Type has none.
  std::vector<HeaderLine> headers;
  std::string body;
  // Wait this long before sending anything (ended early when the server stops).
  std::chrono::milliseconds stallBeforeHead{0};
  // Announce the whole body's length, send this many bytes of it, then
  // close the connection.
  std::optional<std::size_t> dropAfterBodyBytes;
  // A body too large to hold in memory, sent instead of `body` when set
  // (not combined with dropAfterBodyBytes).
  std::shared_ptr<const StreamedBody> streamedBody = nullptr;

  // A reply with "Content-Type: application/json".
  static ScriptedReply json(int status, std::string body);
};

class LoopbackServer {
 public:
  using Handler = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;

  // Requests served on one connection before the server closes it.
  static constexpr std::size_t kKeptAliveRequests = 1000;

  struct Options {
    std::chrono::minutes maxLifetime{10};
    // How long an idle kept-alive connection stays open (whole seconds).
    // A connection is closed after kKeptAliveRequests requests, as servers
    // in front of real services do; until then every request reuses it.
    std::chrono::seconds keepAlive{1};
    // False: requests are recorded without their bodies, which the handlers
    // still get whole (for uploads too large to keep).
    bool recordBodies = true;
  };

  // Starts listening; throws std::runtime_error when it cannot.
  // `certificates` must outlive the server.
  explicit LoopbackServer(const TestCertificates& certificates);
  LoopbackServer(const TestCertificates& certificates, Options options);
  // Stops: ends stalls, closes connections, joins the server's threads.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const noexcept;
  // "https://127.0.0.1:<port>"
  std::string url() const;

  void enqueue(ScriptedReply reply);
  void addHandler(Handler handler);

  // Every request received so far, in arrival order (see Options::recordBodies).
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have been received; false when
  // `timeout` passes first.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::loopback
