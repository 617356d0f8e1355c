/*
 * Makes libcurl handles that all carry one policy and runs them, one blocking transfer per calling
 * thread. newHandle loads the trust store if needed and applies the options; perform then borrows
 * a multi handle from a pool, attaches the easy handle and loops between driving the transfer and
 * waiting for sockets, until it ends, falls silent or is cancelled. DNS and TLS session data are
 * shared by all handles of a session under locks, while open connections stay with the pooled
 * multi handles. The process-wide network settings must be set before apiSession is first called.
 */
#include "sync/client/curl_session.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <new>
#include <utility>
#include <optional>
#include <stdexcept>

#include "platform/base/clock.h"
#include "sync/client/curl_error.h"

namespace vantrel::http {

namespace {

// Idle multi handles kept for their open connections; more are closed.
constexpr std::size_t kMaxIdleMultis = 8;
// Longest single wait for socket activity; a stop wakes it earlier.
constexpr std::chrono::milliseconds kMaxPoll{1000};

void initLibcurlOnce() {
  // If the initialisation throws, call_once leaves the flag unset and the next session tries
  // again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw URLError(URLError::unknown, "libcurl could not be initialised.");
    }
  });
}

// Gives a TLS context libcurl has just made the session's trust store.
CURLcode useTrustStore(CURL*, void* sslContext, void* store) {
  static_cast<const TrustStore*>(store)->installInto(static_cast<SSL_CTX*>(sslContext));
  return CURLE_OK;
}

void validate(const CurlSession::Options& options) {
  // Zero must be refused: libcurl reads a zero CURLOPT_TIMEOUT_MS as no limit at all.
  if (options.requestTimeout.count() <= 0 || options.resourceTimeout.count() <= 0) {
    throw std::invalid_argument("CurlSession time-outs must be positive");
  }
  for (const auto& route : options.loopbackRoutes) {
    // The host becomes part of a colon-separated CONNECT_TO line, so a colon in it would shift the
    // fields after it.
    if (route.host.empty() || route.host.find_first_of(":\r\n") != std::string::npos ||
        route.port < 1 || route.port > 65535) {
      throw std::invalid_argument("invalid loopback route");
    }
  }
}

// Bytes moved so far, headers included: any change means the peer is alive.
curl_off_t bytesMoved(CURL* easy) {
  // The download size leaves headers out, so they are added separately; otherwise a reply still
  // sending its headers would look idle.
  curl_off_t down = 0, up = 0;
  long headerBytes = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
  return down + up + headerBytes;
}

// The result of the multi's transfer once it has ended.
std::optional<CURLcode> finishedResult(CURLM* multi) {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    // A multi handle here drives one transfer at a time, so the first DONE message is the one
    // wanted.
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return std::nullopt;
}

[[noreturn]] void throwMultiFailure(CURLMcode code) {
  throw URLError(URLError::unknown, {}, {{"NSDebugDescription", curl_multi_strerror(code)}});
}

// Keeps an easy handle added to a multi handle for one transfer.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (const CURLMcode code = curl_multi_add_handle(multi, easy); code != CURLM_OK) {
      throwMultiFailure(code);
    }
  }
  // Must run before the multi handle goes back to the pool, or the next borrower would also drive
  // this transfer.
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

}  // namespace

// ---- CurlHandle ----

CurlHandle::CurlHandle(CURL* easy, std::unique_ptr<char[]> errorBuffer)
    : easy_(easy), errorBuffer_(std::move(errorBuffer)) {
  // libcurl writes here only when it has something to say; until then errorDetail must read an
  // empty string.
  errorBuffer_[0] = '\0';
}

CurlHandle::CurlHandle(CurlHandle&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)),
      errorBuffer_(std::move(other.errorBuffer_)),
      headerLines_(std::exchange(other.headerLines_, nullptr)) {}

CurlHandle& CurlHandle::operator=(CurlHandle&& other) noexcept {
  // Swapping hands the old handle to the source object, whose destructor frees it.
  std::swap(easy_, other.easy_);
  std::swap(errorBuffer_, other.errorBuffer_);
  std::swap(headerLines_, other.headerLines_);
  return *this;
}

CurlHandle::~CurlHandle() {
  // The easy handle goes first because it still points to the header list and the error buffer.
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headerLines_);
}

void CurlHandle::appendHeaderLine(const std::string& line) {
  // A line break would end this field and start another one in the request.
  if (line.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("header line holds a line break");
  }
  // On failure curl_slist_append returns null and leaves the old list alone, so headerLines_ is
  // replaced only after the check.
  curl_slist* lines = curl_slist_append(headerLines_, line.c_str());
  if (!lines) throw std::bad_alloc();
  headerLines_ = lines;
  setOption(CURLOPT_HTTPHEADER, headerLines_);
}

void CurlHandle::throwOptionRefused(CURLcode code) {
  throw urlErrorFor(code, 0, curl_easy_strerror(code));
}

std::string CurlHandle::errorDetail() const { return errorBuffer_ ? errorBuffer_.get() : ""; }

// ---- CurlSession ----

