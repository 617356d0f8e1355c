/*
 * Writes a crash record into the spool folder when the process gets a fatal signal.
 * installFatalSignalRecorder does its work once: it copies the spool path and the fixed header
 * lines into static storage, then arranges alternate stacks and installs the handlers. When a
 * signal comes, the first thread to enter onFatalSignal writes the record through SafeWriter to a
 * ".partial" file and renames it to ".crash", while others wait for it. The earlier action for
 * that signal is then put back and the signal takes its course.
 */
#include "platform/crashreport/fatal_signal_recorder.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/base/thread_start.h"

namespace vantrel::crashreport {

namespace {

// Everything the handler touches is static and written before the handlers
// are installed: the handler itself allocates nothing and takes no lock.
constexpr std::size_t kPathCapacity = 3072;
constexpr std::size_t kHeaderCapacity = 4096;
constexpr int kMaxFrames = 64;
constexpr std::array<int, 7> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

char spoolPath[kPathCapacity];
std::size_t spoolPathLength = 0;
char header[kHeaderCapacity];
std::size_t headerLength = 0;
// The actions found at installation, by signal number, so that the handler can put them back.
struct sigaction previousActions[NSIG];
// Serves the installing thread. A record takes two paths of 3136 bytes, two buffers of 1024 and 64
// frame addresses, nearly 9 KiB before the calls it makes.
alignas(16) char alternateStack[64 * 1024];

// Does not return to 0, so a process writes at most one record.
std::atomic<int> recordingState{0};  // 0 idle, 1 a thread is recording, 2 recorded
std::once_flag installed;

// --- Async-signal-safe output ------------------------------------------------

// A fixed buffer written to one descriptor; whole writes, retried on EINTR.
class SafeWriter {
 public:
  explicit SafeWriter(int fd) : fd_(fd) {}
  ~SafeWriter() { flush(); }

  void text(const char* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      // A full buffer goes out before the next byte, so longer texts pass through in pieces.
      if (used_ == sizeof buffer_) flush();
      buffer_[used_++] = data[i];
    }
  }
  void text(const char* data) { text(data, std::strlen(data)); }
  void decimal(std::int64_t value) {
    char digits[24];
    std::size_t count = 0;
    const bool negative = value < 0;
    // Negated as unsigned, because the lowest 64-bit value has no positive signed counterpart.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // Digits come out last first and are written backwards: for -6 the buffer holds "6-". The
    // do-while gives 0 its one digit.
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits[count++] = '-';
    while (count > 0) text(&digits[--count], 1);
  }
  void hexadecimal(std::uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[16];
    std::size_t count = 0;
    do {
      digits[count++] = kDigits[value & 0xf];
      value >>= 4;
    } while (value != 0);
    text("0x", 2);
    while (count > 0) text(&digits[--count], 1);
  }
  void line(const char* key, std::int64_t value) {
    text(key);
    text(" ", 1);
    decimal(value);
    text("\n", 1);
  }
  void addressLine(const char* key, std::uint64_t value) {
    text(key);
    text(" ", 1);
    hexadecimal(value);
    text("\n", 1);
  }
  void flush() {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t written = ::write(fd_, buffer_ + done, used_ - done);
      if (written < 0 && errno == EINTR) continue;
      // A failed write gives up the buffered bytes and later text starts afresh, so a full disk
      // cannot hold the handler here.
      if (written <= 0) break;
      done += static_cast<std::size_t>(written);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[1024];
  std::size_t used_ = 0;
};

// Copies the file at `path` into `out`, at most `limit` bytes.
void copyFile(const char* path, SafeWriter& out, std::size_t limit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[1024];
  std::size_t copied = 0;
  while (copied < limit) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.text(chunk, static_cast<std::size_t>(got));
    copied += static_cast<std::size_t>(got);
  }
  ::close(fd);
}

void threadNameLine(SafeWriter& out) {
  char name[32];
  const int fd = ::open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t got = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  if (got <= 0) return;
  // The name comes with a line break, which is cut off so that the record does not get an empty
  // line.
  std::size_t length = static_cast<std::size_t>(got);
  while (length > 0 && (name[length - 1] == '\n' || name[length - 1] == '\0')) --length;
  out.text("threadname ");
  out.text(name, length);
  out.text("\n", 1);
}

std::uint64_t programCounter(const void* context) {
  const auto* machine = static_cast<const ucontext_t*>(context);
  // 0 stands for unknown, and writeRecord then leaves the "pc" line out.
  if (machine == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uint64_t>(machine->uc_mcontext.pc);
#else
  return 0;
#endif
}

// "<spool>/<seconds><nanoseconds>-<pid>" followed by `suffix`.
void recordPath(char* out, std::size_t capacity, const timespec& now, const char* suffix) {
  std::size_t used = 0;
  auto put = [&](const char* text, std::size_t length) {
    // Keeps one byte back for the terminating zero.
    for (std::size_t i = 0; i < length && used + 1 < capacity; ++i) out[used++] = text[i];
  };
  auto putNumber = [&](std::uint64_t value, int minimumDigits) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || count < minimumDigits);
    while (count > 0) put(&digits[--count], 1);
  };
  put(spoolPath, spoolPathLength);
  put("/", 1);
  putNumber(static_cast<std::uint64_t>(now.tv_sec), 1);
  // Padded to nine digits like the names of uniqueStem, so crash and event files sort together by
  // time.
  putNumber(static_cast<std::uint64_t>(now.tv_nsec), 9);
  put("-", 1);
  putNumber(static_cast<std::uint64_t>(::getpid()), 1);
  put(suffix, std::strlen(suffix));
  out[used] = '\0';
}

