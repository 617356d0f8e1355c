// vantrel-fp: the File Provider host from the command line.
//
//   vantrel-fp domains
//   vantrel-fp ls <domain> [<path>]          vantrel-fp stat <domain> <path>
//   vantrel-fp fetch <domain> <path>         vantrel-fp put <domain> <local file> <folder path>
//   vantrel-fp mkdir <domain> <folder path> <name>
//   vantrel-fp mv <domain> <path> <folder path> [<new name>]
//   vantrel-fp trash <domain> <path>         vantrel-fp rm <domain> <path>
//   vantrel-fp trashed <domain>              vantrel-fp restore <domain> <name in the trash> [<folder path>]
//   vantrel-fp evict <domain> <path>         vantrel-fp signal <domain> [<container>]
//   vantrel-fp actions [--] <file>           vantrel-fp action <action> [--] <file>...
//   vantrel-fp actions --domain <domain> <path>
//   vantrel-fp action <action> --domain <domain> <path>
//
// Paths are below the domain's folder, "/"-separated ("" is its root). A
// <file> is a file in a domain's folder as the file manager shows it (the
// form file-manager menus use). An <action> is an identifier the extension
// declares, or its last part ("copy-share-link", "view-on-web"); `actions`
// lists those offered for an item. Talks to vantrel-fileproviderd over its
// socket; shows progress on a terminal; on failure prints the error's
// description and exits 1 (2 for bad usage). On a terminal, names are shown
// quoted as `ls` shows them (see safe_text.h), so that no name from the
// service can send the terminal a control sequence; a pipe gets them as they are.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "host/client/host_client.h"
#include "host/client/safe_text.h"
#include "platform/base/error.h"
#include "platform/fileprovider/item_identifier.h"

namespace {

using Json = nlohmann::json;
using vantrel::host::HostClient;

// A text of the host's for standard output.
std::string shown(const Json& text) {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return vantrel::host::forOutput(text.is_string() ? text.get<std::string>() : std::string(), terminal);
}

void showProgress(std::int64_t completed, std::int64_t total) {
  if (!::isatty(STDERR_FILENO) || total <= 0) return;
  std::cerr << "\r" << (completed * 100 / total) << "% (" << completed << " of " << total << ")" << std::flush;
  if (completed >= total) std::cerr << "\n";
}

void printItem(const Json& item) {
  std::cout << (item.value("isFolder", false) ? "d " : "- ") << shown(item.value("content", Json())) << " "
            << shown(item.value("sync", Json())) << " " << shown(item.value("localName", Json())) << "  ["
            << shown(item.value("identifier", Json())) << "]\n";
}

// Prints the items of the folder that `params` names, page by page: a
// folder of any size fits no single line of the protocol.
void printListing(const HostClient& client, Json params) {
  params["page"] = "";
  for (;;) {
    const Json page = client.call("list", params, {});
    for (const Json& item : page.at("items")) printItem(item);
    if (!page.contains("next") || !page["next"].is_string()) return;
    params["page"] = page["next"];
  }
}

[[noreturn]] void usage() {
  std::cerr << "usage: vantrel-fp domains | ls|stat|fetch|trash|rm|evict <domain> <path> | put <domain> <file> <folder>\n"
               "       | mkdir <domain> <folder> <name> | mv <domain> <path> <folder> [name] | trashed <domain>\n"
               "       | restore <domain> <name> [folder] | signal <domain> [container]\n"
               "       | actions [--] <file> | action <action> [--] <file>...\n"
               "       | actions --domain <domain> <path> | action <action> --domain <domain> <path>\n";
  std::exit(2);
}

// The selection of `actions` and `action` from `args` (after the command's
// own arguments): "--domain <domain> <path>", or files in a domain's folder,
// relative ones taken from the working folder; after "--" every argument is
// a file, whatever its name.
Json selection(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "--domain") {
    if (args.size() != 3) usage();
    return {{"domain", args[1]}, {"path", args[2]}};
  }
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  if (args.empty()) usage();
  Json files = Json::array();
  for (const std::string& file : args) files.push_back(std::filesystem::absolute(file).lexically_normal().string());
  return {{"files", files}};
}

using Args = std::vector<std::string>;

// The request's parameters for a command whose second word names a domain.
Json inDomain(const Args& args) { return {{"domain", args[1]}}; }

void listDomains(const HostClient& client, const Args&) {
  for (const Json& domain : client.call("domains", Json::object(), {})) {
    std::cout << shown(domain["identifier"]) << "  " << shown(domain["displayName"]) << "\n";
  }
}

