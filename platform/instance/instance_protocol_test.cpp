/*
 * Checks the protocol from both ends: valid messages must survive encoding, framing and decoding
 * unchanged, and invalid ones must be refused by the encoder and the decoder alike. Since the
 * encoders refuse bad input, payloads for the decoders' refusals are written as raw JSON or built
 * with the JSON library. Several cases sit exactly at a limit or one past it.
 */
#include "platform/instance/instance_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantrel::instance {
namespace {

// Goes through FrameReader instead of cutting off four bytes, so a wrong length in the header
// fails too: value() throws when no complete frame is there.
std::string payloadOf(const std::string& frame) {
  FrameReader reader;
  reader.feed(frame);
  return reader.next().value();
}

TEST(InstanceProtocol, OpenRequestsRoundTripThroughFramesFedInPieces) {
  const OpenURLs request{{"com.vantrel.app://callback?code=abc&state=s", "vantrel-staging://reveal/a/b"}};
  const std::string bytes = encodeRequest(request) + encodeRequest(OpenURLs{{"x:y"}});

  FrameReader reader;
  std::vector<Request> decoded;
  for (const char byte : bytes) {
    // One byte at a time puts a break at each position, inside the headers and between the two
    // frames as well.
    reader.feed(std::string_view(&byte, 1));
    while (auto payload = reader.next()) decoded.push_back(decodeRequest(*payload));
  }
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(std::get<OpenURLs>(decoded[0]), request);
  EXPECT_EQ(std::get<OpenURLs>(decoded[1]).urls, std::vector<std::string>{"x:y"});
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(InstanceProtocol, NothingBreakingTheLimitsIsEncoded) {
  const std::vector<std::pair<const char*, OpenURLs>> rows = {
      {"no URL", OpenURLs{}},
      {"too many URLs", OpenURLs{std::vector<std::string>(kMaxURLs + 1, "x:y")}},
      {"an empty URL", OpenURLs{{""}}},
      {"a URL too long", OpenURLs{{std::string(kMaxURLBytes + 1, 'a')}}},
      {"a line break", OpenURLs{{"x:y\nz"}}},
      {"invalid UTF-8", OpenURLs{{"x:\xff"}}},
  };
  // The invalid UTF-8 row passes the length and control checks and is stopped later, when the JSON
  // is written.
  for (const auto& [what, request] : rows) {
    SCOPED_TRACE(what);
    EXPECT_THROW(encodeRequest(request), ProtocolError);
  }
  // The largest legal request in its longest form: each quote is escaped to two bytes, so 4 times
  // 8192 become 65536 bytes plus the surrounding JSON, still below the 98304 of a payload.
  EXPECT_NO_THROW(encodeRequest(OpenURLs{std::vector<std::string>(kMaxURLs, std::string(kMaxURLBytes, '"'))}));
}

TEST(InstanceProtocol, MalformedRequestsAreRefusedAndUnknownKindsReportedAsSuch) {
  for (const char* payload : {"", "[]", "{}", R"({"kind":1})", R"({"kind":"open"})", R"({"kind":"open","urls":"x"})",
                              R"({"kind":"open","urls":[1]})", R"({"kind":"open","urls":[]})",
                              R"({"kind":"open","urls":["x:y"],"more":1})", R"({"kind":"open","urls":["a\u0000b"]})",
                              R"({"kind":"reopen","urls":[]})", R"({"kind":"reopen","activationToken":1})",
                              R"({"kind":"reopen","activationToken":"t","urls":[]})"}) {
    SCOPED_TRACE(payload);
    EXPECT_THROW(decodeRequest(payload), ProtocolError);
  }
  // The extra member does no harm here, because the member count is checked for known kinds alone.
  EXPECT_EQ(std::get<UnsupportedRequest>(decodeRequest(R"({"kind":"quit","now":true})")).kind, "quit");
}

TEST(InstanceProtocol, AReopenRequestRoundTripsAndCarriesNothingElse) {
  EXPECT_TRUE(std::holds_alternative<Reopen>(decodeRequest(payloadOf(encodeRequest(Reopen{})))));
  // Comparing the exact text shows that a missing token adds no member.
  EXPECT_EQ(payloadOf(encodeRequest(Reopen{})), R"({"kind":"reopen"})");
}

TEST(InstanceProtocol, ActivationTokensTravelWithOpenAndReopenAndOnlyPrintableOnes) {
  const std::string token = "kwin-4711_TIME1234:a/b=c";
  const OpenURLs open{.urls = {"x:y"}, .activationToken = token};
  EXPECT_EQ(std::get<OpenURLs>(decodeRequest(payloadOf(encodeRequest(open)))), open);
  const Reopen reopen{token};
  EXPECT_EQ(std::get<Reopen>(decodeRequest(payloadOf(encodeRequest(reopen)))), reopen);
  EXPECT_EQ(std::get<Reopen>(decodeRequest(payloadOf(encodeRequest(Reopen{})))).activationToken, std::nullopt);
  // 512 bytes are the longest token allowed; the table below tries 513.
  EXPECT_NO_THROW(encodeRequest(Reopen{std::string(kMaxActivationTokenBytes, 'a')}));

  const std::vector<std::pair<const char*, std::string>> tokens = {
      {"empty", ""},           {"too long", std::string(kMaxActivationTokenBytes + 1, 'a')},
      {"a space", "a b"},      {"a line feed", "a\nb"},
      {"non-ASCII", "\u00e9"}, {"DEL", "a\x7f"},
  };
  for (const auto& [what, bad] : tokens) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(isValidActivationToken(bad));
    EXPECT_THROW(encodeRequest(Reopen{bad}), ProtocolError);
    EXPECT_THROW(encodeRequest(OpenURLs{.urls = {"x:y"}, .activationToken = bad}), ProtocolError);
    // Builds the payload directly, as encodeRequest would throw before the decoder's own check was
    // reached.
    EXPECT_THROW(decodeRequest(nlohmann::json{{"kind", "reopen"}, {"activationToken", bad}}.dump()), ProtocolError);
  }
}

TEST(InstanceProtocol, ClipboardTextsRoundTripWithLineFeedsTabsAndAnyScript) {
  // The last text is 32768 line feeds, each written as two bytes in JSON, which makes 65536 and
  // still fits a payload.
  for (const std::string& text : {std::string("https://vantrel.example/s/abc?x=1&y=\"2\""),
                                  std::string("line one\n\tline two"), std::string("\u00e9t\u00e9 \u65e5\u672c"),
                                  std::string(kMaxClipboardTextBytes, '\n')}) {
    const SetClipboardText request{text};
    EXPECT_EQ(std::get<SetClipboardText>(decodeRequest(payloadOf(encodeRequest(request)))), request);
  }
}

TEST(InstanceProtocol, ClipboardTextsBreakingTheRulesAreNeitherSentNorTaken) {
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"empty", ""},
      {"too long", std::string(kMaxClipboardTextBytes + 1, 'a')},
      {"NUL", std::string("a\0b", 3)},
      {"carriage return", "a\rb"},
      {"escape", "a\x1b[2Jb"},
      {"DEL", "a\x7f"},
      {"C1 control", "a\u0085b"},
  };
  for (const auto& [what, text] : texts) {
    SCOPED_TRACE(what);
    EXPECT_THROW(encodeRequest(SetClipboardText{text}), ProtocolError);
    // The texts in this table are valid UTF-8, so dump() does not throw and the refusal comes from
    // decodeRequest.
    EXPECT_THROW(decodeRequest(nlohmann::json{{"kind", "setClipboardText"}, {"text", text}}.dump()), ProtocolError);
  }
  // The literal is split so that the b is not read as another digit of the hex escape. The byte
  // 0xff is no control character; writing the JSON fails on it.
  EXPECT_THROW(encodeRequest(SetClipboardText{"a\xff" "b"}), ProtocolError);
  for (const char* payload : {R"({"kind":"setClipboardText"})", R"({"kind":"setClipboardText","text":1})",
                              R"({"kind":"setClipboardText","text":"t","urls":[]})",
                              "{\"kind\":\"setClipboardText\",\"text\":\"a\xff\"}"}) {
    SCOPED_TRACE(payload);
    EXPECT_THROW(decodeRequest(payload), ProtocolError);
  }
}

TEST(InstanceProtocol, RepliesRoundTripAndOthersAreRefused) {
  for (const ReplyStatus status : {ReplyStatus::accepted, ReplyStatus::unsupported, ReplyStatus::refused}) {
    EXPECT_EQ(decodeReply(payloadOf(encodeReply(status))), status);
  }
  // The last payload is a known status name but a bare word, which is not JSON.
  for (const char* payload : {"{}", R"({"status":"ok"})", R"({"status":"accepted","x":1})", "accepted"}) {
    SCOPED_TRACE(payload);
    EXPECT_THROW(decodeReply(payload), ProtocolError);
  }
}

TEST(InstanceProtocol, ReaderRefusesAnOversizedFrameOnItsHeader) {
  FrameReader reader;
  const std::uint32_t length = kMaxPayloadBytes + 1;
  const char header[] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
  // The length is 98305, so the header is 00 01 80 01. Three bytes do not make a length yet and
  // must be taken without an error; the fourth completes it and is refused before any payload
  // arrives.
  reader.feed(std::string_view(header, 3));
  EXPECT_THROW(reader.feed(std::string_view(header + 3, 1)), ProtocolError);
}

}  // namespace
}  // namespace vantrel::instance
