// A libcurl session: what one family of requests shares, and the one place
// where transfer handles are made and run.
//
// Every HTTP use in the library goes through a session's handle factory, so
// each transfer has the same policy: redirects are never followed, no cookie
// is kept or sent, no .netrc is read, TLS (1.2 or later) is always verified,
// only https is allowed (plain http only when a test session asks for it),
// the path is sent exactly as given (no dot-segment removal), libcurl never
// raises signals and never adds "Expect: 100-continue", and verbose output is
// off.
//
// A session shares its DNS cache and TLS sessions between all its transfers
// through a share handle (one mutex per kind of shared data), and one trust
// store (the system's certificate authorities and the extra ones of the
// options), loaded when the session makes its first handle. Open connections
// are kept by a pool of multi handles, each driving one transfer at a time:
// libcurl does not support one connection cache used by concurrent threads.
//
// Time-outs: a transfer that receives and sends nothing for `requestTimeout`
// (connecting included) fails with URLError timedOut, and so does one that
// has not ended after `resourceTimeout`.
//
// Thread-safe: any number of threads may make and run handles at once.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sync/client/trust_store.h"

namespace vantrel::http {

class CurlSession;

// One transfer's easy handle, made by CurlSession::newHandle. Owns what the
// handle points to (header lines, error text). Must not outlive its session;
// used by one thread at a time.
class CurlHandle {
 public:
  CurlHandle(CurlHandle&&) noexcept;
  CurlHandle& operator=(CurlHandle&&) noexcept;
  ~CurlHandle();

  CURL* get() const noexcept { return easy_; }

  // curl_easy_setopt; throws the URL error for libcurl's refusal.
  template <class Value>
  void setOption(CURLoption option, Value value) {
    if (const CURLcode code = curl_easy_setopt(easy_, option, value); code != CURLE_OK) {
      throwOptionRefused(code);
    }
  }

  // Adds a request header line in libcurl's form: "Name: value"; "Name;" for
  // an empty value; "Name:" to stop libcurl from sending its own field.
  void appendHeaderLine(const std::string& line);

  // libcurl's message about the last failure, or "".
  std::string errorDetail() const;

 private:
  friend class CurlSession;
  CurlHandle(CURL* easy, std::unique_ptr<char[]> errorBuffer);
  [[noreturn]] static void throwOptionRefused(CURLcode code);

  CURL* easy_ = nullptr;
  std::unique_ptr<char[]> errorBuffer_;  // CURLOPT_ERRORBUFFER, CURL_ERROR_SIZE bytes
  curl_slist* headerLines_ = nullptr;    // CURLOPT_HTTPHEADER
};

class CurlSession {
 public:
  // Test routing: connections to `host` (any port) go to 127.0.0.1:`port`.
  // TLS still verifies the certificate against `host`.
  struct LoopbackRoute {
    std::string host;
    int port = 0;
  };

  struct Options {
    std::chrono::milliseconds requestTimeout{30'000};
    std::chrono::milliseconds resourceTimeout{120'000};
    // A PEM file of certificate authorities trusted besides the system's.
    std::filesystem::path extraCertificateAuthorities;
    // Where the system's trusted authorities are read from; empty: where
    // libcurl was built to find them (TrustStore::systemLocation()).
    std::filesystem::path systemCertificateAuthorities;
    std::vector<LoopbackRoute> loopbackRoutes;
    // Allows plain http besides https (loopback tests only).
    bool allowPlainHTTP = false;
  };

  // Throws std::invalid_argument for a non-positive time-out or a route
  // whose host is empty or holds ":" or whose port is outside 1..65535.
  CurlSession();
  explicit CurlSession(Options options);
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  const Options& options() const noexcept { return options_; }

  // The handle factory: a new handle for `url` with the session's policy
  // applied. The caller sets the method, body, headers (appendHeaderLine)
  // and data callbacks; it must not change the policy's options. The first
  // call loads the session's trust store; when that fails it throws the
  // store's URLError (secureConnectionFailed, saying that the trust store
  // could not be loaded), and a later call tries again.
  CurlHandle newHandle(const std::string& url) const;

  // Runs the transfer prepared on `handle` on the calling thread until it
  // ends. Returns when a reply was received in full, whatever its status.
  // Throws CancellationError when `stop` is requested before or during the
  // transfer (the transfer is abandoned at once), URLError timedOut on a
  // time-out, and urlErrorFor(...) for any other failure.
  void perform(CurlHandle& handle, std::stop_token stop) const;

 private:
  struct Share;
  class MultiLease;

  CURLM* acquireMulti() const;
  void releaseMulti(CURLM* multi, bool reusable) const;
  // The trust store, loaded on first use (throws what TrustStore throws).
  const TrustStore& trustStore() const;

  Options options_;
  std::unique_ptr<Share> share_;
  curl_slist* connectTo_ = nullptr;  // CURLOPT_CONNECT_TO lines from the routes
  std::string protocols_;            // CURLOPT_PROTOCOLS_STR

  mutable std::mutex trustStoreMutex_;
  mutable std::unique_ptr<const TrustStore> trustStore_;  // set once, then only read

  mutable std::mutex idleMultisMutex_;
  mutable std::vector<CURLM*> idleMultis_;  // multi handles not driving a transfer
};

// The trust and routing that the process-wide sessions start from
// (apiSession(), the account's standard services, the shared storage
// transport): the system's authorities and real name resolution, unless the
// program's bundle routes its service to a local one. Set by the program at
// start, before the first of those sessions is made; a session made already
// keeps what it was made with. Only the extra authorities and the routes of
// `network` are used. Thread-safe.
void setProcessNetwork(CurlSession::Options network);
CurlSession::Options processNetwork();

// The process-wide session of the service API, with the default time limits
// and processNetwork()'s trust and routing. Made on first use, exactly once
// also when first used by several threads at once, and never destroyed.
std::shared_ptr<const CurlSession> apiSession();

}  // namespace vantrel::http
