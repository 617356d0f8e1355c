// The requests of the Manager socket: the Manager's calls (the application)
// and the tool's (vantrel-fp). Every request names its domain by identifier
// under "domain"; an item by its identifier under "item", or by its path
// below the domain's folder under "path" ("" is the domain's root); custom
// actions take files in the domains' folders under "files" instead.
// "list" answers in pages when the request has "page" (see listingPage).
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>

#include "host/client/domain_json.h"
#include "host/host.h"
#include "host/host_manager.h"
#include "host/replica/local_name.h"
#include "platform/base/at_scope_end.h"
#include "platform/base/error.h"
#include "platform/base/hex.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

using Json = nlohmann::json;

[[noreturn]] void badRequest(const std::string& why) {
  throw Error("Vantrel.HostProtocol", 2, "Bad request: " + why + ".");
}

std::string text(const Json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) badRequest(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

std::optional<std::string> optionalText(const Json& params, const char* key) {
  if (!params.contains(key) || params[key].is_null()) return std::nullopt;
  return text(params, key);
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

const char* contentName(ContentState state) {
  switch (state) {
    case ContentState::dataless: return "dataless";
    case ContentState::materialized: return "materialized";
    case ContentState::dirty: return "dirty";
  }
  return "dataless";
}

const char* pendingName(PendingChange pending) {
  switch (pending) {
    case PendingChange::none: return "none";
    case PendingChange::create: return "create";
    case PendingChange::modify: return "modify";
    case PendingChange::remove: return "delete";
  }
  return "none";
}

const char* syncName(SyncState state) {
  switch (state) {
    case SyncState::synced: return "synced";
    case SyncState::notSynced: return "notSynced";
    case SyncState::collision: return "collision";
  }
  return "synced";
}

Json itemJson(const ReplicaItem& item) {
  const ItemProperties& p = item.properties;
  Json json{{"identifier", p.identifier.rawValue()}, {"parent", p.parent.rawValue()}, {"filename", p.filename},
            {"localName", item.localName},          {"isFolder", p.isFolder},          {"content", contentName(item.content)},
            {"pending", pendingName(item.pending)}, {"sync", syncName(item.syncState)}};
  json["size"] = p.size ? Json(*p.size) : Json();
  json["contentType"] = p.contentType ? Json(*p.contentType) : Json();
  json["conflictingItem"] = item.conflictingItem ? Json(item.conflictingItem->rawValue()) : Json();
  return json;
}

// Whether the files `a` and `b` hold the same bytes.
bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  if (!first || !second) return false;
  return std::equal(std::istreambuf_iterator<char>(first), {}, std::istreambuf_iterator<char>(second), {});
}

// Items of one domain that an action is asked for.
struct Selection {
  std::shared_ptr<DomainHost> domain;
  std::vector<fp::ItemIdentifier> items;
};

// The code of a refused file that lies in no domain's folder (or files in
// several).
constexpr int kNotInADomain = 6;
// The code of a change the extension refused for good.
constexpr int kChangeRefused = 9;

struct Call {
  Host& host;
  const Json& params;
  const ProgressReport& progress;
  const std::function<void(const Json&)>& notice;
  std::stop_token stop;

  std::shared_ptr<DomainHost> domain() const { return host.requireDomain(text(params, "domain")); }

  // The item named by "item", or by "path" below the domain's root ("path"
  // below the trash when "inTrash" is true; "parentPath" is always below the
  // root).
  fp::ItemIdentifier item(DomainHost& domain, const char* itemKey = "item", const char* pathKey = "path") const {
    if (auto identifier = optionalText(params, itemKey)) return fp::ItemIdentifier(*identifier);
    const bool inTrash = std::string_view(pathKey) == "path" && params.contains("inTrash") && params["inTrash"] == true;
    // Folders on the way are listed when the replica has not seen them yet.
    fp::ItemIdentifier current = inTrash ? fp::ItemIdentifier::trashContainer() : fp::ItemIdentifier::rootContainer();
    const std::vector<std::string> parts = components(text(params, pathKey));
    for (const std::string& part : parts) {
      const std::vector<ReplicaItem> children = domain.list(current, stop);
      const auto it = std::ranges::find(children, part, &ReplicaItem::localName);
      if (it == children.end()) throw fp::Error(fp::Error::noSuchItem);
      current = it->properties.identifier;
    }
    return current;
  }

  // The items of an action: the files under "files" (paths in the domains'
  // folders, all of one domain), else the one item of "domain" and "item" or
  // "path".
  Selection selection() const {
    if (!params.contains("files")) {
      auto host = domain();
      return {host, {item(*host)}};
    }
    const Json& files = params["files"];
    if (!files.is_array()) badRequest("\"files\" must be an array");
    Selection selected;
    for (const Json& file : files) {
      if (!file.is_string()) badRequest("\"files\" must hold strings");
      const fp::UserVisibleItem found = host.identifierForUserVisibleFile(file.get<std::string>());
      if (!found.item) throw Error("Vantrel.Host", kNotInADomain, file.get<std::string>() + " is not in a Vantrel folder.");
      if (selected.domain && selected.domain->domain().identifier != *found.domainIdentifier) {
        throw Error("Vantrel.Host", kNotInADomain, "The files are in more than one Vantrel folder.");
      }
      if (!selected.domain) selected.domain = host.requireDomain(*found.domainIdentifier);
      selected.items.push_back(*found.item);
    }
    if (!selected.domain) badRequest("\"files\" must not be empty");
    return selected;
  }

  // The local file that "source" names. A file in a domain's folder is read
  // from its domain (fetched first when need be), never through the folder:
  // those folders are this process's own views, and a read of one that waits
  // for a fetch holds the request, and the host's stop, which waits for every
  // request, for as long as the service does not answer.
  std::filesystem::path source() const {
    const std::filesystem::path path = std::filesystem::path(text(params, "source")).lexically_normal();
    const std::filesystem::path& views = host.options().visibleRoot;
    const std::filesystem::path relative = path.lexically_relative(views);
    if (views.empty() || relative.empty() || *relative.begin() == "..") return path;
    for (const fp::Domain& registered : host.domains()) {
      const std::shared_ptr<DomainHost> domain = host.domainHost(registered.identifier);
      if (!domain) continue;
      if (const std::optional<fp::ItemIdentifier> item = domain->itemAtVisiblePath(path)) {
        return domain->fetch(*item, progress, stop);
      }
    }
    throw fp::Error(fp::Error::noSuchItem);
  }

  // The result of a change, once sent: the item as it is now. A change the
  // extension refused fails the request, as a refused write fails, so that
  // the caller never takes it for done: one kept and marked until the user
  // acts (a collision, a change it cannot synchronize), one it undid (the item
  // put back as the service has it: `done` says whether `now` is what was
  // asked), or a new item it dropped. A change kept to be sent later (the
  // service out of reach, the account signed out) is no refusal.
  Json changeResult(DomainHost& domain, const ReplicaItem& sent, const std::function<bool(const ReplicaItem&)>& done) const {
    const std::optional<ReplicaItem> now = domain.replica().itemAtRow(sent.row);
    const std::string name = "\"" + (now ? now->localName : sent.localName) + "\"";
    if (!now) throw Error("Vantrel.Host", kChangeRefused, "The service refused " + name + "; it was not kept.");
    if (now->syncState != SyncState::synced) {
      throw Error("Vantrel.Host", kChangeRefused,
                  "The service did not take the change of " + name + "; it is kept here, marked " +
                      syncName(now->syncState) + ".");
    }
    if (now->pending == PendingChange::none && !done(*now)) {
      throw Error("Vantrel.Host", kChangeRefused, "The service refused the change of " + name + "; it was undone.");
    }
    return itemResult(domain, *now);
  }
  Json changeResult(DomainHost& domain, const ReplicaItem& sent) const {
    return changeResult(domain, sent, [](const ReplicaItem&) { return true; });
  }

  Json itemResult(DomainHost& domain, const ReplicaItem& item) const {
    Json json = itemJson(item);
    if (auto path = domain.replica().visiblePath(item.properties.identifier)) {
      std::string joined;
      for (const std::string& part : *path) joined += (joined.empty() ? "" : "/") + part;
      json["path"] = joined;
    }
    return json;
  }
};

// One page of a folder's listing: {"items": [...], "next": <page> or null}.
// Items come in the byte order of their local names, and a page is the
// hexadecimal local name of the last item before it (the first page: ""), so
// that items added or removed between two pages are neither repeated nor
// skipped, and a name that is not UTF-8 still makes an exact page. A page
// holds as many items as fit well within one protocol line (at least one).
Json listingPage(const Call& c, DomainHost& domain, std::vector<ReplicaItem> children) {
  constexpr std::size_t kPageBytes = 48 * 1024;
  const std::string page = text(c.params, "page");
  const std::optional<Bytes> after = hex::decode(page);
  if (!after) badRequest("\"page\" is not a page of this listing");
  const std::string_view cursor(reinterpret_cast<const char*>(after->data()), after->size());
  std::ranges::sort(children, {}, &ReplicaItem::localName);
  auto it = page.empty() ? children.begin()
                         : std::ranges::upper_bound(children, cursor, {}, [](const ReplicaItem& item) {
                             return std::string_view(item.localName);
                           });
  Json items = Json::array();
  std::size_t bytes = 0;
  for (; it != children.end(); ++it) {
    Json item = c.itemResult(domain, *it);
    const std::size_t size = item.dump(-1, ' ', false, Json::error_handler_t::replace).size() + 1;
    if (!items.empty() && bytes + size > kPageBytes) break;
    bytes += size;
    items.push_back(std::move(item));
  }
  Json next;
  if (it != children.end()) {
    const std::string& last = std::prev(it)->localName;
    next = hex::lower({reinterpret_cast<const std::uint8_t*>(last.data()), last.size()});
  }
  return Json{{"items", std::move(items)}, {"next", std::move(next)}};
}

fp::DomainRemovalMode removalMode(const std::string& name) {
  if (name == "removeAll") return fp::DomainRemovalMode::removeAll;
  if (name == "preserveDirtyUserData") return fp::DomainRemovalMode::preserveDirtyUserData;
  badRequest("unknown removal mode");
}

using Method = std::function<Json(const Call&)>;

const std::map<std::string, Method>& methods() {
  static const auto* table = new std::map<std::string, Method>{
      {"domains",
       [](const Call& c) {
         Json list = Json::array();
         for (const fp::Domain& domain : c.host.domains()) list.push_back(domainToJson(domain));
         return list;
       }},
      {"addDomain", [](const Call& c) { c.host.addDomain(domainFromJson(c.params.value("domain", Json()))); return Json(); }},
      {"removeDomain",
       [](const Call& c) {
         const auto preserved = c.host.removeDomain(domainFromJson(c.params.value("domain", Json())),
                                                    removalMode(text(c.params, "mode")));
         return preserved ? Json(preserved->string()) : Json();
       }},
      {"identifierForUserVisibleFile",
       [](const Call& c) {
         const fp::UserVisibleItem found = c.host.identifierForUserVisibleFile(text(c.params, "path"));
         if (!found.item) return Json{{"item", nullptr}, {"domain", nullptr}};
         return Json{{"item", found.item->rawValue()}, {"domain", *found.domainIdentifier}};
       }},
      {"observeMaterializedItems",
       [](const Call& c) -> Json {
         // Notices "observing" once registered, then "changed" per change, until the client leaves.
         const std::uint64_t key = c.host.addMaterializedObserver([&c] { c.notice("changed"); });
         const AtScopeEnd registration([&] { c.host.removeMaterializedObserver(key); });
         c.notice("observing");
         std::mutex mutex;
         std::unique_lock lock(mutex);
         std::condition_variable_any().wait(lock, c.stop, [] { return false; });
         throw CancellationError();
       }},
      {"signal",
       [](const Call& c) {
         c.domain()->signal(fp::ItemIdentifier(text(c.params, "container")));
         return Json();
       }},
      {"sync",
       [](const Call& c) {
         c.domain()->sync(fp::ItemIdentifier(text(c.params, "container")), c.stop);
         return Json();
       }},
      {"temporaryDirectory", [](const Call& c) { return Json(c.domain()->replica().temporaryDirectory().string()); }},
      {"waitForChangesBelow",
       [](const Call& c) {
         auto domain = c.domain();
         domain->waitForChangesBelow(c.item(*domain), c.stop);
         return Json();
       }},
      {"evict",
       [](const Call& c) {
         auto domain = c.domain();
         domain->evict(c.item(*domain));
         return Json();
       }},
      {"userVisibleURL",
       [](const Call& c) {
         auto domain = c.domain();
         return Json(domain->userVisibleURL(c.item(*domain)).string());
       }},
      {"materializedItems",
       [](const Call& c) {
         const Json& asked = c.params.contains("size") ? c.params["size"] : Json(200);
         if (!asked.is_number_integer()) badRequest("\"size\" must be a whole number");
         const auto size = std::clamp<std::int64_t>(asked.get<std::int64_t>(), 1, 1000);
         return materializedPageToJson(
             materializedPage(*c.domain(), bytesOf(text(c.params, "page")), static_cast<std::size_t>(size)));
       }},
      {"transfers",
       [](const Call& c) {
         // The fetches in flight, for a client to show while another one's open waits.
         auto domain = c.domain();
         Json list = Json::array();
         for (const DomainHost::Transfer& transfer : domain->transfers()) {
           Json json{{"item", transfer.item.rawValue()}, {"completed", transfer.completed}, {"total", transfer.total}};
           if (const auto item = domain->replica().item(transfer.item)) json["path"] = c.itemResult(*domain, *item).value("path", Json());
           list.push_back(std::move(json));
         }
         return list;
       }},
      {"list",
       [](const Call& c) {
         auto domain = c.domain();
         std::vector<ReplicaItem> children = domain->list(c.item(*domain), c.stop);
         if (c.params.contains("page")) return listingPage(c, *domain, std::move(children));
         // Unpaged: the whole folder in one line, for the callers that know it is small.
         Json list = Json::array();
         for (const ReplicaItem& child : children) list.push_back(c.itemResult(*domain, child));
         return list;
       }},
      {"stat",
       [](const Call& c) {
         auto domain = c.domain();
         const auto item = domain->replica().item(c.item(*domain));
         if (!item) throw fp::Error(fp::Error::noSuchItem);
         return c.itemResult(*domain, *item);
       }},
      {"fetch",
       [](const Call& c) {
         auto domain = c.domain();
         return Json(domain->fetch(c.item(*domain), c.progress, c.stop).string());
       }},
      {"put",
       [](const Call& c) {
         auto domain = c.domain();
         return c.changeResult(*domain, domain->createFile(c.item(*domain, "parent", "parentPath"), text(c.params, "name"),
                                                           c.source(), c.progress, c.stop));
       }},
      {"replace",
       [](const Call& c) {
         auto domain = c.domain();
         const fp::ItemIdentifier identifier = c.item(*domain);
         const std::optional<ReplicaItem> before = domain->replica().item(identifier);
         const std::filesystem::path source = c.source();
         const ReplicaItem sent = domain->replaceContents(identifier, source, c.progress, c.stop);
         // Taken, the contents have a new version, or (a service that versions
         // by contents) are those sent; undone, the service's old ones stay.
         return c.changeResult(*domain, sent, [&](const ReplicaItem& now) {
           const auto contents = [](const std::optional<StoredVersion>& v) { return v ? v->content : Bytes(); };
           return !before || contents(now.properties.version) != contents(before->properties.version) ||
                  (now.content != ContentState::dataless && sameBytes(domain->replica().contentPath(now), source));
         });
       }},
      {"mkdir",
       [](const Call& c) {
         auto domain = c.domain();
         return c.changeResult(*domain, domain->createFolder(c.item(*domain, "parent", "parentPath"), text(c.params, "name"), c.stop));
       }},
      {"move",
       [](const Call& c) {
         auto domain = c.domain();
         std::optional<fp::ItemIdentifier> parent;
         if (c.params.contains("parent") || c.params.contains("parentPath")) parent = c.item(*domain, "parent", "parentPath");
         const std::optional<std::string> name = optionalText(c.params, "name");
         // By row: a folder just made keeps it when the service's answer replaces its identifier.
         const std::optional<ReplicaItem> folder = parent ? domain->replica().item(*parent) : std::nullopt;
         const auto done = [&](const ReplicaItem& now) {
           const std::optional<ReplicaItem> nowIn = folder ? domain->replica().item(now.properties.parent) : std::nullopt;
           // A service may keep a name in its composed form.
           const std::optional<std::string> composed = name ? composedForm(*name) : std::nullopt;
           const bool named = !name || now.properties.filename == *name ||
                              (composed && composedForm(now.properties.filename) == composed);
           return named &&
                  (!parent || now.properties.parent == *parent || (folder && nowIn && nowIn->row == folder->row));
         };
         return c.changeResult(*domain, domain->move(c.item(*domain), parent, name, c.stop), done);
       }},
      {"trash",
       [](const Call& c) {
         auto domain = c.domain();
         const ReplicaItem sent = domain->move(c.item(*domain), fp::ItemIdentifier::trashContainer(), std::nullopt, c.stop);
         return c.changeResult(*domain, sent, [](const ReplicaItem& now) {
           return now.properties.parent == fp::ItemIdentifier::trashContainer();
         });
       }},
      {"remove",
       [](const Call& c) {
         auto domain = c.domain();
         const fp::ItemIdentifier identifier = c.item(*domain);
         const std::optional<ReplicaItem> before = domain->replica().item(identifier);
         domain->remove(identifier, c.stop);
         // Gone, or its removal kept to be sent later; else the service put it back or refused it.
         const std::optional<ReplicaItem> now = before ? domain->replica().itemAtRow(before->row) : std::nullopt;
         if (now && (now->pending != PendingChange::remove || now->syncState != SyncState::synced)) {
           throw Error("Vantrel.Host", kChangeRefused,
                       "The service refused to delete \"" + now->localName + "\"; it is kept.");
         }
         return Json();
       }},
      {"actions",
       [](const Call& c) {
         const Selection selection = c.selection();
         Json list = Json::array();
         for (const DeclaredAction& action : c.host.offeredActions(*selection.domain, selection.items)) {
           list.push_back({{"identifier", action.identifier}, {"title", action.title}});
         }
         return list;
       }},
      {"action",
       [](const Call& c) {
         const Selection selection = c.selection();
         c.host.performAction(*selection.domain, text(c.params, "action"), selection.items, c.stop);
         return Json();
       }},
  };
  return *table;
}

}  // namespace

Json Host::handle(const std::string& method, const Json& params, const ProgressReport& progress,
                  const std::function<void(const Json&)>& notice, std::stop_token stop) {
  const auto it = methods().find(method);
  if (it == methods().end()) badRequest("unknown method \"" + method + "\"");
  return it->second(Call{*this, params, progress, notice, std::move(stop)});
}

}  // namespace vantrel::host
