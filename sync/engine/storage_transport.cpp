#include "sync/engine/storage_transport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/base/error.h"
#include "sync/engine/write_all.h"

namespace vantrel {

namespace {

// A week: long enough never to cut off a transfer that is still moving; the
// idle time-outs are what end stalls.
constexpr std::chrono::milliseconds kNoTotalTimeout{7LL * 24 * 3600 * 1000};

// A session whose transfers fail after `idleTimeout` without any byte moving.
// The limit is the session's own idle watch (CurlSession::perform), not
// libcurl's low-speed check, which averages over several seconds and so
// lets a stall that follows a few quick bytes run on.
http::CurlSession::Options sessionOptions(const StorageTransport::Options& options,
                                          std::chrono::milliseconds idleTimeout) {
  http::CurlSession::Options session;
  session.requestTimeout = idleTimeout;
  session.resourceTimeout = kNoTotalTimeout;
  session.extraCertificateAuthorities = options.extraCertificateAuthorities;
  session.loopbackRoutes = options.loopbackRoutes;
  return session;
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Takes `size` more bytes of a body that is read only to be dropped; false
// once the body ran past kMaxDroppedBodyBytes, which ends the transfer: an
// endless error page would otherwise keep it moving past every idle limit.
bool dropWithinBound(std::size_t& dropped, std::size_t size) {
  dropped += size;
  return dropped <= StorageTransport::kMaxDroppedBodyBytes;
}

std::optional<int> replyStatus(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) return std::nullopt;
  return static_cast<int>(status);
}

// The state of one download between libcurl's callbacks. A callback never
// lets an exception cross libcurl: it keeps it and aborts the transfer.
struct DownloadState {
  const StorageTransport::Sink& sink;
  CURL* easy;
  std::int64_t written = 0;
  bool exceededLimit = false;
  std::size_t dropped = 0;  // bytes of a body that is not contents
  bool cutShort = false;    // such a body ran past its bound
  std::exception_ptr failure{};

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<DownloadState*>(self)->take(data, size * count);
  }

  size_t take(const char* data, size_t size) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (!isSuccess(status)) {  // an error page is not contents
      if (dropWithinBound(dropped, size)) return size;
      cutShort = true;
      return 0;
    }
    try {
      if (sink.limit && written + static_cast<std::int64_t>(size) > *sink.limit) {
        exceededLimit = true;
        return 0;
      }
      writeAll(sink.fd, data, size);
      if (sink.digest) sink.digest->update(data, size);
      written += static_cast<std::int64_t>(size);
      if (sink.onReceived) sink.onReceived(written, static_cast<int>(status));
      return size;
    } catch (...) {
      failure = std::current_exception();
      return 0;
    }
  }
};

// The state of one part upload between libcurl's callbacks.
struct UploadState {
  std::span<const char> body;
  const std::function<void(std::int64_t)>& onSent;
  std::size_t offset = 0;
  std::size_t dropped = 0;  // bytes of the reply's body
  bool cutShort = false;    // the reply's body ran past its bound
  std::exception_ptr failure{};

  static size_t onRead(char* buffer, size_t size, size_t count, void* self) {
    auto& state = *static_cast<UploadState*>(self);
    const std::size_t length = std::min(size * count, state.body.size() - state.offset);
    std::memcpy(buffer, state.body.data() + state.offset, length);
    state.offset += length;
    return length;
  }

  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto& state = *static_cast<UploadState*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > state.body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    state.offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto& state = *static_cast<UploadState*>(self);
    if (!state.onSent || sent <= 0) return 0;
    try {
      state.onSent(static_cast<std::int64_t>(sent));
      return 0;
    } catch (...) {
      state.failure = std::current_exception();
      return 1;
    }
  }

  static size_t discard(char*, size_t size, size_t count, void* self) {
    auto& state = *static_cast<UploadState*>(self);
    if (dropWithinBound(state.dropped, size * count)) return size * count;
    state.cutShort = true;
    return 0;
  }
};

std::mutex& sharedMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

// Never destroyed: transfers may still run on other threads at exit.
std::shared_ptr<const StorageTransport>& sharedSlot() {
  static auto* const slot = new std::shared_ptr<const StorageTransport>;
  return *slot;
}

}  // namespace

StorageTransport::StorageTransport() : StorageTransport(Options{}) {}

StorageTransport::StorageTransport(Options options)
    : options_(std::move(options)),
      downloads_(sessionOptions(options_, options_.downloadIdleTimeout)),
      parts_(sessionOptions(options_, options_.partIdleTimeout)) {}

StorageReply StorageTransport::get(const Url& url, const Sink& sink, std::stop_token stop) const {
  http::CurlHandle handle = downloads_.newHandle(url.text());
  DownloadState state{.sink = sink, .easy = handle.get()};
  handle.setOption(CURLOPT_HTTPGET, 1L);
  handle.setOption(CURLOPT_WRITEFUNCTION, &DownloadState::onBody);
  handle.setOption(CURLOPT_WRITEDATA, &state);
  try {
    downloads_.perform(handle, stop);
  } catch (...) {
    if (state.failure) std::rethrow_exception(state.failure);
    if (!state.exceededLimit && !state.cutShort) throw;
  }
  return StorageReply{replyStatus(handle.get()), state.written, state.exceededLimit};
}

StorageReply StorageTransport::put(const Url& url, std::span<const char> body,
                                   const std::function<void(std::int64_t)>& onSent,
                                   std::stop_token stop) const {
  http::CurlHandle handle = parts_.newHandle(url.text());
  UploadState state{.body = body, .onSent = onSent};
  handle.setOption(CURLOPT_UPLOAD, 1L);
  handle.setOption(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  handle.setOption(CURLOPT_READFUNCTION, &UploadState::onRead);
  handle.setOption(CURLOPT_READDATA, &state);
  handle.setOption(CURLOPT_SEEKFUNCTION, &UploadState::onSeek);
  handle.setOption(CURLOPT_SEEKDATA, &state);
  handle.setOption(CURLOPT_NOPROGRESS, 0L);
  handle.setOption(CURLOPT_XFERINFOFUNCTION, &UploadState::onProgress);
  handle.setOption(CURLOPT_XFERINFODATA, &state);
  handle.setOption(CURLOPT_WRITEFUNCTION, &UploadState::discard);
  handle.setOption(CURLOPT_WRITEDATA, &state);
  try {
    parts_.perform(handle, stop);
  } catch (...) {
    if (state.failure) std::rethrow_exception(state.failure);
    if (!state.cutShort) throw;
  }
  curl_off_t sent = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
  return StorageReply{replyStatus(handle.get()), static_cast<std::int64_t>(sent), false};
}

std::shared_ptr<const StorageTransport> StorageTransport::shared() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) {
    http::CurlSession::Options network = http::processNetwork();
    slot = std::make_shared<const StorageTransport>(
        Options{.extraCertificateAuthorities = std::move(network.extraCertificateAuthorities),
                .loopbackRoutes = std::move(network.loopbackRoutes)});
  }
  return slot;
}

void StorageTransport::setShared(std::shared_ptr<const StorageTransport> transport) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(transport);
}

}  // namespace vantrel
