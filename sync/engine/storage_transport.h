// StorageTransport: the one HTTP path to the content storage.
//
// File contents never pass through the service API: the API hands out signed
// storage URLs and the bytes travel on this transport. It has a process-wide
// libcurl session of its own, separate from the API's, so that nothing of
// the API's requests (no "Authorization", no cookie, no middleware) can ever
// reach the storage host. Its requests carry no header beyond what HTTP needs.
//
// Policy (the sessions' handle factory): https only, no redirects followed
// (a 3xx reply is the reply), no cookies, TLS always verified, bytes taken
// as sent (no content decoding). A body that is not kept (a GET's reply of
// another status than 2xx, any PUT's reply) is read up to
// kMaxDroppedBodyBytes; a longer one ends the transfer there, and the call
// returns the reply as if it had ended. Time-outs are idle time-outs: a download
// fails with URLError timedOut after `downloadIdleTimeout` in which no byte
// moved (connecting included) and a part upload after `partIdleTimeout`; no
// transfer has a total time-out. Downloads and part uploads run on two
// sessions of their own, one per idle limit.
// A stop request ends a transfer at once with CancellationError; other
// failures are the transport's URL errors (see sync/client/curl_error.h).
//
// Thread-safe: any number of transfers may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/base/url.h"
#include "sync/client/curl_session.h"
#include "sync/engine/manifest.h"

namespace vantrel {

// How a storage transfer ended, when it ended with a reply.
struct StorageReply {
  // The final reply's HTTP status; none when no HTTP status line came.
  std::optional<int> status;
  // GET: bytes of a 2xx body written to the file. PUT: bytes of the body sent.
  std::int64_t bytes = 0;
  // GET: the 2xx body ran past the caller's limit and was cut off there.
  bool exceededLimit = false;
};

class StorageTransport {
 public:
  // How much of a body that is dropped unread is taken before the transfer
  // is ended.
  static constexpr std::size_t kMaxDroppedBodyBytes = 65'536;

  struct Options {
    std::chrono::milliseconds downloadIdleTimeout{300'000};
    std::chrono::milliseconds partIdleTimeout{60'000};
    // Tests only: authorities trusted besides the system's, and host names
    // routed to loopback ports (see http::CurlSession::Options).
    std::filesystem::path extraCertificateAuthorities;
    std::vector<http::CurlSession::LoopbackRoute> loopbackRoutes;
  };

  // Where a download goes.
  struct Sink {
    int fd = -1;  // a 2xx body is written here from the current offset; other bodies are dropped (see above)
    Sha256* digest = nullptr;  // fed with exactly the bytes written, when set
    // A 2xx body longer than this many bytes is cut off (exceededLimit).
    std::optional<std::int64_t> limit;
    // Called on the transfer's thread after each chunk of a 2xx body was
    // written, with the body bytes written so far and the reply's status.
    std::function<void(std::int64_t received, int status)> onReceived;
  };

  // Throws std::invalid_argument for a non-positive time-out or a bad route.
  explicit StorageTransport(Options options);
  StorageTransport();

  // GET `url` into `sink`. Returns when the reply ended, whatever its
  // status. Throws CancellationError, URLError, POSIXError for a failed write
  // of the file, or what `onReceived` or the digest throw (the transfer is
  // abandoned then).
  StorageReply get(const Url& url, const Sink& sink, std::stop_token stop) const;

  // PUT `body` (sent with its length, no other header) to `url`; the reply's
  // body is discarded. `onSent`, when set, is called on the transfer's
  // thread with the bytes of `body` sent so far. `body` must stay valid until
  // the call returns. Throws as get().
  StorageReply put(const Url& url, std::span<const char> body,
                   const std::function<void(std::int64_t sent)>& onSent, std::stop_token stop) const;

  // The process-wide transport with the default time limits and
  // http::processNetwork()'s trust and routing, made on first use.
  static std::shared_ptr<const StorageTransport> shared();
  // Replaces the process-wide transport (tests and benchmarks: loopback
  // routes and a test authority; a forked child: a session of its own).
  // Transfers already running keep the transport they started with.
  static void setShared(std::shared_ptr<const StorageTransport> transport);

 private:
  Options options_;
  http::CurlSession downloads_;  // idle limit downloadIdleTimeout
  http::CurlSession parts_;      // idle limit partIdleTimeout
};

}  // namespace vantrel
