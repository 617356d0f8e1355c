// ScriptedService: a small service and its extension for the host's tests.
//
// The service holds folders and files in memory, numbers every change, and
// serves one ScriptedExtension per domain through the plug-in factory of
// scripted_plugin.cpp, so the host loads it with dlopen like the real one.
// Tests reach the plug-in's own service through the extra symbol
// kScriptedServiceSymbol, change it as the "other side", and script the
// next answer of a request kind (an error) or hold fetches, sends and the
// pages of listings until released.
//
// Anchors are the change number in decimal; pages the last identifier
// listed; both ordered by identifier. A service may keep its state in a file
// (persistTo), so that a daemon killed and started again meets the same
// service, and a test in another process reads what it received. Thread-safe.
#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <set>
#include <stop_token>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/extension_factory.h"

namespace vantrel::host::scripted {

inline constexpr char kScriptedServiceSymbol[] = "vantrelScriptedService";

class ScriptedService {
 public:
  struct Entry {
    std::string parent;
    std::string name;
    bool isFolder = false;
    std::string contents;
    std::int64_t version = 1;
  };
  enum class Request { enumerate, changes, fetch, create, modify, remove, item };

  // --- The other side ---
  void reset();
  void put(const std::string& identifier, Entry entry);
  void erase(const std::string& identifier);
  std::optional<Entry> entry(const std::string& identifier) const;
  std::map<std::string, Entry> entries() const;
  // The fp::Capabilities bits the item answers (every capability unless set).
  void setCapabilities(const std::string& identifier, std::uint64_t capabilities);
  std::optional<std::uint64_t> capabilitiesOf(const std::string& identifier) const;
  // Every later request of kind `request` answers `error` once.
  void failNext(Request request, std::exception_ptr error);
  // While held, requests of kind `request` wait (cancellable) until released.
  void hold(Request request, bool held);
  // Loads the state kept in `file` when there is one, and from now on keeps
  // every change there (replaced atomically). Scripted failures and holds
  // are not kept.
  void persistTo(const std::filesystem::path& file);
  // Requests received so far, as "<kind> <identifier>" lines.
  std::vector<std::string> log() const;
  // Anchors older than this number expire (-1002).
  void expireAnchorsBefore(std::int64_t change);

  // --- What the extension uses ---
  std::int64_t currentChange() const;
  std::exception_ptr takeFailure(Request request);
  void record(const std::string& line);
  // Items of a container, ordered by identifier, after `after`, at most `limit`.
  std::vector<std::pair<std::string, Entry>> listing(const std::string& container, const std::string& after,
                                                     std::size_t limit) const;
  // Changes since `change`: updated entries and deleted identifiers.
  struct Changes {
    std::vector<std::pair<std::string, Entry>> updated;
    std::vector<std::string> deleted;
    std::int64_t upTo = 0;
    bool more = false;
  };
  Changes changesSince(std::int64_t change, std::size_t limit) const;
  std::int64_t oldestAnchor() const;
  // Creates (or, for a repeated temporary identifier, finds) an item.
  std::string create(const std::string& temporaryIdentifier, Entry entry);
  // The item made for `temporaryIdentifier` by an earlier create; none when there was none.
  std::optional<std::string> createdFor(const std::string& temporaryIdentifier) const;
  void waitWhileHeld(Request request, std::stop_token stop);

  static ScriptedService& shared();

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  std::map<std::string, Entry> entries_;
  std::vector<std::pair<std::int64_t, std::string>> journal_;  // change number, identifier
  std::int64_t change_ = 0;
  std::int64_t oldest_ = 0;
  std::map<std::string, std::string> created_;  // temporary identifier -> identifier
  std::map<std::string, std::uint64_t> capabilities_;
  std::map<Request, std::vector<std::exception_ptr>> failures_;
  std::vector<std::string> log_;
  std::set<Request> held_;
  int nextIdentifier_ = 1;
  std::optional<std::filesystem::path> file_;  // see persistTo

  void saveLocked() const;
};

}  // namespace vantrel::host::scripted
