/*
 * Lays out a temporary bundle and state folders, then runs a Host on them with a manual clock and
 * no loops. The options are kept, so restart can start an equal host on the same folders while the
 * plug-in and its service stay loaded. The remaining helpers reach the current host through
 * domain().
 */
#include "host/test_host.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace vantrel::host {

TestHost::TestHost(Options testOptions) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-host-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so `pattern` is the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  folder_ = pattern;
  const auto appex = extensionBundlePath(folder_ / "Vantrel.app");
  std::filesystem::create_directories(appex / "Contents");
  // The unnamed stream closes at the end of the statement, so the file is complete before a Host
  // reads it.
  std::ofstream(appex / "Contents" / "Info.json") << "{}";
  if (!testOptions.factory) {
    std::filesystem::create_symlink(VANTREL_SCRIPTED_PLUGIN, appex / "libVantrelFileProvider.so");
    // The plug-in's own service: dlopen finds the copy the host loads.
    void* plugin = ::dlopen((appex / "libVantrelFileProvider.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) throw std::runtime_error(::dlerror());
    auto control = reinterpret_cast<scripted::ScriptedService* (*)()>(::dlsym(plugin, scripted::kScriptedServiceSymbol));
    // The handle is never closed, which keeps this pointer valid for the test host's whole life.
    service_ = control();
    // The library can still be loaded from an earlier test host in this process, with that test's
    // items in its service.
    service_->reset();
  }

  Host::Options options;
  options.factory = testOptions.factory;
  options.services.bundle = std::move(testOptions.extensionBundle);
  options.domainOptions.suggestedPageSize = testOptions.suggestedPageSize;
  options.domainOptions.suggestedBatchSize = testOptions.suggestedBatchSize;
  options.stateFolder = folder_ / "state";
  options.visibleRoot = folder_ / "visible";
  options.preservedRoot = folder_ / "preserved";
  options.appBundle = folder_ / "Vantrel.app";
  options.services.mainExecutor = main_;
  // The host borrows clock_, which is declared before host_ and so outlives it.
  options.services.clock = &clock_;
  options.services.scheduler = &clock_;
  options.domainOptions.clock = &clock_;
  options.runLoops = false;
  // Copied before the move below. The copy holds the same clock and executor, so time runs on
  // across a restart.
  options_ = options;
  host_ = std::make_unique<Host>(std::move(options));
}

void TestHost::restart() {
  // The old host must be gone first: assigning directly would build the new one while the old one
  // still used the same state folder.
  host_.reset();
  host_ = std::make_unique<Host>(options_);
  host_->startRegisteredDomains();
}

TestHost::~TestHost() {
  // Ended before its folder is deleted, so that it does not lose its files while running.
  host_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

DomainHost& TestHost::addDomain(const std::string& identifier, const std::string& name) {
  host_->addDomain({identifier, name});
  return domain(identifier);
}

// Ask again after restart(), which replaces the host that this reference came from.
DomainHost& TestHost::domain(const std::string& identifier) { return *host_->requireDomain(identifier); }

void TestHost::syncAll(const fp::ItemIdentifier& container, const std::string& identifier) {
  domain(identifier).sync(container, {});
}

std::filesystem::path TestHost::fetch(const fp::ItemIdentifier& item, const std::string& identifier) {
  return domain(identifier).fetch(item, nullptr, {});
}

std::filesystem::path TestHost::localFile(const std::string& contents) {
  // Counting up gives "local-1", "local-2" and so on, so equal contents still get separate files.
  // They lie in folder_ and go with it.
  const auto file = folder_ / ("local-" + std::to_string(++files_));
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

std::shared_ptr<const fp::Item> TestHost::itemTemplate(const std::string& identifier, const fp::ItemIdentifier& parent,
                                                       const std::string& filename,
                                                       std::optional<fp::ContentType> contentType,
                                                       std::optional<fp::ItemVersion> version) {
  return std::make_shared<fp::BasicItem>(fp::BasicItem::Properties{
      fp::ItemIdentifier(identifier), parent, filename, std::move(contentType), std::nullopt,
      fp::ContentPolicy::inherited, std::move(version), fp::Capabilities::all, {}});
}

}  // namespace vantrel::host