void writeRecord(int signal, const siginfo_t* info, const void* context) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The extra 64 bytes hold the separators, numbers and suffix after the longest path.
  char partial[kPathCapacity + 64];
  char complete[kPathCapacity + 64];
  // Both names come from the same `now`, so they differ in the suffix alone.
  recordPath(partial, sizeof partial, now, ".partial");
  recordPath(complete, sizeof complete, now, ".crash");
  const int fd = ::open(partial, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  {
    // The inner block ends the writer before the descriptor is closed, since its destructor writes
    // out the last bytes.
    SafeWriter out(fd);
    // Goes first, because it begins with the line by which eventFromRecord knows a record.
    out.text(header, headerLength);
    out.line("time", now.tv_sec);
    out.line("signal", signal);
    out.line("code", info != nullptr ? info->si_code : 0);
    out.addressLine("address", info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    if (const std::uint64_t pc = programCounter(context); pc != 0) out.addressLine("pc", pc);
    out.line("thread", static_cast<std::int64_t>(::syscall(SYS_gettid)));
    threadNameLine(out);
    void* frames[kMaxFrames];
    // The list starts with the handler's own frames; crashFrames later cuts them off with the help
    // of "pc".
    const int count = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) out.addressLine("frame", reinterpret_cast<std::uintptr_t>(frames[i]));
    // Has to be the last section, because parseRecord takes whatever follows "maps" for mappings.
    out.text("maps\n");
    copyFile("/proc/self/maps", out, 4 * 1024 * 1024);
  }
  ::close(fd);
  ::rename(partial, complete);
}

