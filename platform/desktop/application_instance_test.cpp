// The extension's clipboard finds the running application that contains it:
// both ends name the socket from the application's bundle.
#include "platform/desktop/application_instance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/instance/instance_socket.h"
#include "platform/instance/runtime_directory_test_support.h"
#include "platform/instance/threaded_instance_server_test_support.h"

namespace vantrel::desktop {
namespace {

using namespace std::chrono_literals;

// Builds application bundles on disk and runs servers that stand in for the applications. Every
// server appends to the same `received` list, so a text delivered to the wrong one shows up too.
class ApplicationInstanceTest : public ::testing::Test {
 protected:
  // An application bundle at `name` with `info` as its keys; returns its
  // extension's folder.
  std::filesystem::path application(const std::string& name, const std::string& info) {
    const std::filesystem::path app = runtime.path() / "bundles" / name;
    // Creates Contents on the way, which the next line relies on: an ofstream makes a file but no
    // folders.
    std::filesystem::create_directories(app / "Contents/PlugIns/VantrelFileProvider.appex/Contents");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // bundle is loaded from it.
    std::ofstream(app / "Contents/Info.json") << info;
    return app / "Contents/PlugIns/VantrelFileProvider.appex";
  }

  // Serves the application's socket, keeping the texts it is handed.
  std::unique_ptr<instance::ThreadedInstanceServer> serve(const std::filesystem::path& socket) {
    return std::make_unique<instance::ThreadedInstanceServer>(
        socket, instance::RequestHandlers{.open = {}, .setClipboardText = [this](const std::string& text) {
                                            // The server calls this from its own thread, hence the
                                            // lock around the shared list.
                                            const std::lock_guard lock(mutex);
                                            received.push_back(text);
                                            return true;
                                          }});
  }

  instance::ScopedRuntimeDirectory runtime;
  std::mutex mutex;
  std::vector<std::string> received;
};

TEST_F(ApplicationInstanceTest, TheInstanceIsNamedByTheBundleIdentifierElseByTheDefault) {
  const bundle::Bundle named("/x/Vantrel.app", {{"CFBundleIdentifier", "com.vantrel.staging"}});
  const bundle::Bundle unnamed("/x/Vantrel.app", {});
  // An identifier that is not text is treated like a missing one.
  const bundle::Bundle notText("/x/Vantrel.app", {{"CFBundleIdentifier", 7}});
  EXPECT_EQ(applicationInstanceName(named), "com.vantrel.staging");
  EXPECT_EQ(applicationInstanceName(unnamed), "com.vantrel.app");
  EXPECT_EQ(applicationInstanceName(notText), "com.vantrel.app");
  EXPECT_EQ(applicationInstanceSocket(named), instance::socketPath("com.vantrel.staging"));
  // The identifier becomes part of a socket path, so one that would climb out of the folder must
  // be rejected.
  EXPECT_THROW(applicationInstanceSocket(bundle::Bundle("/x/Vantrel.app", {{"CFBundleIdentifier", "../evil"}})),
               std::invalid_argument);
}

TEST_F(ApplicationInstanceTest, TheExtensionsClipboardReachesTheApplicationThatContainsIt) {
  const auto staging = application("Staging.app", R"({"CFBundleIdentifier": "com.vantrel.staging"})");
  const auto unnamed = application("Vantrel.app", "{}");
  // Stays up for the whole test: the first send must fail although this server is running.
  const auto other = serve(instance::socketPath("com.vantrel.other"));  // another build's application
  const std::string link = "https://vantrel.example/s/AbC";

  // No application of the extension's own build runs yet.
  EXPECT_THROW(ApplicationClipboardWriter(staging, 5s).setText(link, {}), DesktopError);
  {
    // Three steps up from the extension: PlugIns, Contents, then Staging.app. The socket name thus
    // comes from the bundle on disk, as it does for the writer.
    const auto app = serve(applicationInstanceSocket(bundle::Bundle::load(staging.parent_path().parent_path().parent_path())));
    ApplicationClipboardWriter(staging, 5s).setText(link, {});
  }
  {
    // The bundle's keys are empty, so the writer must arrive at the default name.
    const auto app = serve(instance::socketPath("com.vantrel.app"));
    ApplicationClipboardWriter(unnamed, 5s).setText(link + "2", {});
  }
  // The added "2" tells the two deliveries apart, and the exact list rules out duplicates and
  // misdirected texts.
  EXPECT_EQ(received, (std::vector<std::string>{link, link + "2"}));
}

TEST_F(ApplicationInstanceTest, AnExtensionOutsideAnApplicationHasNoClipboard) {
  // Listens under the default name, so a writer that wrongly fell back to it would succeed and be
  // noticed.
  const auto app = serve(instance::socketPath("com.vantrel.app"));
  // The first path has no application around it, the second lies in a folder without the .app
  // ending, and the third has the right shape but its application does not exist.
  for (const std::filesystem::path& bundle :
       {runtime.path() / "Loose.appex", runtime.path() / "bundles/NotAnApp/Contents/PlugIns/X.appex",
        runtime.path() / "bundles/Missing.app/Contents/PlugIns/X.appex"}) {
    try {
      ApplicationClipboardWriter(bundle, 5s).setText("https://vantrel.example/s/AbC", {});
      ADD_FAILURE() << bundle << " reached a clipboard";
    } catch (const DesktopError& error) {
      EXPECT_EQ(error.code(), DesktopError::clipboardNotSet);
    }
  }
  EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace vantrel::desktop