void listActions(const HostClient& client, const Args& args) {
  for (const Json& action : client.call("actions", selection({args.begin() + 1, args.end()}), {})) {
    std::cout << shown(action["identifier"]) << "  " << shown(action["title"]) << "\n";
  }
}

void performAction(const HostClient& client, const Args& args) {
  Json params = selection({args.begin() + 2, args.end()});
  params["action"] = args[1];
  client.call("action", params, {});
}

void list(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["path"] = args.size() > 2 ? args[2] : "";
  printListing(client, params);
}

void listTrash(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["path"] = "";
  params["inTrash"] = true;
  printListing(client, params);
}

void describe(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["path"] = args[2];
  // Broken UTF-8 shows as U+FFFD; JSON escapes C0, and on a terminal DEL and C1 are escaped too.
  const std::string json = client.call("stat", params, {}).dump(2, ' ', false, Json::error_handler_t::replace);
  std::cout << (::isatty(STDOUT_FILENO) == 1 ? vantrel::host::escapingJsonControls(json) : json) << "\n";
}

void fetch(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["path"] = args[2];
  std::cout << shown(client.call("fetch", params, showProgress, {})) << "\n";
}

void put(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["source"] = std::filesystem::absolute(args[2]).string();
  params["parentPath"] = args[3];
  params["name"] = std::filesystem::path(args[2]).filename().string();
  printItem(client.call("put", params, showProgress, {}));
}

void makeFolder(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["parentPath"] = args[2];
  params["name"] = args[3];
  printItem(client.call("mkdir", params, {}));
}

void move(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["path"] = args[2];
  params["parentPath"] = args[3];
  if (args.size() > 4) params["name"] = args[4];
  printItem(client.call("move", params, {}));
}

void restore(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["path"] = args[2];
  params["inTrash"] = true;
  params["parentPath"] = args.size() > 3 ? args[3] : "";
  printItem(client.call("move", params, {}));
}

// trash, rm and evict: one item by its path; the method is the command's own.
void actOnItem(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["path"] = args[2];
  const Json result = client.call(args[0] == "rm" ? "remove" : args[0], params, {});
  if (result.is_object()) printItem(result);
}

void signal(const HostClient& client, const Args& args) {
  Json params = inDomain(args);
  params["container"] = args.size() > 2 ? args[2] : vantrel::fp::ItemIdentifier::workingSet().rawValue();
  client.call("signal", params, {});
}

// A command and how many words it takes, itself included: a word more or
// less is bad usage, never ignored (`rm <domain> a b` would remove a alone
// and report success).
struct Command {
  std::size_t least;
  std::size_t most;
  void (*run)(const HostClient&, const Args&);
};

constexpr std::size_t kAny = SIZE_MAX;

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table{
      {"domains", {1, 1, &listDomains}},  {"actions", {1, kAny, &listActions}}, {"action", {3, kAny, &performAction}},
      {"ls", {2, 3, &list}},              {"stat", {3, 3, &describe}},          {"fetch", {3, 3, &fetch}},
      {"put", {4, 4, &put}},              {"mkdir", {4, 4, &makeFolder}},       {"mv", {4, 5, &move}},
      {"trash", {3, 3, &actOnItem}},      {"rm", {3, 3, &actOnItem}},           {"evict", {3, 3, &actOnItem}},
      {"signal", {2, 3, &signal}},        {"trashed", {2, 2, &listTrash}},      {"restore", {3, 4, &restore}},
  };
  return table;
}

// Names and paths travel as JSON text, which is UTF-8: one that is not is
// refused here, by name, rather than as a request that cannot be written.
bool allUtf8(const Args& args) {
  for (const std::string& arg : args) {
    try {
      [[maybe_unused]] const std::string text = Json(arg).dump();
    } catch (const Json::type_error&) {
      std::cerr << "vantrel-fp: " << vantrel::host::quotedForTerminal(arg)
                << " is not UTF-8 text; the host takes names and paths in UTF-8 only\n";
      return false;
    }
  }
  return true;
}

int run(const Args& args) {
  if (args.empty()) usage();
  if (!allUtf8(args)) return 1;
  const auto command = commands().find(args[0]);
  if (command == commands().end()) usage();
  if (args.size() < command->second.least || args.size() > command->second.most) usage();
  const HostClient client;
  command->second.run(client, args);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    // An error's text may quote a name from the service.
    std::cerr << "vantrel-fp: " << vantrel::host::replacingControlCharacters(error.what(), '?') << "\n";
    return 1;
  }
}
