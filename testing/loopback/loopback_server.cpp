/*
 * Runs an HTTPS server inside the test process and answers each request from a script, then from
 * handlers, then with a fixed 500. A request arrives on a library thread, is copied into a record
 * and announced to waiters, and only then gets its reply chosen, stalled and written. The script,
 * handlers, records and stop flag share one mutex, and one condition variable serves recording and
 * stopping alike. The constructor returns once the listener runs, and a second thread stops the
 * server when its lifetime is over.
 */
#include "testing/loopback/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantrel::loopback {

namespace {

// The size test comes first because std::equal reads as many characters from `b` as `a` has. The
// casts matter too: std::tolower is undefined for a negative char.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Marks a reply whose Content-Type the server library would otherwise invent.
constexpr const char* kOmitContentType = "X-Loopback-Omit-Content-Type";

// Fields the server library adds to each request it parses; not on the wire.
bool isAddedByServer(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

RecordedRequest record(const httplib::Request& request) {
  RecordedRequest recorded{request.method, request.target, {}, request.body, request.remote_port};
  for (const auto& [name, value] : request.headers) {
    if (!isAddedByServer(name)) recorded.headers.push_back({name, value});
  }
  return recorded;
}

// Sends `body` in chunks of a buffer of its own, never holding it whole.
void writeStreamed(const std::shared_ptr<const StreamedBody>& body, const std::string& contentType,
                   httplib::Response& response) {
  constexpr std::size_t kChunk = 256 * 1024;
  auto buffer = std::make_shared<std::vector<char>>(kChunk);
  response.set_content_provider(
      body->size, contentType,
      [body, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // A body of 600 KiB goes out as 256, 256 and 88 KiB: the library calls again with the new
        // offset until the announced size is reached.
        const std::size_t count = std::min(length, buffer->size());
        body->read(offset, buffer->data(), count);
        return sink.write(buffer->data(), count);
      });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (sameName(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const HeaderLine& field) { return sameName(field.name, name); }));
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

ScriptedReply ScriptedReply::json(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

struct LoopbackServer::State {
  State(const TestCertificates& certificates, Options options)
      : options(options), server(certificates.serverCertificate(), certificates.serverKey()) {}

  void handle(const httplib::Request& request, httplib::Response& response);
  ScriptedReply replyFor(const RecordedRequest& request);
  // Waits `duration`; false when the server began to stop meanwhile.
  bool pause(std::chrono::milliseconds duration);
  void write(const ScriptedReply& reply, httplib::Response& response) const;
  void stop();

  const Options options;
  httplib::SSLServer server;
  int port = 0;
  std::thread listener;
  std::atomic<bool> listenerDone = false;
  std::thread watchdog;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request was recorded, or stopping began
  std::deque<ScriptedReply> script;
  std::vector<Handler> handlers;
  std::vector<RecordedRequest> requests;
  bool stopping = false;
};

void LoopbackServer::State::handle(const httplib::Request& request, httplib::Response& response) {
  const RecordedRequest recorded = record(request);
  {
    // Recorded before the reply is chosen, so waitForRequests() can return while that reply still
    // stalls.
    std::lock_guard lock(mutex);
    if (options.recordBodies) {
      requests.push_back(recorded);
    } else {
      requests.push_back(
          RecordedRequest{recorded.method, recorded.target, recorded.headers, {}, recorded.remotePort});
    }
  }
  // Wakes everyone, since the waiters on this variable test different conditions: a request count,
  // a stall, the lifetime.
  changed.notify_all();
  const ScriptedReply reply = replyFor(recorded);
  if (!pause(reply.stallBeforeHead)) return;
  write(reply, response);
}

// A scripted reply leaves the queue under the lock, so two requests at once cannot get the same
// one. Handlers are copied out and called unlocked: they may call enqueue() or requests() on this
// server without deadlock, but may also run on several threads at the same time.
ScriptedReply LoopbackServer::State::replyFor(const RecordedRequest& request) {
  std::vector<Handler> askable;
  {
    std::lock_guard lock(mutex);
    if (!script.empty()) {
      ScriptedReply reply = std::move(script.front());
      script.pop_front();
      return reply;
    }
    askable = handlers;
  }
  for (const auto& handler : askable) {
    if (auto reply = handler(request)) return std::move(*reply);
  }
  ScriptedReply fallback;
  fallback.status = 500;
  fallback.body = "no reply scripted";
  return fallback;
}

bool LoopbackServer::State::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex);
  // wait_for() returns the predicate's value, so true there means stopping. A zero duration does
  // not wait and gives true unless the server is stopping.
  return !changed.wait_for(lock, duration, [this] { return stopping; });
}

void LoopbackServer::State::write(const ScriptedReply& reply, httplib::Response& response) const {
  response.status = reply.status;
  const bool typed = std::any_of(reply.headers.begin(), reply.headers.end(),
                                 [](const HeaderLine& field) { return sameName(field.name, "Content-Type"); });
  // The marker tells the post-routing handler to strip the type that the library adds by itself to
  // a body without one.
  if (!typed) response.set_header(kOmitContentType, "1");
  const bool provided = reply.dropAfterBodyBytes || reply.streamedBody;
  std::string contentType;
  for (const auto& field : reply.headers) {
    if (provided && sameName(field.name, "Content-Type")) {
      contentType = field.value;  // set by the content provider below
    } else {
      response.headers.emplace(field.name, field.value);
    }
  }
  if (reply.streamedBody) {
    writeStreamed(reply.streamedBody, contentType, response);
    return;
  }
  if (!reply.dropAfterBodyBytes) {
    response.body = reply.body;
    return;
  }
  // With a body of 10,000 bytes and a drop after 10, the head announces 10,000, the first call
  // writes 10, and the next, at offset 10, returns false. A limit at or above the body's size
  // sends it whole.
  const std::size_t sendable = std::min(*reply.dropAfterBodyBytes, reply.body.size());
  // The provider keeps its own copy of the body, because it runs after handle() has returned and
  // `reply` is gone.
  response.set_content_provider(
      reply.body.size(), contentType,
      [body = reply.body, sendable](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= sendable) return false;  // ends the connection mid-body
        return sink.write(body.data() + offset, std::min(length, sendable - offset));
      });
}

