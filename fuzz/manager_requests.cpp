// The daemon's Manager socket as its server reads it: whatever bytes a client
// sends as its request line, answered by the real ManagerServer in front of a
// real Host (a TestHost over the scripted plug-in, one domain of a folder and
// two files).
//
// What must hold for every line:
// - the server answers on the connection in lines of the protocol: progress
//   and notices, then exactly one final line, a result or an error, and closes;
// - a line that is not a request (not a JSON object, no string method, params
//   that are not an object) is answered with an error of the protocol's domain;
// - every error the server sends reads back on the client as an error of the
//   system's model (vantrel::Error);
// - the request a line carries, sent again through the client's encoder
//   (HostClient) to a server that echoes it, arrives as the same method and
//   params, and the echo comes back as the same JSON.
//
// Requests that wait for events (waitForChangesBelow, observeMaterializedItems)
// get a stop token that is already stopped: their parameters are read, nothing
// waits. After a request that may change the host or its service, the domain
// and the service start over, so every input meets the same state.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/client/host_client.h"
#include "host/client/protocol.h"
#include "host/manager_server.h"
#include "host/test_host.h"
#include "platform/base/error.h"
#include "platform/log/sink.h"

using vantrel::fuzz::require;
using Json = nlohmann::json;

namespace {

constexpr char kDomain[] = "fuzz-domain";

// The requests that may change the host, its replica or its service.
bool changesState(const std::string& method) {
  static const std::set<std::string> writers{"addDomain", "removeDomain", "signal", "sync",  "evict",  "fetch", "put",
                                             "replace",   "mkdir",        "move",   "trash", "remove", "action"};
  return writers.contains(method);
}

bool waitsForEvents(const std::string& method) {
  return method == "waitForChangesBelow" || method == "observeMaterializedItems";
}

// The (method, params) the server must find in `line`; none when it must refuse it.
std::optional<std::pair<std::string, Json>> requestIn(const std::string& line) {
  const Json json = Json::parse(line, nullptr, false);
  if (!json.is_object() || !json.contains("method") || !json["method"].is_string()) return std::nullopt;
  Json params = json.contains("params") ? json["params"] : Json::object();
  if (!params.is_object()) return std::nullopt;
  return std::pair{json["method"].get<std::string>(), std::move(params)};
}

// The host logs each refused request and each domain it starts; a fuzzing run would drown in it.
class Discard final : public vantrel::log::Sink {
 public:
  void write(const vantrel::log::Entry&) noexcept override {}
};

class Fixture {
 public:
  Fixture() {
    vantrel::log::installSink(std::make_shared<Discard>());
    startOver();
    hostServer_.emplace(test_.folder() / "host.sock",
                        [this](const std::string& method, const Json& params, const vantrel::host::ProgressSink& progress,
                               const vantrel::host::NoticeSink& notice, std::stop_token stop) {
                          if (waitsForEvents(method)) stop = stopped_.get_token();
                          return test_.host().handle(method, params, progress, notice, stop);
                        });
    echoServer_.emplace(test_.folder() / "echo.sock",
                        [](const std::string& method, const Json& params, const vantrel::host::ProgressSink&,
                           const vantrel::host::NoticeSink&, std::stop_token) {
                          return Json{{"method", method}, {"params", params}};
                        });
  }

  // The host's domains and the service as they were at the start.
  void startOver() {
    for (const vantrel::fp::Domain& domain : test_.host().domains()) {
      test_.host().removeDomain(domain, vantrel::fp::DomainRemovalMode::removeAll);
    }
    std::error_code ignored;
    std::filesystem::remove_all(test_.host().options().preservedRoot, ignored);
    auto& service = test_.service();
    service.reset();
    const std::string root = vantrel::fp::ItemIdentifier::rootContainer().rawValue();
    service.put("docs", {root, "Docs", true, "", 1});
    service.put("a", {"docs", "a.txt", false, "alpha", 1});
    service.put("b", {root, "b.txt", false, "beta", 1});
    vantrel::host::DomainHost& domain = test_.addDomain(kDomain, "Fuzz");
    domain.list(vantrel::fp::ItemIdentifier::rootContainer(), {});
    domain.list(vantrel::fp::ItemIdentifier("docs"), {});
  }

  std::filesystem::path hostSocket() const { return test_.folder() / "host.sock"; }
  std::filesystem::path echoSocket() const { return test_.folder() / "echo.sock"; }

 private:
  vantrel::host::TestHost test_;
  std::stop_source stopped_ = [] {
    std::stop_source source;
    source.request_stop();
    return source;
  }();
  std::optional<vantrel::host::ManagerServer> hostServer_;
  std::optional<vantrel::host::ManagerServer> echoServer_;
};

Fixture& fixture() {
  static Fixture shared;  // its servers stop, and its folder goes, when the process exits
  return shared;
}

int connectTo(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
          "the Manager socket accepts a connection");
  return fd;
}

// Sends `line` as the request line and reads every line of the answer until the server closes.
std::vector<std::string> exchange(const std::string& line) {
  vantrel::host::LineChannel channel(connectTo(fixture().hostSocket()));
  try {
    channel.writeLine(line);
  } catch (const vantrel::POSIXError&) {
    // A line the server refused before reading it all; its answer is still there.
  }
  std::vector<std::string> lines;
  while (std::optional<std::string> reply = channel.readLine({})) lines.push_back(std::move(*reply));
  return lines;
}

bool isCount(const Json& progress, const char* key) {
  return progress.contains(key) && progress[key].is_number_integer();
}

// Checks the answer's form and returns its final line.
Json finalLineOf(const std::vector<std::string>& lines) {
  require(!lines.empty(), "every request line is answered");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json reply = Json::parse(lines[i], nullptr, false);
    require(reply.is_object() && reply.size() == 1, "an answer line is a JSON object of one member");
    const bool last = i + 1 == lines.size();
    if (reply.contains("progress")) {
      require(!last && isCount(reply["progress"], "completed") && isCount(reply["progress"], "total"),
              "progress comes before the final line, as two integers");
    } else if (reply.contains("notice")) {
      require(!last, "notices come before the final line");
    } else {
      require(last && (reply.contains("result") || reply.contains("error")), "the last line, only it, is final");
    }
  }
  return Json::parse(lines.back());
}

void checkErrorReadsBack(const Json& error) {
  try {
    vantrel::host::throwError(error);
  } catch (const vantrel::Error&) {
    return;
  }
}

void checkEncoderRoundTrip(const std::string& method, const Json& params) {
  const vantrel::host::HostClient client(fixture().echoSocket());
  const Json echoed = client.call(method, params, {});
  require(echoed == (Json{{"method", method}, {"params", params}}), "a request arrives as the client encoded it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(vantrel::fuzz::textOf(data, size));
  const std::string firstLine = line.substr(0, line.find('\n'));
  const std::optional<std::pair<std::string, Json>> request = requestIn(firstLine);
  const Json final = finalLineOf(exchange(line));
  if (final.contains("error")) checkErrorReadsBack(final["error"]);
  if (!request) {
    require(final.contains("error") && final["error"].value("domain", "") == vantrel::host::kProtocolErrorDomain,
            "a line that is no request is refused with a protocol error");
    return 0;
  }
  checkEncoderRoundTrip(request->first, request->second);
  if (changesState(request->first)) fixture().startOver();
  return 0;
}