// The share handle, with one mutex per kind of shared data.
struct CurlSession::Share {
  CURLSH* handle = nullptr;
  std::mutex dns;
  std::mutex tlsSessions;
  std::mutex shareItself;  // CURL_LOCK_DATA_SHARE and any other kind

  // Lock and unlock both choose through this function, so they always agree on the mutex for a
  // kind of data.
  std::mutex& mutexFor(curl_lock_data data) {
    switch (data) {
      case CURL_LOCK_DATA_DNS: return dns;
      case CURL_LOCK_DATA_SSL_SESSION: return tlsSessions;
      default: return shareItself;
    }
  }

  // Read and write access are both taken as exclusive locks, since a plain mutex knows no shared
  // mode.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* share) {
    static_cast<Share*>(share)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* share) {
    static_cast<Share*>(share)->mutexFor(data).unlock();
  }

  Share() {
    handle = curl_share_init();
    if (!handle) throw std::bad_alloc();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // libcurl keeps this address for the callbacks, so a Share must stay where it was built; it
    // cannot be copied and the session holds it by pointer.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
};

// A multi handle borrowed from the session's pool for one transfer.
class CurlSession::MultiLease {
 public:
  explicit MultiLease(const CurlSession& session)
      : session_(session), multi_(session.acquireMulti()) {}
  // Runs on every way out of perform, exceptions included, so a borrowed multi handle is either
  // pooled again or closed.
  ~MultiLease() { session_.releaseMulti(multi_, reusable_); }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;

  CURLM* get() const noexcept { return multi_; }
  // After a failure of the multi handle itself: close it instead of pooling it.
  void discard() noexcept { reusable_ = false; }

 private:
  const CurlSession& session_;
  CURLM* multi_;
  bool reusable_ = true;
};

CurlSession::CurlSession() : CurlSession(Options{}) {}

CurlSession::CurlSession(Options options) : options_(std::move(options)) {
  // Checked first, so bad options throw before libcurl is touched or anything is allocated.
  validate(options_);
  initLibcurlOnce();
  share_ = std::make_unique<Share>();
  for (const auto& route : options_.loopbackRoutes) {
    // The form is host:port:target-host:target-port. The empty second field matches any port, so a
    // route for "api.test" applies to 443 and 8443 alike.
    const std::string line = route.host + "::127.0.0.1:" + std::to_string(route.port);
    curl_slist* lines = curl_slist_append(connectTo_, line.c_str());
    if (!lines) throw std::bad_alloc();
    connectTo_ = lines;
  }
  protocols_ = options_.allowPlainHTTP ? "http,https" : "https";
}

CurlSession::~CurlSession() {
  // The multi handles close their connections while the shared data still exists; the routing
  // list, which easy handles only point to, goes last.
  for (CURLM* multi : idleMultis_) curl_multi_cleanup(multi);
  share_.reset();
  curl_slist_free_all(connectTo_);
}

