// What the tests of the daemon as a program share: waiting for a subprocess
// to get somewhere, and reading what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace vantrel::testing {

// Waits until `ready` holds (an error counts as not yet), polling; fails the
// test once a minute has passed (a bound that only keeps a broken build from
// hanging, also when each look takes long).
inline bool eventually(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < limit) {
    try {
      if (ready()) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the daemon never got there";
  return false;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lays out a daemon's private folder in `folder`: home, state and a 0700
// runtime folder, and a bundle whose extension is `plugin` and declares
// nothing.
inline void layOutDaemonFolder(const std::filesystem::path& folder, const std::filesystem::path& plugin) {
  using std::filesystem::perms;
  for (const char* name : {"home", "state", "runtime"}) std::filesystem::create_directories(folder / name);
  std::filesystem::permissions(folder, perms::owner_all);
  std::filesystem::permissions(folder / "runtime", perms::owner_all);
  const auto appex = folder / "Vantrel.app/Contents/PlugIns/VantrelFileProvider.appex";
  std::filesystem::create_directories(appex / "Contents");
  std::ofstream(appex / "Contents" / "Info.json") << "{}";
  std::filesystem::create_symlink(plugin, appex / "libVantrelFileProvider.so");
}

}  // namespace vantrel::testing
