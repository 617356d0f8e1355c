// The libsecret backend against a real Secret Service (the private keyring of
// scripts/keyring-session) and against buses where none answers.
#include "platform/keychain/secret_service_keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/keychain/keychain_error.h"

namespace vantrel::keychain {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = R"({"access_token":"a.b.c","refresh_token":"secret-refresh-7f3a"})";

ItemAddress testItem(const std::string& name) {
  return {"group.test.vantrel", "TolvoSyncV1.test-" + name + "-" + std::to_string(getpid()) + ".https://sync.example/v1",
          "session"};
}

// --- Against the session's Secret Service ---------------------------------

// Only a missing session bus skips: with one, the Secret Service must answer.
#define SKIP_WITHOUT_SESSION_BUS()                                                              \
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)                                       \
  GTEST_SKIP() << "No D-Bus session, so no Secret Service: run the keychain tests under "       \
                  "`dbus-run-session -- scripts/keyring-session ctest -L keychain` (scripts/test does)."

TEST(SecretServiceKeychain, KeepsOneItemUnderItsStoredAttributes) {
  SKIP_WITHOUT_SESSION_BUS();
  SecretServiceKeychain keychain;
  const auto item = testItem("format");
  keychain.write(item, bytesOf("first"), {});
  keychain.write(item, bytesOf(kSecret), {});

  // Found through the raw attribute names: they are the stored format.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>("com.vantrel.GenericPassword"));
  g_hash_table_insert(attributes, const_cast<char*>("group"), const_cast<char*>(item.accessGroup.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(item.service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(item.account.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  ASSERT_EQ(error, nullptr) << error->message;

  ASSERT_EQ(g_list_length(items), 1u) << "a second write added an item instead of replacing";
  auto* found = SECRET_ITEM(items->data);
  SecretValue* value = secret_item_get_secret(found);
  ASSERT_NE(value, nullptr);
  gsize size = 0;
  const gchar* data = secret_value_get(value, &size);
  EXPECT_EQ(std::string(data, size), kSecret);
  gchar* label = secret_item_get_label(found);
  EXPECT_STREQ(label, item.service.c_str());
  g_free(label);
  secret_value_unref(value);
  g_list_free_full(items, g_object_unref);

  EXPECT_EQ(keychain.remove(item, {}), RemoveResult::removed);
}

TEST(SecretServiceKeychain, ThreadsShareOneKeychainFromTheFirstCallOn) {
  SKIP_WITHOUT_SESSION_BUS();
  // Every thread's first call races to open the process's connection.
  SecretServiceKeychain keychain;
  std::vector<std::string> failures(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
      threads.emplace_back([&, t] {
        const auto item = testItem("thread" + std::to_string(t));
        try {
          for (int round = 0; round < 5; ++round) {
            const auto data = bytesOf(std::to_string(t) + "/" + std::to_string(round));
            keychain.write(item, data, {});
            if (keychain.read(item, {}) != ReadResult::found(data)) failures[t] = "read another value";
          }
          if (keychain.remove(item, {}) != RemoveResult::removed) failures[t] = "nothing to remove";
        } catch (const std::exception& error) {
          failures[t] = error.what();
        }
      });
    }
  }
  for (std::size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// The extension reads its token for every request: a read keeps nothing on
// the heap (libsecret's lookup kept the whole reply, the secret in it, about
// 1.5 KiB a read, for the rest of the process).
TEST(SecretServiceKeychain, ReadsKeepNothingOnTheHeap) {
  SKIP_WITHOUT_SESSION_BUS();
  SecretServiceKeychain keychain;
  const auto item = testItem("reads");
  keychain.write(item, bytesOf(kSecret), {});
  for (int i = 0; i < 20; ++i) keychain.read(item, {});  // what GLib sets up once
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(keychain.read(item, {}), ReadResult::found(bytesOf(kSecret)));
  const std::size_t after = mallinfo2().uordblks;
  keychain.remove(item, {});
  EXPECT_LT(after, before + 64 * 1024) << "heap in use grew by " << (after - before) << " bytes over 300 reads";
}

TEST(SecretServiceKeychain, RefusesAttributesThatAreNotTextBeforeAnyCall) {
  // A zero time limit: a call that reached the bus would fail with another status.
  SecretServiceKeychain keychain(0ms);
  const ItemAddress items[] = {
      {"group", std::string("TolvoSyncV1.a\0b", 15), "session"},  // would be cut at the NUL
      {"group", "TolvoSyncV1.a", "\xff\xfe"},
  };
  for (const auto& item : items) {
    for (const auto& call : std::initializer_list<std::function<void()>>{
             [&] { keychain.read(item, {}); },
             [&] { keychain.write(item, bytesOf("x"), {}); },
             [&] { keychain.remove(item, {}); }}) {
      try {
        call();
        ADD_FAILURE() << "accepted";
      } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), errSecParam);
      }
    }
  }
}

// --- Without an answering Secret Service ------------------------------------
//
// Each case runs in a fresh process (a death test of the "threadsafe" style
// execs the test program again): GLib reads the bus address once per
// connection attempt and keeps a working connection for the process, so the
// address must be set before the process first touches the bus.

// True when `call` throws a KeychainError with `status` and neither its
// description nor its user info holds kSecret; otherwise says why on stderr.
bool failsWith(std::int32_t status, const std::function<void()>& call) {
  try {
    call();
    std::fprintf(stderr, "the call succeeded\n");
    return false;
  } catch (const KeychainError& error) {
    std::fprintf(stderr, "KeychainError %d: %s\n", error.status(), error.description().c_str());
    bool clean = error.description().find(kSecret) == std::string::npos;
    for (const auto& [key, value] : error.userInfo()) {
      clean = clean && value.find("secret-refresh") == std::string::npos;
    }
    if (!clean) std::fprintf(stderr, "the error holds the secret\n");
    return clean && error.status() == status && error.domain() == kOSStatusErrorDomain;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "another error: %s\n", error.what());
    return false;
  }
}

// A socket that takes connections and never says a word: a bus that hangs
// where the Secret Service should answer.
class SilentBus {
 public:
  SilentBus() {
    char folder[] = "/tmp/vantrel-silent-bus-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    folder_ = folder;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder_ + "/bus";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_, 16) != 0) {
      std::abort();
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  }
  ~SilentBus() {
    close(socket_);
    unlink((folder_ + "/bus").c_str());
    rmdir(folder_.c_str());
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  // Waits until a client has connected; the connection then stays open and silent.
  void awaitClient() { accepted_ = accept(socket_, nullptr, nullptr); }

 private:
  std::string folder_;
  int socket_ = -1;
  int accepted_ = -1;
};

// Runs `check` in a fresh process and passes when it returns true.
void expectInFreshProcess(const std::function<bool()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(SecretServiceKeychainUnreachable, EveryCallFailsWithNotAvailable) {
  expectInFreshProcess([] {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test/bus", 1);
    SecretServiceKeychain keychain;
    const auto item = testItem("unreachable");
    // Each call is tried, whatever the others did.
    const bool read = failsWith(errSecNotAvailable, [&] { keychain.read(item, {}); });
    const bool written = failsWith(errSecNotAvailable, [&] { keychain.write(item, bytesOf(kSecret), {}); });
    const bool removed = failsWith(errSecNotAvailable, [&] { keychain.remove(item, {}); });
    return read && written && removed;
  });
}

TEST(SecretServiceKeychainUnreachable, TimeLimitEndsACallThatGetsNoAnswer) {
  expectInFreshProcess([] {
    SilentBus bus;
    SecretServiceKeychain keychain(300ms);
    return failsWith(errSecInteractionNotAllowed,
                     [&] { keychain.write(testItem("silent"), bytesOf(kSecret), {}); });
  });
}

TEST(SecretServiceKeychainUnreachable, StopEndsACallThatGetsNoAnswer) {
  expectInFreshProcess([] {
    SilentBus bus;
    // A limit far beyond the test runner's time-out: only the stop can end the call.
    SecretServiceKeychain keychain(std::chrono::hours(2));
    std::stop_source stop;
    std::jthread stopper([&] {
      bus.awaitClient();  // the call is under way
      stop.request_stop();
    });
    try {
      keychain.read(testItem("stopped"), stop.get_token());
      std::fprintf(stderr, "the call succeeded\n");
    } catch (const CancellationError&) {
      return true;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "another error: %s\n", error.what());
    }
    return false;
  });
}

}  // namespace
}  // namespace vantrel::keychain
