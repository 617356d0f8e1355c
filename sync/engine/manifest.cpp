#include "sync/engine/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace vantrel {

namespace {

[[noreturn]] void throwDigestFailure() {
  throw Error(std::string(kUnknownErrorDomain), 0, "SHA-256 is unavailable.");
}

// Closes a descriptor on scope exit.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throwDigestFailure();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(context_, data, size) != 1) throwDigestFailure();
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throwDigestFailure();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0f]);
  }
  return text;
}

Manifest Manifest::contentsOf(const std::filesystem::path& file, std::stop_token stop) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw POSIXError(errno, "open");
  const FileDescriptor closer(fd);
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  Sha256 digest;
  Manifest manifest;
  for (;;) {
    const ssize_t count = ::read(fd, buffer.get(), kReadSize);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw POSIXError(errno, "read");
    }
    if (count == 0) break;
    throwIfCancelled(stop);
    digest.update(buffer.get(), static_cast<std::size_t>(count));
    manifest.size += count;
  }
  manifest.sha256 = digest.finishHex();
  return manifest;
}

}  // namespace vantrel
