// Where the application's single-instance socket lives, and the client that
// forwards a request to the running application (see instance_protocol.h).
//
// Only the user who runs the application may reach it: the socket lies in a
// 0700 folder of the user's runtime directory, and both ends refuse a peer of
// another uid. Nothing here keeps state; the functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instance/instance_protocol.h"

namespace vantrel::instance {

// "$XDG_RUNTIME_DIR/vantrel", created (mode 0700) when missing. Throws
// POSIXError: ENOENT when XDG_RUNTIME_DIR is unset or not absolute; EPERM
// when the folder is a symbolic link, not a directory, not the user's own or
// open to others; the error of mkdir or lstat otherwise.
std::filesystem::path socketDirectory();

// socketDirectory() / (name + ".sock"). `name` (one per build, so that two
// builds never answer for each other) is 1 to 64 characters of [A-Za-z0-9._-]
// and not "." or "..", else std::invalid_argument. Throws socketDirectory's
// errors, and POSIXError ENAMETOOLONG when the path does not fit a Unix
// socket address.
std::filesystem::path socketPath(std::string_view name);

// The uid of the process at the other end of the connected Unix socket `fd`.
// Throws POSIXError.
uid_t peerUid(int fd);

// Whether a process accepts connections at `socket` (a socket file that
// refuses them is left from an earlier run). Sends nothing. Throws
// POSIXError for failures other than a missing or refusing socket.
bool instanceIsListening(const std::filesystem::path& socket);

enum class Delivery {
  delivered,   // the application accepted the request
  noListener,  // no application listens at the path (no socket, or a stale one)
};

// Connects to `socket`, sends `request`, and waits for the reply, each step
// within `timeout`. Throws ProtocolError when the request breaks the limits
// (nothing is sent), when the application answers "refused" or
// "unsupported", or when its reply is malformed; POSIXError EPERM when the
// listener runs as another user (nothing is sent); POSIXError ETIMEDOUT when
// a step takes longer than `timeout`; other POSIXErrors of the socket calls.
Delivery sendToRunningInstance(const std::filesystem::path& socket, const OpenURLs& request,
                               std::chrono::milliseconds timeout);
Delivery sendToRunningInstance(const std::filesystem::path& socket, const SetClipboardText& request,
                               std::chrono::milliseconds timeout);
Delivery sendToRunningInstance(const std::filesystem::path& socket, const Reopen& request,
                               std::chrono::milliseconds timeout);

// Hands what a second start of the application was given to the running
// instance: `urls` in batches of at most kMaxURLs, or without URLs a reopen
// request; each carries `activationToken` when there is one. An instance of
// a version that knows no token refuses it, and gets the request again
// without. An instance that answers a reopen request "unsupported" or
// "refused" still runs, so that counts as delivered. noListener when nobody
// listens at the first request. Throws as sendToRunningInstance, and
// POSIXError ECONNREFUSED when the instance went away between batches.
Delivery handOverStart(const std::filesystem::path& socket, const std::vector<std::string>& urls,
                       const std::optional<std::string>& activationToken, std::chrono::milliseconds timeout);

}  // namespace vantrel::instance
