// The logind wake source against real buses: a private dbus-daemon on which
// the test plays logind (and an impostor), a bus address nobody answers on,
// and the machine's system bus where it has one.
#include "platform/power/logind_wake_source.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/capture.h"

namespace vantrel::power {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon of the test's own, stopped with the value.
class PrivateBus {
 public:
  PrivateBus() {
    int output[2];
    if (::pipe(output) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(output[1]);
    char line[512] = {};
    std::size_t length = 0;
    while (length + 1 < sizeof line && ::read(output[0], line + length, 1) == 1 && line[length] != '\n') ++length;
    line[length] = '\0';
    ::close(output[0]);
    address_ = line;
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;  // empty when the daemon did not start
};

// One client connection of the test on a private bus.
class Peer {
 public:
  explicit Peer(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(sd_bus_start(bus_), 0);
  }
  ~Peer() { sd_bus_flush_close_unref(bus_); }

  void own(const char* name) { ASSERT_GE(sd_bus_request_name(bus_, name, 0), 0); }
  void emitPrepareForSleep(bool sleeping) {
    ASSERT_GE(sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", static_cast<int>(sleeping)),
              0);
    ASSERT_GE(sd_bus_flush(bus_), 0);
  }
  // The unique names of the clients on the bus (the test's own included).
  std::vector<std::string> clients() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL
    std::vector<std::string> found;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", &error, &reply, nullptr) < 0) {
      sd_bus_error_free(&error);
      return found;
    }
    char** names = nullptr;
    sd_bus_message_read_strv(reply, &names);
    sd_bus_message_unref(reply);
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
      if (**name == ':') found.emplace_back(*name);
      std::free(*name);
    }
    std::free(names);
    return found;
  }
  std::string uniqueName() {
    const char* name = nullptr;
    sd_bus_get_unique_name(bus_, &name);
    return name;
  }
  // Pings every other client: each answers only after it has handled what
  // the bus queued for it before, so every signal sent before the barrier
  // has been dispatched when it returns.
  void barrier(const std::vector<std::string>& ownNames) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL
    ASSERT_GE(sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "ListNames", &error, &reply, nullptr),
              0);
    char** names = nullptr;
    sd_bus_message_read_strv(reply, &names);
    sd_bus_message_unref(reply);
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
      const std::string text = *name;
      std::free(*name);
      if (text.front() != ':' || std::find(ownNames.begin(), ownNames.end(), text) != ownNames.end()) continue;
      sd_bus_message* pong = nullptr;
      sd_bus_call_method(bus_, text.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", &error, &pong, nullptr);
      sd_bus_message_unref(pong);
      sd_bus_error_free(&error);
    }
    std::free(names);
  }

 private:
  sd_bus* bus_ = nullptr;
};

std::vector<log::Entry> powerLines(const log::LogCapture& capture) {
  std::vector<log::Entry> lines;
  for (const log::Entry& entry : capture.entries()) {
    if (entry.category == "power") lines.push_back(entry);
  }
  return lines;
}

#define REQUIRE_PRIVATE_BUS(bus) \
  if ((bus).address().empty()) GTEST_SKIP() << "dbus-daemon did not start (package dbus)."

TEST(LogindWakeSource, DeliversEveryResumeThatLogindAnnouncesAndNothingElse) {
  PrivateBus bus;
  REQUIRE_PRIVATE_BUS(bus);
  Peer logind(bus.address());
  logind.own("org.freedesktop.login1");
  Peer impostor(bus.address());

  LogindWakeSource source({bus.address()});
  std::atomic<int> first = 0;
  std::atomic<int> second = 0;
  const auto firstId = source.subscribe([&] { ++first; });
  source.subscribe([&] { ++second; });
  ASSERT_TRUE(source.isListening());
  const std::vector<std::string> testPeers = {logind.uniqueName(), impostor.uniqueName()};

  logind.emitPrepareForSleep(true);     // going to sleep: not a wake
  impostor.emitPrepareForSleep(false);  // not logind: must not count
  logind.emitPrepareForSleep(false);
  logind.barrier(testPeers);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  source.unsubscribe(firstId);
  logind.emitPrepareForSleep(false);
  logind.barrier(testPeers);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

// The delivery thread cannot join itself: it is let go, and ends by itself
// (closing its connection) without touching the destroyed source.
TEST(LogindWakeSource, ASourceDestroyedByItsOwnHandlerLetsItsThreadEnd) {
  PrivateBus bus;
  REQUIRE_PRIVATE_BUS(bus);
  Peer logind(bus.address());
  logind.own("org.freedesktop.login1");
  auto source = std::make_unique<LogindWakeSource>(LogindWakeSource::Options{bus.address()});
  std::atomic<bool> destroyed = false;
  source->subscribe([&] {
    source.reset();
    destroyed = true;
  });
  ASSERT_EQ(logind.clients().size(), 2u);
  logind.emitPrepareForSleep(false);
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while ((!destroyed || logind.clients().size() != 1) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(logind.clients(), std::vector<std::string>{logind.uniqueName()});
}

TEST(LogindWakeSource, WithoutABusStartsDeliversNothingAndSaysSoOnce) {
  const log::LogCapture capture;
  const auto missing = std::filesystem::temp_directory_path() / ("no-bus-" + std::to_string(::getpid()));
  LogindWakeSource source({"unix:path=" + missing.string()});
  source.subscribe([] {});
  source.subscribe([] {});
  EXPECT_FALSE(source.isListening());
  const auto lines = powerLines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("no system bus"), std::string::npos) << lines[0].message;
}

TEST(LogindWakeSource, WithoutLogindSaysSoOnceAndHearsALogindThatAppearsLater) {
  PrivateBus bus;
  REQUIRE_PRIVATE_BUS(bus);
  const log::LogCapture capture;
  LogindWakeSource source({bus.address()});
  std::atomic<int> wakes = 0;
  source.subscribe([&] { ++wakes; });
  EXPECT_TRUE(source.isListening());
  EXPECT_EQ(powerLines(capture).size(), 1u);

  Peer logind(bus.address());
  logind.own("org.freedesktop.login1");
  logind.emitPrepareForSleep(false);
  logind.barrier({logind.uniqueName()});
  EXPECT_EQ(wakes, 1);
}

TEST(LogindWakeSource, ListensOnTheSystemBusWhereThereIsOne) {
  if (!std::filesystem::exists("/run/dbus/system_bus_socket")) {
    GTEST_SKIP() << "This machine has no system bus (a container without dbus-daemon): nothing to listen to.";
  }
  LogindWakeSource source;
  source.subscribe([] {});
  EXPECT_TRUE(source.isListening());
}

}  // namespace
}  // namespace vantrel::power
