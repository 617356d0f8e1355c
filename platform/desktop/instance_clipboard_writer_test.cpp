/*
 * Tests the writer end to end against a real instance server running in the test process. The
 * server's handler records each text and answers whether the clipboard was set, which lets a test
 * separate a request that was refused from one that never arrived. Failures must also keep the
 * clipboard text out of the error's description.
 */
#include "platform/desktop/instance_clipboard_writer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/instance/instance_socket.h"
#include "platform/instance/runtime_directory_test_support.h"
#include "platform/instance/threaded_instance_server_test_support.h"

namespace vantrel::desktop {
namespace {

using namespace std::chrono_literals;

// The running application: it keeps the clipboard texts it is handed, and
// sets the clipboard while `clipboardWorks`.
class Application {
 public:
  // Without a clipboard the server gets empty handlers, so it listens but has nothing to take the
  // text.
  explicit Application(const std::filesystem::path& socket, bool hasClipboard = true)
      : server_(socket, hasClipboard ? handlers() : instance::RequestHandlers{.open = {}, .setClipboardText = {}}) {}

  void setClipboardWorks(bool works) {
    const std::lock_guard lock(mutex_);
    clipboardWorks_ = works;
  }
  std::vector<std::string> received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  instance::RequestHandlers handlers() {
    return {.open = {}, .setClipboardText = [this](const std::string& text) {
              const std::lock_guard lock(mutex_);
              // Recorded before the answer, so a refused text still counts as received.
              received_.push_back(text);
              return clipboardWorks_;
            }};
  }

  mutable std::mutex mutex_;
  bool clipboardWorks_ = true;
  std::vector<std::string> received_;
  instance::ThreadedInstanceServer server_;  // last: stops before the fields it uses go
};

class InstanceClipboardWriterTest : public ::testing::Test {
 protected:
  static void expectNotSet(ClipboardWriter& writer, const std::string& text) {
    try {
      writer.setText(text, {});
      ADD_FAILURE() << "no error";
    } catch (const DesktopError& error) {
      EXPECT_EQ(error.code(), DesktopError::clipboardNotSet);
      // An empty string is found in any description, so the check would fail for it every time.
      if (!text.empty()) {
        EXPECT_EQ(error.description().find(text), std::string::npos) << "the error quotes the text";
      }
    }
  }

  instance::ScopedRuntimeDirectory runtime;
  // The order of these members matters: the runtime directory is set up first, the socket path is
  // worked out next, and the writer takes that path.
  const std::filesystem::path socket = instance::socketPath("com.vantrel.test");
  InstanceClipboardWriter writer{socket, 5s};
};

TEST_F(InstanceClipboardWriterTest, TheRunningApplicationGetsTheTextAsIs) {
  const Application application(socket);
  const std::string link = "https://vantrel.example/s/AbC-12_x?ref=share";
  // Line feed, tab and two-byte UTF-8 letters are all allowed and must arrive byte for byte.
  const std::string lines = "first line\n\tsecond line, \xc3\xa9t\xc3\xa9";
  writer.setText(link, {});
  writer.setText(lines, {});
  EXPECT_EQ(application.received(), (std::vector<std::string>{link, lines}));
}

TEST_F(InstanceClipboardWriterTest, TheClipboardIsNotSetWhenNoApplicationDoesIt) {
  const std::string link = "https://vantrel.example/s/secret-token";
  expectNotSet(writer, link);  // no application runs
  {
    const Application withoutClipboard(socket, false);
    expectNotSet(writer, link);
  }
  Application application(socket);
  application.setClipboardWorks(false);
  expectNotSet(writer, link);
  // The refused text did reach the handler, once; the two earlier attempts had no handler to
  // reach.
  EXPECT_EQ(application.received(), std::vector<std::string>{link});

  // The clipboard works again, so the failures below can come only from the texts.
  application.setClipboardWorks(true);
  // In turn: empty, one byte over the limit, a carriage return, and a byte that is not UTF-8.
  for (const std::string& text : {std::string(), std::string(instance::kMaxClipboardTextBytes + 1, 'a'),
                                  std::string("https://vantrel.example/s/x\r\nInjected: 1"), std::string("a\xff")}) {
    expectNotSet(writer, text);
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(writer.setText(link, stop.get_token()), CancellationError);
  // Still the one earlier entry, so neither the invalid texts nor the stopped call reached the
  // handler.
  EXPECT_EQ(application.received(), std::vector<std::string>{link});
}

}  // namespace
}  // namespace vantrel::desktop
