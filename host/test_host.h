// TestHost: the host library driven in-process and deterministically, for
// tests. It lays out an application bundle whose plug-in is the scripted
// extension (loaded with dlopen through the host's own loader), runs a Host
// without background loops on a ManualClock in a temporary folder, and hands
// out the plug-in's scripted service. Everything happens on the test's thread
// when it calls syncAll, fetch, createFile, ... ; signals are only recorded.
// Given a factory, it hosts the extensions that factory makes instead (the
// real extension in-process), and has no scripted service.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/scripted/scripted_service.h"
#include "platform/base/manual_clock.h"
#include "platform/base/serial_executor.h"
#include "platform/fileprovider/basic_item.h"

namespace vantrel::host {

class TestHost {
 public:
  struct Options {
    // Makes each domain's extension instead of the scripted plug-in.
    fp::ExtensionFactory factory = nullptr;
    // The extension's bundle as the host reads it (the actions it
    // declares); none: the laid-out bundle, which declares nothing.
    std::shared_ptr<const bundle::Bundle> extensionBundle;
    // What the host's observers suggest (none: no wish).
    std::optional<int> suggestedPageSize = 200;
    std::optional<int> suggestedBatchSize = 200;
  };

  TestHost() : TestHost(Options{}) {}
  explicit TestHost(Options options);
  ~TestHost();

  Host& host() { return *host_; }
  // Ends the host as a stopped daemon would and starts a new one on the same
  // state folder, with its registered domains (the scripted service keeps
  // its items).
  void restart();
  ManualClock& clock() { return clock_; }
  // The scripted plug-in's service; only without a factory.
  scripted::ScriptedService& service() { return *service_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Registers a domain and returns its host.
  DomainHost& addDomain(const std::string& identifier = "test-domain", const std::string& name = "Test");
  DomainHost& domain(const std::string& identifier = "test-domain");

  void syncAll(const fp::ItemIdentifier& container, const std::string& domain = "test-domain");
  std::filesystem::path fetch(const fp::ItemIdentifier& item, const std::string& domain = "test-domain");
  // A local file with `contents`, for createFile and replaceContents.
  std::filesystem::path localFile(const std::string& contents);

  // A template of the host's kind; `contentType` and `version` may be left out.
  static std::shared_ptr<const fp::Item> itemTemplate(const std::string& identifier, const fp::ItemIdentifier& parent,
                                                      const std::string& filename,
                                                      std::optional<fp::ContentType> contentType = std::nullopt,
                                                      std::optional<fp::ItemVersion> version = std::nullopt);

 private:
  std::filesystem::path folder_;
  ManualClock clock_;
  std::shared_ptr<SerialExecutor> main_ = std::make_shared<SerialExecutor>("test main");
  Host::Options options_;  // of every host this test host starts
  std::unique_ptr<Host> host_;
  scripted::ScriptedService* service_ = nullptr;
  int files_ = 0;
};

}  // namespace vantrel::host
