// The single-instance protocol: how another process of the same user hands
// work to the running application over its local socket.
//
// Transport: a SOCK_STREAM Unix socket at socketPath(name), in the folder
// "$XDG_RUNTIME_DIR/vantrel" (mode 0700, owned by the user). Both ends check
// the other's uid (SO_PEERCRED) and talk only to their own user.
//
// Exchange: the client connects, sends one request frame, reads one reply
// frame, and closes. A frame is a 4-byte big-endian length followed by that
// many bytes of UTF-8 JSON; a payload longer than kMaxPayloadBytes is never
// sent and never read (the reader refuses it on seeing the length).
//
// Requests, told apart by their "kind" member:
//   {"kind":"open","urls":["<url>", ...]}
//       Open these URLs as if the desktop had launched the application with
//       them: sign-in callbacks and "Show in Finder" links. 1 to kMaxURLs
//       URLs of 1 to kMaxURLBytes bytes each, without control characters.
//       May carry "activationToken" (see below).
//   {"kind":"setClipboardText","text":"<text>"}
//       Put this text on the desktop's clipboard for a process that has no
//       window to own it (share links copied for the File Provider
//       extension). 1 to kMaxClipboardTextBytes bytes of UTF-8 without
//       control characters other than line feed and tab.
//   {"kind":"reopen"}
//       The program was started again without URLs: bring the application's
//       settings window to the front. May carry "activationToken".
// "activationToken": the desktop's token of the start that sends the request
// (Wayland's XDG_ACTIVATION_TOKEN), 1 to kMaxActivationTokenBytes printable
// ASCII characters without spaces, so that the window the running
// application brings up for it may take the focus. Left out when the start
// had none.
// A receiver that does not know a kind answers "unsupported" and acts on
// nothing.
// Reply: {"status":"accepted"} (done, or for "open" taken in hand),
// {"status":"unsupported"} or {"status":"refused"} (a request that breaks the
// rules above, or a clipboard the application could not set). Receivers act
// on a request only after it was read whole and found valid.
//
// URLs may carry one-time secrets (a sign-in callback holds an authorization
// code) and clipboard texts are the user's data: neither end logs them, and
// errors never quote them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace vantrel::instance {

inline constexpr std::size_t kMaxPayloadBytes = 96 * 1024;
inline constexpr std::size_t kMaxURLBytes = 8 * 1024;
inline constexpr std::size_t kMaxURLs = 4;
// Small enough that its JSON form (a tab or line feed is escaped in two
// bytes) always fits a payload.
inline constexpr std::size_t kMaxClipboardTextBytes = 32 * 1024;
inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::size_t kMaxActivationTokenBytes = 512;

// The error domain of the protocol's refusals.
inline constexpr std::string_view kProtocolErrorDomain = "Vantrel.InstanceProtocol";

// A frame or request that breaks the protocol. The description names the rule
// broken, never the request's contents.
class ProtocolError : public Error {
 public:
  explicit ProtocolError(std::string description);
};

// Whether `token` may travel as an activation token.
bool isValidActivationToken(std::string_view token);

// Ask the application to open `urls`, in order.
struct OpenURLs {
  std::vector<std::string> urls;
  std::optional<std::string> activationToken{};
  friend bool operator==(const OpenURLs&, const OpenURLs&) = default;
};

// Ask the application to put `text` on the clipboard.
struct SetClipboardText {
  std::string text;
  friend bool operator==(const SetClipboardText&, const SetClipboardText&) = default;
};

// Bring the application's settings window to the front (a start without
// URLs).
struct Reopen {
  std::optional<std::string> activationToken{};
  friend bool operator==(const Reopen&, const Reopen&) = default;
};

// A request of a kind this version does not handle; `kind` as sent.
struct UnsupportedRequest {
  std::string kind;
  friend bool operator==(const UnsupportedRequest&, const UnsupportedRequest&) = default;
};

using Request = std::variant<OpenURLs, SetClipboardText, Reopen, UnsupportedRequest>;

enum class ReplyStatus { accepted, unsupported, refused };

// The frame of a request. Throws ProtocolError when `request` breaks the
// rules of its kind (so nothing invalid is ever sent).
std::string encodeRequest(const OpenURLs& request);
std::string encodeRequest(const SetClipboardText& request);
std::string encodeRequest(const Reopen& request);
// Reads a request payload (without its header). Throws ProtocolError for
// anything but a JSON object whose "kind" is a string, and for an "open",
// "setClipboardText" or "reopen" request that breaks its rules or has members
// besides those of its kind; another kind is an UnsupportedRequest.
Request decodeRequest(std::string_view payload);

std::string encodeReply(ReplyStatus status);
// Throws ProtocolError for a payload that is not one of the three replies.
ReplyStatus decodeReply(std::string_view payload);

// Cuts frames out of a byte stream that arrives in pieces.
//
// Not thread-safe; one per connection.
class FrameReader {
 public:
  // Appends `bytes` to what was received. Throws ProtocolError as soon as a
  // header announces a payload above kMaxPayloadBytes; the reader is then
  // unusable and the connection must be dropped.
  void feed(std::string_view bytes);
  // The payload of the next complete frame, removed from the buffer; none
  // while it is incomplete.
  std::optional<std::string> next();
  // Bytes received and not yet handed out.
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  // The payload length in the buffered header; none before 4 bytes arrived.
  std::optional<std::size_t> announcedLength() const;
  // Throws ProtocolError when the buffered header announces too much.
  void checkHeader() const;

  std::string buffer_;  // received bytes not yet returned by next()
};

}  // namespace vantrel::instance
