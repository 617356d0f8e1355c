/*
 * Feeds frames straight into the receiver, without a socket, and checks two things: the status in
 * the reply and the moment a handler runs. Requests come from encodeRequest, or from hand-framed
 * JSON where the encoder is not used. The tests call afterReply themselves, standing in for a
 * server that has just written the reply.
 */
#include "platform/instance/request_receiver.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::instance {
namespace {

// `payload` behind its length header.
std::string frameOf(std::string_view payload) {
  std::string bytes;
  // Writes the length as four bytes, highest first: for a payload of 300 bytes the shifts 24, 16,
  // 8 and 0 give 00 00 01 2c.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  return bytes.append(payload);
}

// Strips the length header from a reply; value() throws, and so fails the test, when the reply is
// not one whole frame.
std::string replyPayload(const Answer& answer) {
  FrameReader reader;
  reader.feed(answer.reply);
  return reader.next().value();
}

ReplyStatus statusOf(const Answer& answer) { return decodeReply(replyPayload(answer)); }

// Handlers that record what they were asked; the clipboard answers `clipboardWorks`.
struct Recorder {
  std::vector<std::vector<std::string>> opened;
  std::vector<std::string> copied;
  bool clipboardWorks = true;

  // The handlers capture this Recorder by pointer, so it must outlive them and every copy of them.
  // Reopen and activate stay empty.
  RequestHandlers handlers() {
    return RequestHandlers{
        .open = [this](const std::vector<std::string>& urls) { opened.push_back(urls); },
        .setClipboardText =
            [this](const std::string& text) {
              copied.push_back(text);
              return clipboardWorks;
            },
    };
  }
};

TEST(RequestReceiver, OpensURLsOnlyOnceTheAcceptanceIsWritten) {
  Recorder recorder;
  const RequestHandlers handlers = recorder.handlers();
  RequestReceiver receiver(handlers);
  const std::string frame = encodeRequest(OpenURLs{{"vantrel-staging://reveal/a/b"}});

  // Five bytes are the four of the header plus one of the payload, so the length is known but the
  // request is incomplete and no answer may come yet.
  EXPECT_FALSE(receiver.receive(std::string_view(frame).substr(0, 5)));
  const std::optional<Answer> answer = receiver.receive(std::string_view(frame).substr(5));
  ASSERT_TRUE(answer);
  EXPECT_EQ(statusOf(*answer), ReplyStatus::accepted);
  EXPECT_TRUE(recorder.opened.empty());
  answer->afterReply();
  EXPECT_EQ(recorder.opened, (std::vector<std::vector<std::string>>{{"vantrel-staging://reveal/a/b"}}));
}

TEST(RequestReceiver, ReopensOnlyOnceTheAcceptanceIsWrittenAndOnlyWithAHandler) {
  int reopened = 0;
  const RequestHandlers handlers{.open = {}, .setClipboardText = {}, .reopen = [&] { ++reopened; }};
  // The receiver is a temporary that is gone before afterReply is called. That works because
  // afterReply refers to `handlers`, not to the receiver.
  const std::optional<Answer> answer = RequestReceiver(handlers).receive(encodeRequest(Reopen{}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(statusOf(*answer), ReplyStatus::accepted);
  EXPECT_EQ(reopened, 0);
  answer->afterReply();
  EXPECT_EQ(reopened, 1);

  const RequestHandlers without{.open = {}, .setClipboardText = {}};
  const std::optional<Answer> unsupported = RequestReceiver(without).receive(encodeRequest(Reopen{}));
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(statusOf(*unsupported), ReplyStatus::unsupported);
  EXPECT_FALSE(unsupported->afterReply);
}

TEST(RequestReceiver, HandsTheActivationTokenOnJustBeforeActingOnItsRequest) {
  std::vector<std::string> log;
  const RequestHandlers handlers{
      .open = [&](const std::vector<std::string>& urls) { log.push_back("open " + urls.at(0)); },
      .setClipboardText = {},
      .reopen = [&] { log.push_back("reopen"); },
      .activate = [&](const std::string& token) { log.push_back("token " + token); },
  };
  // The third request carries no token, so the expected log holds five entries, with nothing
  // before the last "reopen". Each frame gets a new receiver, as each connection would.
  for (const std::string& frame : {encodeRequest(Reopen{"t1"}), encodeRequest(OpenURLs{{"x:y"}, "t2"}),
                                   encodeRequest(Reopen{})}) {
    const std::optional<Answer> answer = RequestReceiver(handlers).receive(frame);
    ASSERT_TRUE(answer);
    EXPECT_EQ(statusOf(*answer), ReplyStatus::accepted);
    answer->afterReply();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"token t1", "reopen", "token t2", "open x:y", "reopen"}));
}

TEST(RequestReceiver, TheClipboardsAnswerIsTheReply) {
  Recorder recorder;
  const RequestHandlers handlers = recorder.handlers();
  const std::string frame = encodeRequest(SetClipboardText{"https://vantrel.example/s/x"});

  for (const bool works : {true, false}) {
    recorder.clipboardWorks = works;
    const std::optional<Answer> answer = RequestReceiver(handlers).receive(frame);
    ASSERT_TRUE(answer);
    EXPECT_EQ(statusOf(*answer), works ? ReplyStatus::accepted : ReplyStatus::refused);
    // The clipboard handler has already run inside receive, so nothing is left to do after the
    // reply.
    EXPECT_FALSE(answer->afterReply);
  }
  // Two entries, because the recorder notes the text before it reports failure: the refused round
  // called the handler as well.
  EXPECT_EQ(recorder.copied, (std::vector<std::string>{"https://vantrel.example/s/x", "https://vantrel.example/s/x"}));

  const RequestHandlers throwing{.open = {}, .setClipboardText = [](const std::string&) -> bool {
    throw std::runtime_error("no display");
  }};
  EXPECT_EQ(statusOf(RequestReceiver(throwing).receive(frame).value()), ReplyStatus::refused);
}

TEST(RequestReceiver, UnhandledKindsAreUnsupportedAndBrokenRequestsRefusedWithoutActing) {
  Recorder recorder;
  const RequestHandlers all = recorder.handlers();
  // Shares the recording open handler, so a call made through either set of handlers would show up
  // in the recorder checked at the end.
  const RequestHandlers openOnly{.open = all.open, .setClipboardText = {}};
  const struct {
    const char* what;
    const RequestHandlers& handlers;
    std::string bytes;
    ReplyStatus status;
  } rows[] = {
      {"a kind this version does not know", all, frameOf(R"({"kind":"quit"})"), ReplyStatus::unsupported},
      {"a clipboard text without its handler", openOnly, encodeRequest(SetClipboardText{"t"}),
       ReplyStatus::unsupported},
      {"an oversized frame", all, std::string(kFrameHeaderBytes, '\xff'), ReplyStatus::refused},
      {"a clipboard text with an escape", all, frameOf(R"({"kind":"setClipboardText","text":"a\u001b[2J"})"),
       ReplyStatus::refused},
      {"an open request without URLs", all, frameOf(R"({"kind":"open","urls":[]})"), ReplyStatus::refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<Answer> answer = RequestReceiver(row.handlers).receive(row.bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(statusOf(*answer), row.status);
    EXPECT_FALSE(answer->afterReply);
  }
  EXPECT_TRUE(recorder.opened.empty());
  EXPECT_TRUE(recorder.copied.empty());
}

}  // namespace
}  // namespace vantrel::instance