CurlHandle CurlSession::newHandle(const std::string& url) const {
  // Loaded before the easy handle is made, so a failure here leaves nothing to free. The reference
  // stays valid for the session's life, which matters because libcurl stores its address below.
  const TrustStore& trust = trustStore();
  CURL* easy = curl_easy_init();
  if (!easy) throw std::bad_alloc();
  // From here the wrapper owns the easy handle, and an option refused below frees it as the
  // exception leaves.
  CurlHandle handle(easy, std::make_unique<char[]>(CURL_ERROR_SIZE));
  handle.setOption(CURLOPT_ERRORBUFFER, handle.errorBuffer_.get());
  handle.setOption(CURLOPT_URL, url.c_str());
  handle.setOption(CURLOPT_SHARE, share_->handle);
  // Without this libcurl may use signals for time-outs in name lookup, which does not work in a
  // program with many threads.
  handle.setOption(CURLOPT_NOSIGNAL, 1L);
  handle.setOption(CURLOPT_VERBOSE, 0L);
  handle.setOption(CURLOPT_FOLLOWLOCATION, 0L);
  handle.setOption(CURLOPT_MAXREDIRS, 0L);
  handle.setOption(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  handle.setOption(CURLOPT_PROTOCOLS_STR, protocols_.c_str());
  handle.setOption(CURLOPT_REDIR_PROTOCOLS_STR, protocols_.c_str());
  // libcurl loads no authorities of its own (it would read the system's
  // bundle again for every connection); the session's store replaces them.
  handle.setOption(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  handle.setOption(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  handle.setOption(CURLOPT_SSL_CTX_FUNCTION, &useTrustStore);
  handle.setOption(CURLOPT_SSL_CTX_DATA, &trust);
  handle.setOption(CURLOPT_SSL_VERIFYPEER, 1L);
  handle.setOption(CURLOPT_SSL_VERIFYHOST, 2L);
  // This sets the lowest version allowed; newer ones can still be negotiated.
  handle.setOption(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  handle.setOption(CURLOPT_PATH_AS_IS, 1L);
  handle.setOption(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.requestTimeout.count()));
  handle.setOption(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.resourceTimeout.count()));
  // libcurl keeps the pointer and does not copy the list, which is one reason a handle must not
  // outlive its session.
  if (connectTo_) handle.setOption(CURLOPT_CONNECT_TO, connectTo_);
  handle.appendHeaderLine("Expect:");
  return handle;
}

void CurlSession::perform(CurlHandle& handle, std::stop_token stop) const {
  // A stop requested beforehand ends the call before a multi handle is borrowed.
  throwIfCancelled(stop);
  // The locals are destroyed in reverse order: the stop callback, then the attachment, then the
  // lease. Keep them declared in this order.
  MultiLease lease(*this);
  CURLM* multi = lease.get();
  const Attachment attachment(multi, handle.get());
  // Declared last, so it is gone before the multi handle returns to the pool.
  const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

  using Clock = std::chrono::steady_clock;
  auto lastActivity = Clock::now();
  curl_off_t moved = bytesMoved(handle.get());
  for (;;) {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      lease.discard();
      throwMultiFailure(code);
    }
    // Looked at before the stop request, so a transfer that has already ended reports its own
    // result even if a stop arrives at the same moment.
    if (const auto result = finishedResult(multi)) {
      if (*result == CURLE_OK) return;
      long osErrno = 0;
      curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &osErrno);
      throw urlErrorFor(*result, osErrno, handle.errorDetail());
    }
    throwIfCancelled(stop);
    const auto now = Clock::now();
    if (const curl_off_t total = bytesMoved(handle.get()); total != moved) {
      moved = total;
      lastActivity = now;
    }
    // Rounded up so that a remainder below one millisecond is not taken for zero: with a limit of
    // 30000 ms and 29999.6 ms of silence, 1 ms is left.
    const auto idleLeft = std::chrono::ceil<std::chrono::milliseconds>(
        lastActivity + options_.requestTimeout - now);
    // Only silence counts here; a slow but moving transfer goes on until libcurl's own overall
    // limit ends it. The multi handle itself has not failed, so it returns to the pool.
    if (idleLeft.count() <= 0) {
      throw URLError(URLError::timedOut, {}, {{"NSDebugDescription", "No data for too long."}});
    }
    const auto wait = std::clamp(idleLeft, std::chrono::milliseconds(1), kMaxPoll);
    // With 30000 ms left the wait is capped at 1000 ms, with 250 ms left it is 250. A wakeup sent
    // just before this call is not lost, since it makes the next poll return at once.
    if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        code != CURLM_OK) {
      lease.discard();
      throwMultiFailure(code);
    }
  }
}

const TrustStore& CurlSession::trustStore() const {
  // Held during loading, so threads that arrive together wait for one load. If the load throws,
  // trustStore_ stays null and the next call starts over.
  std::lock_guard lock(trustStoreMutex_);
  if (!trustStore_) {
    TrustStore::SystemLocation system = TrustStore::systemLocation();
    if (!options_.systemCertificateAuthorities.empty()) {
      // A configured bundle replaces both system places: the folder is cleared so that no
      // authorities are read from it as well.
      system = {.bundle = options_.systemCertificateAuthorities, .folder = {}};
    }
    trustStore_ = std::make_unique<const TrustStore>(system, options_.extraCertificateAuthorities);
  }
  return *trustStore_;
}

CURLM* CurlSession::acquireMulti() const {
  {
    // The lock covers only the pool; a new multi handle is made after it is released.
    std::lock_guard lock(idleMultisMutex_);
    if (!idleMultis_.empty()) {
      CURLM* multi = idleMultis_.back();
      idleMultis_.pop_back();
      return multi;
    }
  }
  CURLM* multi = curl_multi_init();
  if (!multi) throw std::bad_alloc();
  return multi;
}

void CurlSession::releaseMulti(CURLM* multi, bool reusable) const {
  if (reusable) {
    std::lock_guard lock(idleMultisMutex_);
    // When eight are idle already, a ninth is closed below, together with its open connections and
    // outside the lock.
    if (idleMultis_.size() < kMaxIdleMultis) {
      idleMultis_.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(multi);
}

namespace {

std::mutex& processNetworkMutex() {
  static std::mutex mutex;
  return mutex;
}

CurlSession::Options& processNetworkSlot() {
  // Built on first use, so it is ready even if called while other static objects are still being
  // initialised.
  static CurlSession::Options network;
  return network;
}

}  // namespace

void setProcessNetwork(CurlSession::Options network) {
  std::lock_guard lock(processNetworkMutex());
  CurlSession::Options& slot = processNetworkSlot();
  // Taken over field by field, so time limits and the plain http switch in the slot keep their
  // defaults whatever the caller passes.
  slot.extraCertificateAuthorities = std::move(network.extraCertificateAuthorities);
  slot.loopbackRoutes = std::move(network.loopbackRoutes);
}

CurlSession::Options processNetwork() {
  std::lock_guard lock(processNetworkMutex());
  // The copy is finished before the lock is released, so a caller never sees half of an update.
  return processNetworkSlot();
}

std::shared_ptr<const CurlSession> apiSession() {
  // Never destroyed: transfers may still run on other threads while the
  // process exits.
  static const auto* const session =
      new std::shared_ptr<const CurlSession>(std::make_shared<const CurlSession>(processNetwork()));
  return *session;
}

}  // namespace vantrel::http