void LoopbackServer::State::stop() {
  {
    // Set under the mutex so that a thread that has just tested `stopping` and is about to wait
    // cannot miss the wake-up.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  server.stop();
}

LoopbackServer::LoopbackServer(const TestCertificates& certificates)
    : LoopbackServer(certificates, Options{}) {}

LoopbackServer::LoopbackServer(const TestCertificates& certificates, Options options)
    : state_(std::make_unique<State>(certificates, options)) {
  // A client that goes away mid-reply must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  State& s = *state_;
  if (!s.server.is_valid()) throw std::runtime_error("loopback server: TLS set-up failed");
  // A connection holds its pool thread while it is open, so sixteen are served at once and a
  // stalled reply uses one up. The library takes ownership of the pool.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.server.set_keep_alive_timeout(static_cast<time_t>(options.keepAlive.count()));
  s.server.set_keep_alive_max_count(kKeptAliveRequests);
  s.server.set_tcp_nodelay(true);
  const auto handler = [&s](const httplib::Request& request, httplib::Response& response) {
    s.handle(request, response);
  };
  s.server.Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler);
  s.server.Delete(".*", handler).Options(".*", handler);
  // Runs after the library has added its default Content-Type, just before
  // the head is written: a reply scripted without one goes without one.
  s.server.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.has_header(kOmitContentType)) return;
    response.headers.erase(kOmitContentType);
    response.headers.erase("Content-Type");
  });
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("loopback server: cannot bind to 127.0.0.1");
  s.listener = std::thread([&s] {
    s.server.listen_after_bind();
    s.listenerDone = true;
  });
  // Waits until the server runs or the listener has given up; without `listenerDone` a failed
  // start would loop for ever.
  while (!s.server.is_running() && !s.listenerDone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!s.server.is_running()) {
    // Joined before the throw, because destroying a joinable std::thread ends the process and
    // ~LoopbackServer() does not run for a failed constructor.
    s.listener.join();
    throw std::runtime_error("loopback server: cannot listen");
  }
  // Each recorded request wakes this wait too, but the predicate sends it back for the rest of the
  // lifetime.
  s.watchdog = std::thread([&s] {
    std::unique_lock lock(s.mutex);
    if (!s.changed.wait_for(lock, s.options.maxLifetime, [&s] { return s.stopping; })) {
      // stop() locks the same mutex, which is not recursive.
      lock.unlock();
      s.stop();
    }
  });
}

// stop() must come before the joins, since it is what ends the listener and the watchdog's wait.
// The state is freed only after both threads are done.
LoopbackServer::~LoopbackServer() {
  state_->stop();
  state_->listener.join();
  state_->watchdog.join();
}

int LoopbackServer::port() const noexcept { return state_->port; }

std::string LoopbackServer::url() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

void LoopbackServer::enqueue(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

void LoopbackServer::addHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers.push_back(std::move(handler));
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool LoopbackServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Tested before waiting, so requests already received count, and a `count` of 0 returns true at
  // once.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace vantrel::loopback