void waitForTheRecordingThread() {
  // 300 pauses of 10 ms bound the wait to about 3 seconds, in case the recording thread never
  // finishes. Without the wait, this thread's signal could end the process in the middle of the
  // record.
  const timespec pause{0, 10'000'000};
  for (int i = 0; i < 300 && recordingState.load() == 1; ++i) ::nanosleep(&pause, nullptr);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  int idle = 0;
  // One thread gets from 0 to 1; others take the else branch, where a state of 2 means no wait.
  if (recordingState.compare_exchange_strong(idle, 1)) {
    writeRecord(signal, info, context);
    // Set even when no file could be opened, so that waiting threads go on.
    recordingState.store(2);
  } else {
    waitForTheRecordingThread();
  }
  ::sigaction(signal, &previousActions[signal], nullptr);
  // Code that resumes after the handler may still be about to read errno.
  errno = savedErrno;
  // A fault the kernel raised happens again when the handler returns, now
  // with the previous disposition and its original details; a signal that
  // was sent (kill, raise, abort) is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

// Appends "key value\n" to the header, line breaks in `value` as spaces.
void appendHeaderLine(const char* key, const std::string& value) {
  auto put = [](char c) {
    if (headerLength + 1 < kHeaderCapacity) header[headerLength++] = c;
  };
  for (const char* c = key; *c != '\0'; ++c) put(*c);
  put(' ');
  // A line break inside a value would start a new line, which the reader could take for another
  // key.
  for (const char c : value) put(c == '\n' || c == '\r' ? ' ' : c);
  put('\n');
}

void prepare(const std::string& spool, const RecordHeader& values) {
  std::memcpy(spoolPath, spool.data(), spool.size());
  // No terminating zero is stored; recordPath goes by the length.
  spoolPathLength = spool.size();
  headerLength = 0;
  appendHeaderLine("VANTREL-CRASH", "1");
  appendHeaderLine("release", values.release);
  appendHeaderLine("environment", values.environment);
  appendHeaderLine("distribution", values.distribution);
  utsname system{};
  if (::uname(&system) == 0) appendHeaderLine("kernel", system.release);
  // The first backtrace() loads the unwinder, which allocates: do it here,
  // never first in a handler.
  void* frames[2];
  ::backtrace(frames, 2);
}

// The alternate signal stack of a thread other than the installing one:
// mapped when the thread starts (see thread_start.h), given back when it ends.
class ThreadAlternateStack {
 public:
  ThreadAlternateStack() {
    stack_t current{};
    // memory_ stays null on this path, so the destructor leaves a stack it did not map alone.
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;  // it has one
    void* memory = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, kSize);
      return;
    }
    memory_ = memory;
  }
  ~ThreadAlternateStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    // Switched off before the memory is given back, or a late signal would run on unmapped pages.
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, kSize);
  }
  ThreadAlternateStack(const ThreadAlternateStack&) = delete;
  ThreadAlternateStack& operator=(const ThreadAlternateStack&) = delete;

 private:
  static constexpr std::size_t kSize = sizeof alternateStack;
  void* memory_ = nullptr;
};

void giveThreadAlternateStack() noexcept {
  try {
    // Built when the thread first passes here and destroyed when the thread ends.
    thread_local ThreadAlternateStack stack;
  } catch (...) {
    // Nothing throws above; the thread runs on without one.
  }
}

void installHandlers() {
  // Keeps an alternate stack the thread already has (a sanitizer's, say).
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
  }
  // Every thread made from now on gets its own (others' handlers would run
  // on their overflowed stacks and record nothing).
  setThreadStartHook(giveThreadAlternateStack);
  for (const int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_ONSTACK lets the handler run after a stack overflow; SA_SIGINFO hands it the fault
    // address and the registers.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &previousActions[signal]);
  }
}

}  // namespace

bool installFatalSignalRecorder(const std::filesystem::path& spoolDirectory, const RecordHeader& values) {
  const std::string spool = spoolDirectory.string();
  // prepare copies the path without a check of its own, so the length has to be bounded here.
  if (spool.empty() || spool.size() >= kPathCapacity) return false;
  bool installedNow = false;
  std::call_once(installed, [&] {
    // Path and header have to be complete before a handler can run.
    prepare(spool, values);
    installHandlers();
    installedNow = true;
  });
  // False for a later call, whose folder and values are ignored.
  return installedNow;
}

}  // namespace vantrel::crashreport
