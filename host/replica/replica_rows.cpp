#include "host/replica/replica_rows.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <span>

#include "host/replica/local_name.h"
#include "platform/log/logger.h"

namespace vantrel::host::rows {
namespace {

using database::Statement;
using database::Transaction;
using database::WriteTransaction;

// Deeper than any real tree; a longer walk can only be a cycle.
constexpr int kMaxDepth = 4096;

const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "replica");
  return *instance;
}

// User info is a JSON object of booleans. Every item of a listing carries
// some (the extension's rights flags), so the usual case, keys of printable
// ASCII without quotes or backslashes, is written and read here, byte for byte
// as the JSON library writes it ({"a":true,"b":false}, keys in order): a
// listing of many items would otherwise spend much of its time in that
// library. Anything else goes through it.
bool isPlainKey(std::string_view key) {
  return std::ranges::all_of(key, [](char byte) { return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\'; });
}

std::string encodeUserInfo(const std::map<std::string, bool>& userInfo) {
  if (!std::ranges::all_of(userInfo, [](const auto& entry) { return isPlainKey(entry.first); })) {
    return nlohmann::json(userInfo).dump();
  }
  std::size_t size = 2;
  for (const auto& entry : userInfo) size += entry.first.size() + 9;  // ,"key":false
  std::string text;
  text.reserve(size);
  text += '{';
  for (const auto& [key, value] : userInfo) {
    if (text.size() > 1) text += ',';
    text += '"';
    text += key;
    text += value ? "\":true" : "\":false";
  }
  text += '}';
  return text;
}

// The user info of `text` in the form encodeUserInfo writes by hand; none
// when it is in another form.
std::optional<std::map<std::string, bool>> decodePlainUserInfo(std::string_view text) {
  std::map<std::string, bool> userInfo;
  if (!text.starts_with('{') || !text.ends_with('}')) return std::nullopt;
  text = text.substr(1, text.size() - 2);
  while (!text.empty()) {
    if (!text.starts_with('"')) return std::nullopt;
    const std::size_t end = text.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view key = text.substr(1, end - 1);
    if (!isPlainKey(key)) return std::nullopt;
    text.remove_prefix(end + 1);
    bool value = false;
    if (text.starts_with(":true")) {
      value = true;
      text.remove_prefix(5);
    } else if (text.starts_with(":false")) {
      text.remove_prefix(6);
    } else {
      return std::nullopt;
    }
    userInfo[std::string(key)] = value;
    if (text.starts_with(',') && text.size() > 1) {
      text.remove_prefix(1);
    } else if (!text.empty()) {
      return std::nullopt;
    }
  }
  return userInfo;
}

std::map<std::string, bool> decodeUserInfo(std::string_view text) {
  if (auto plain = decodePlainUserInfo(text)) return std::move(*plain);
  std::map<std::string, bool> userInfo;
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return userInfo;
  for (const auto& [key, value] : json.items()) {
    if (value.is_boolean()) userInfo[key] = value.get<bool>();
  }
  return userInfo;
}

std::optional<StoredVersion> readVersion(const Statement& statement, int content, int metadata) {
  auto metadataBytes = statement.column<std::optional<Bytes>>(metadata);
  if (!metadataBytes) return std::nullopt;
  return StoredVersion{statement.column<std::optional<Bytes>>(content).value_or(Bytes{}),
                       std::move(*metadataBytes)};
}

// The bytes of a version part, lent for binding; NULL for no version.
std::optional<std::span<const std::uint8_t>> contentBytes(const std::optional<StoredVersion>& version) {
  if (!version) return std::nullopt;
  return std::span<const std::uint8_t>(version->content);
}

std::optional<std::span<const std::uint8_t>> metadataBytes(const std::optional<StoredVersion>& version) {
  if (!version) return std::nullopt;
  return std::span<const std::uint8_t>(version->metadata);
}

std::optional<std::string_view> rawValueOf(const std::optional<fp::ItemIdentifier>& identifier) {
  if (!identifier) return std::nullopt;
  return std::string_view(identifier->rawValue());
}

bool nameIsTaken(Transaction& transaction, const fp::ItemIdentifier& parent,
                 const std::string& name, std::int64_t row) {
  return transaction
      .queryValue<std::int64_t>("SELECT 1 FROM items WHERE parent = ? AND local_name = ? AND row <> ?",
                                parent.rawValue(), name, row)
      .has_value();
}

// Whether `name` is kept from the items of `parent`: the mount shows its
// trash folder at the root under ".Trash-<uid>", which would hide an item of
// that name.
bool isReserved(const fp::ItemIdentifier& parent, const std::string& name) {
  static const std::string trash = ".Trash-" + std::to_string(::getuid());
  return parent == fp::ItemIdentifier::rootContainer() && name == trash;
}

// The first text after every text that starts with `prefix` (none when no
// text is: a prefix of 0xFF bytes only).
std::optional<std::string> afterPrefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// The plain checked name when no sibling holds it, else a free numbered one:
// the count of the names in the range of its alternatives, plus two, when
// that is free (it is when the numbers taken run from 2 without a gap, as
// they do in a folder listed once), else the first free number. The range is
// read from the (parent, local_name) index: a folder of many same-named
// items costs a few queries per item, not one per number tried.
std::string freeLocalName(Transaction& transaction, const ReplicaItem& item) {
  const fp::ItemIdentifier& parent = item.properties.parent;
  const std::string plain = checkedComponent(item.properties.filename);
  if (!isReserved(parent, plain) && !nameIsTaken(transaction, parent, plain, item.row)) return plain;
  const std::string prefix = numberedPrefix(plain);
  const std::string end = afterPrefix(prefix).value_or(std::string());
  // An empty end (a prefix of 0xFF bytes, which UTF-8 never has) bounds nothing.
#define VANTREL_ALTERNATIVES_RANGE " parent = ? AND local_name >= ? AND (local_name < ? OR ? = '') AND row <> ?"
  const std::int64_t count = *transaction.queryValue<std::int64_t>(
      "SELECT count(*) FROM items WHERE" VANTREL_ALTERNATIVES_RANGE, parent.rawValue(), prefix, end, end, item.row);
  std::string next = numberedComponent(plain, static_cast<std::size_t>(count) + 2);
  if (!nameIsTaken(transaction, parent, next, item.row)) return next;
  Statement statement = transaction.query("SELECT local_name FROM items WHERE" VANTREL_ALTERNATIVES_RANGE,
                                          parent.rawValue(), prefix, end, end, item.row);
#undef VANTREL_ALTERNATIVES_RANGE
  std::vector<std::size_t> numbers;
  while (statement.step()) {
    if (auto number = alternativeNumber(plain, statement.column<std::string>(0))) numbers.push_back(*number);
  }
  // With n numbers taken, one of 2 ... n + 2 is free.
  std::vector<bool> taken(numbers.size() + 3, false);
  for (const std::size_t number : numbers) {
    if (number < taken.size()) taken[number] = true;
  }
  std::size_t number = 2;
  while (taken[number]) ++number;
  return numberedComponent(plain, number);
}

// The NFC form of a local name when it differs from the name; none when the
// name is composed already (or not UTF-8): the column is then left empty.
std::optional<std::string> composedColumn(const std::string& localName) {
  if (std::ranges::all_of(localName, [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
    return std::nullopt;  // ASCII has one normal form
  }
  std::optional<std::string> composed = composedForm(localName);
  if (composed && *composed == localName) return std::nullopt;
  return composed;
}

// Whether an item with `identifier` under `parent` reaches a tree root through
// attached items without meeting itself.
bool reachesRoot(Transaction& transaction, const fp::ItemIdentifier& identifier,
                 const fp::ItemIdentifier& parent) {
  fp::ItemIdentifier current = parent;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (isTreeRoot(current)) return true;
    if (current == identifier) return false;
    Statement statement = transaction.query("SELECT parent, attached FROM items WHERE identifier = ?",
                                            current.rawValue());
    if (!statement.step() || statement.column<std::int64_t>(1) == 0) return false;
    current = fp::ItemIdentifier(statement.column<std::string>(0));
  }
  return false;
}

void logDetached(const ReplicaItem& item) {
  const char* reason = item.properties.parent == item.properties.identifier
                           ? "is its own parent"
                           : "has no known parent in the tree";
  logger().notice("Item %{public}s %{public}s; kept out of the tree",
                  {item.properties.identifier.rawValue(), reason});
}

// Sets `attached` on the children of `parent`, and on theirs, breadth first.
void propagateAttachment(WriteTransaction& transaction, const fp::ItemIdentifier& parent,
                         bool attached) {
  std::deque<fp::ItemIdentifier> queue{parent};
  std::set<fp::ItemIdentifier> visited{parent};
  while (!queue.empty()) {
    const fp::ItemIdentifier current = queue.front();
    queue.pop_front();
    for (const ReplicaItem& child : childrenOf(transaction, current)) {
      if (!visited.insert(child.properties.identifier).second || child.attached == attached) continue;
      transaction.execute("UPDATE items SET attached = ? WHERE row = ?", attached, child.row);
      queue.push_back(child.properties.identifier);
    }
  }
}

void write(WriteTransaction& transaction, const ReplicaItem& item) {
  const ItemProperties& p = item.properties;
  transaction.execute(
      "UPDATE items SET identifier = ?, parent = ?, filename = ?, local_name = ?, content_type = ?,"
      " is_folder = ?, size = ?, content_version = ?, metadata_version = ?, capabilities = ?,"
      " user_info = ?, attached = ?, content = ?, pending = ?, pending_fields = ?, base_content = ?,"
      " base_metadata = ?, change_serial = ?, attempts = ?, fetch_wanted = ?, sync_state = ?,"
      " conflicting = ?, composed_name = ? WHERE row = ?",
      p.identifier.rawValue(), p.parent.rawValue(), p.filename, item.localName, p.contentType,
      p.isFolder, p.size, contentBytes(p.version), metadataBytes(p.version),
      p.capabilities ? std::optional<std::int64_t>(static_cast<std::int64_t>(*p.capabilities))
                     : std::nullopt,
      encodeUserInfo(p.userInfo), item.attached, static_cast<std::int64_t>(item.content),
      static_cast<std::int64_t>(item.pending), static_cast<std::int64_t>(item.pendingFields),
      contentBytes(item.baseVersion), metadataBytes(item.baseVersion), item.changeSerial, item.attempts,
      item.fetchWanted, static_cast<std::int64_t>(item.syncState),
      rawValueOf(item.conflictingItem), composedColumn(item.localName), item.row);
}

}  // namespace

void createSchema(WriteTransaction& transaction) {
  transaction.executeScript(
      "CREATE TABLE items (row INTEGER PRIMARY KEY, identifier TEXT NOT NULL UNIQUE,"
      " parent TEXT NOT NULL, filename TEXT NOT NULL, local_name TEXT NOT NULL, content_type TEXT,"
      " is_folder INTEGER NOT NULL, size INTEGER, content_version BLOB, metadata_version BLOB,"
      " capabilities INTEGER, user_info TEXT NOT NULL, attached INTEGER NOT NULL,"
      " content INTEGER NOT NULL DEFAULT 0, pending INTEGER NOT NULL DEFAULT 0,"
      " pending_fields INTEGER NOT NULL DEFAULT 0, base_content BLOB, base_metadata BLOB,"
      " change_serial INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0,"
      " fetch_wanted INTEGER NOT NULL DEFAULT 0, sync_state INTEGER NOT NULL DEFAULT 0,"
      " conflicting TEXT, source TEXT, last_report INTEGER NOT NULL DEFAULT 0,"
      " change_order INTEGER, UNIQUE (parent, local_name));"
      "CREATE INDEX items_source ON items(source, last_report);"
      "CREATE INDEX items_pending ON items(change_order) WHERE pending <> 0;"
      "CREATE TABLE containers (identifier TEXT PRIMARY KEY, anchor BLOB,"
      " listed INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);");
}

void addLookupAndMarks(WriteTransaction& transaction) {
  transaction.executeScript(
      "ALTER TABLE items ADD COLUMN composed_name TEXT;"
      "ALTER TABLE items ADD COLUMN local_mark INTEGER NOT NULL DEFAULT 0;"
      "CREATE INDEX items_composed ON items(parent, composed_name) WHERE composed_name IS NOT NULL;"
      "CREATE TABLE forgotten (identifier TEXT PRIMARY KEY, mark INTEGER NOT NULL);");
  std::vector<std::pair<std::int64_t, std::string>> decomposed;
  Statement names = transaction.query("SELECT row, local_name FROM items");
  while (names.step()) {
    if (auto composed = composedColumn(names.column<std::string>(1))) {
      decomposed.emplace_back(names.column<std::int64_t>(0), std::move(*composed));
    }
  }
  for (const auto& [row, composed] : decomposed) {
    transaction.execute("UPDATE items SET composed_name = ? WHERE row = ?", composed, row);
  }
  // An item that held the trash folder's name takes another.
  const fp::ItemIdentifier& root = fp::ItemIdentifier::rootContainer();
  Statement hidden = transaction.query("SELECT row, filename, local_name FROM items WHERE parent = ?", root.rawValue());
  std::vector<ReplicaItem> renamed;
  while (hidden.step()) {
    if (!isReserved(root, hidden.column<std::string>(2))) continue;
    ReplicaItem& item = renamed.emplace_back();
    item.row = hidden.column<std::int64_t>(0);
    item.properties.parent = root;
    item.properties.filename = hidden.column<std::string>(1);
  }
  for (const ReplicaItem& item : renamed) {
    const std::string name = freeLocalName(transaction, item);
    transaction.execute("UPDATE items SET local_name = ?, composed_name = ? WHERE row = ?", name,
                        composedColumn(name), item.row);
  }
}

void addDetachedIndex(WriteTransaction& transaction) {
  transaction.executeScript("CREATE INDEX items_detached ON items(parent) WHERE attached = 0");
}

ReplicaItem readItem(const Statement& statement) {
  ReplicaItem item;
  readItem(statement, item);
  return item;
}

void readItem(const Statement& statement, ReplicaItem& item) {
  item.row = statement.column<std::int64_t>(0);
  ItemProperties& p = item.properties;
  p.identifier = fp::ItemIdentifier(statement.column<std::string>(1));
  p.parent = fp::ItemIdentifier(statement.column<std::string>(2));
  p.filename = statement.column<std::string>(3);
  item.localName = statement.column<std::string>(4);
  p.contentType = statement.column<std::optional<std::string>>(5);
  p.isFolder = statement.column<std::int64_t>(6) != 0;
  p.size = statement.column<std::optional<std::int64_t>>(7);
  p.version = readVersion(statement, 8, 9);
  if (auto capabilities = statement.column<std::optional<std::int64_t>>(10)) {
    p.capabilities = static_cast<std::uint64_t>(*capabilities);
  }
  p.userInfo = decodeUserInfo(statement.column<std::string_view>(11));
  item.attached = statement.column<std::int64_t>(12) != 0;
  item.content = static_cast<ContentState>(statement.column<std::int64_t>(13));
  item.pending = static_cast<PendingChange>(statement.column<std::int64_t>(14));
  item.pendingFields = static_cast<std::uint64_t>(statement.column<std::int64_t>(15));
  item.baseVersion = readVersion(statement, 16, 17);
  item.changeSerial = statement.column<std::int64_t>(18);
  item.attempts = statement.column<std::int64_t>(19);
  item.fetchWanted = statement.column<std::int64_t>(20) != 0;
  item.syncState = static_cast<SyncState>(statement.column<std::int64_t>(21));
  if (auto conflicting = statement.column<std::optional<std::string>>(22)) {
    item.conflictingItem = fp::ItemIdentifier(std::move(*conflicting));
  }
}

std::vector<ReplicaItem> readItems(Statement statement) {
  std::vector<ReplicaItem> items;
  while (statement.step()) items.push_back(readItem(statement));
  return items;
}

std::vector<ReplicaItem> visibleChildrenOf(Transaction& transaction, const fp::ItemIdentifier& parent) {
  // The children's numbers in the order of their local names, from the
  // (parent, local_name) index alone: that is the order to return them in.
  std::vector<std::int64_t> byName;
  {
    Statement numbers =
        transaction.query("SELECT row FROM items WHERE parent = ? ORDER BY local_name", parent.rawValue());
    while (numbers.step()) byName.push_back(numbers.column<std::int64_t>(0));
  }
  // The rows themselves are read in the order of their numbers, which is
  // the order of the table's pages, a run of consecutive numbers at a time:
  // in name order, a folder listed in another order would read a table page
  // for nearly every row, and a scan of the run has no row to look up. Each
  // goes straight to its place in name order.
  std::vector<std::pair<std::int64_t, std::uint32_t>> byRow(byName.size());
  for (std::size_t place = 0; place < byName.size(); ++place) {
    byRow[place] = {byName[place], static_cast<std::uint32_t>(place)};
  }
  byName = {};
  std::ranges::sort(byRow);
  // Sized once: growing by doubling would hold up to three times the items
  // of a large folder while the last copy is made.
  std::vector<ReplicaItem> items(byRow.size());
  std::vector<bool> shown(byRow.size(), false);
  Statement run = transaction.prepare("SELECT " VANTREL_REPLICA_ITEM_COLUMNS
                                      " FROM items WHERE row BETWEEN ? AND ? AND attached = 1 AND pending <> 3"
                                      " ORDER BY row");
  for (std::size_t first = 0; first < byRow.size();) {
    std::size_t last = first;
    while (last + 1 < byRow.size() && byRow[last + 1].first == byRow[last].first + 1) ++last;
    run.bind(byRow[first].first, byRow[last].first);
    // Every number of the run is a child's, so the run's rows are children,
    // in ascending order: the hidden ones are skipped.
    std::size_t at = first;
    while (run.step()) {
      const std::int64_t row = run.column<std::int64_t>(0);
      while (byRow[at].first != row) ++at;
      readItem(run, items[byRow[at].second]);
      shown[byRow[at].second] = true;
    }
    first = last + 1;
  }
  if (std::ranges::find(shown, false) != shown.end()) {
    std::size_t kept = 0;
    for (std::size_t place = 0; place < items.size(); ++place) {
      if (!shown[place]) continue;
      if (kept != place) items[kept] = std::move(items[place]);
      ++kept;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  }
  return items;
}

std::optional<ReplicaItem> find(Transaction& transaction, const fp::ItemIdentifier& identifier) {
  Statement statement = transaction.query(
      "SELECT " VANTREL_REPLICA_ITEM_COLUMNS " FROM items WHERE identifier = ?", identifier.rawValue());
  if (!statement.step()) return std::nullopt;
  return readItem(statement);
}

std::vector<ReplicaItem> childrenOf(Transaction& transaction, const fp::ItemIdentifier& parent) {
  return readItems(transaction.query(
      "SELECT " VANTREL_REPLICA_ITEM_COLUMNS " FROM items WHERE parent = ? ORDER BY local_name",
      parent.rawValue()));
}

namespace {

// A number no row ever had. A row's number outlives the row: its content
// file is removed after the transaction that erased it, and drafts, local
// attributes and the sender's bookkeeping name items by row. SQLite alone
// hands the largest number out again once that row is gone, so the counter
// keeps the highest number given (at least the largest row there is, for a
// replica made before the counter).
std::int64_t newRow(WriteTransaction& transaction) {
  transaction.execute(
      "INSERT INTO counters (name, value) VALUES ('row', coalesce((SELECT max(row) FROM items), 0) + 1)"
      " ON CONFLICT (name) DO UPDATE SET value = max(value, coalesce((SELECT max(row) FROM items), 0)) + 1");
  return *transaction.queryValue<std::int64_t>("SELECT value FROM counters WHERE name = 'row'");
}

}  // namespace

namespace {

// Writes the new row of `item` with the properties `p` (the item's own, or
// those it is made from), whose number, local name and attachment are set.
// With `unlessNameTaken`, writes nothing and returns false when a row of its
// parent holds its local name (the table's (parent, local_name) key);
// otherwise that is an error, as any other broken key is.
bool insertRow(WriteTransaction& transaction, const ReplicaItem& item, const ItemProperties& p,
               const std::optional<Reported>& reported, bool unlessNameTaken = false) {
#define VANTREL_INSERT_ITEM                                                                             \
  "INSERT INTO items (row, identifier, parent, filename, local_name, content_type, is_folder, size,"     \
  " content_version, metadata_version, capabilities, user_info, attached, content, pending,"            \
  " pending_fields, base_content, base_metadata, change_serial, attempts, fetch_wanted, sync_state,"    \
  " conflicting, source, last_report, composed_name)"                                                   \
  " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
  // The identifier is new (see insert), so only the name can be what conflicts.
  const database::Sql sql = unlessNameTaken ? database::Sql(VANTREL_INSERT_ITEM " ON CONFLICT DO NOTHING")
                                            : database::Sql(VANTREL_INSERT_ITEM);
#undef VANTREL_INSERT_ITEM
  // Bound and run in one expression: the values lent are its temporaries and
  // what `item`, `p` and `reported` hold, none copied.
  transaction.prepare(sql).bindLent(
      item.row, p.identifier.rawValue(), p.parent.rawValue(), p.filename, item.localName, p.contentType, p.isFolder,
      p.size, contentBytes(p.version), metadataBytes(p.version),
      p.capabilities ? std::optional<std::int64_t>(static_cast<std::int64_t>(*p.capabilities)) : std::nullopt,
      encodeUserInfo(p.userInfo), item.attached, static_cast<std::int64_t>(item.content),
      static_cast<std::int64_t>(item.pending), static_cast<std::int64_t>(item.pendingFields),
      contentBytes(item.baseVersion), metadataBytes(item.baseVersion), item.changeSerial, item.attempts,
      item.fetchWanted, static_cast<std::int64_t>(item.syncState), rawValueOf(item.conflictingItem),
      reported ? std::optional<std::string_view>(reported->source.rawValue()) : std::nullopt,
      reported ? reported->report : 0, composedColumn(item.localName)).run();
  return !unlessNameTaken || transaction.changes() == 1;
}

}  // namespace

ReplicaItem insert(WriteTransaction& transaction, ReplicaItem item, const std::optional<Reported>& reported) {
  // A new identifier lies on no chain of parents in the table, so the item
  // reaches a root exactly when its parent is one or is attached.
  const fp::ItemIdentifier& parent = item.properties.parent;
  item.attached = isTreeRoot(parent) ||
                  transaction
                      .queryValue<std::int64_t>("SELECT 1 FROM items WHERE identifier = ? AND attached = 1",
                                                parent.rawValue())
                      .has_value();
  item.localName = freeLocalName(transaction, item);
  item.row = newRow(transaction);
  insertRow(transaction, item, item.properties, reported);
  if (!item.attached) {
    logDetached(item);
  } else if (transaction.queryValue<std::int64_t>("SELECT 1 FROM items WHERE parent = ? LIMIT 1",
                                                  item.properties.identifier.rawValue())) {
    // Children reported before it now reach a root through it.
    propagateAttachment(transaction, item.properties.identifier, true);
  }
  return item;
}

bool appendJsonString(std::string& json, std::string_view text) {
  const bool ascii = std::ranges::all_of(text, [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
  if (!ascii && !composedForm(text)) return false;
  json += '"';
  // Runs of bytes that need no escape go in at once.
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char byte = text[at];
    const bool control = static_cast<unsigned char>(byte) < 0x20;
    if (!control && byte != '"' && byte != '\\') continue;
    json.append(text.substr(run, at - run));
    run = at + 1;
    if (control) {
      static constexpr char kHex[] = "0123456789abcdef";
      json += "\\u00";
      json += kHex[(byte >> 4) & 0xF];
      json += kHex[byte & 0xF];
    } else {
      json += '\\';
      json += byte;
    }
  }
  json.append(text.substr(run));
  json += '"';
  return true;
}

BatchInserter::BatchInserter(WriteTransaction& transaction, std::vector<const ItemProperties*> expected)
    : transaction_(transaction), expected_(std::move(expected)) {}

std::optional<std::size_t> BatchInserter::positionOf(const ItemProperties& properties) {
  // The items usually come as expected, in order: the next one is found
  // without hashing its identifier.
  if (next_ < expected_.size() && expected_[next_] == &properties) return next_++;
  if (position_.empty()) {
    position_.reserve(expected_.size());
    for (std::size_t index = 0; index < expected_.size(); ++index) {
      position_.try_emplace(expected_[index]->identifier.rawValue(), index);
    }
  }
  const auto position = position_.find(properties.identifier.rawValue());
  if (position == position_.end()) return std::nullopt;
  next_ = position->second + 1;
  return position->second;
}

void BatchInserter::changed() {
  stale_ = true;
  attachedParents_.clear();
  window_ = kFirstWindow;
}

namespace {

// A JSON array of texts, and where each element came from.
struct JsonArray {
  std::string text = "[";
  std::vector<std::size_t> sources;

  bool add(std::string_view element, std::size_t source) {
    const std::size_t mark = text.size();
    if (!sources.empty()) text += ',';
    if (!appendJsonString(text, element)) {
      text.resize(mark);
      return false;
    }
    sources.push_back(source);
    return true;
  }
  std::string finished() const { return text + "]"; }
};

}  // namespace

void BatchInserter::readAhead(std::size_t from) {
  parentsInserted_.clear();
  const std::size_t end = std::min(expected_.size(), from + window_);
  ahead_.assign(end - from, std::nullopt);
  windowStart_ = from;
  windowEnd_ = end;
  window_ = std::min(window_ * 2, kLastWindow);
  stale_ = false;
  // A row waiting for an expected item (which has no row) as its parent
  // reaches no root, so it is out of the tree: with none out of the tree
  // (a listing's usual case), none waits, and the rows that are out are the
  // few the index of detached rows holds. (Rows under a container the tree
  // is rooted at are in it already: such an item has nothing to attach.)
  // Items whose identifiers JSON cannot carry get no entry: they are asked
  // of the table when they come.
  const bool noneDetached = !transaction_.queryValue<std::int64_t>("SELECT 1 FROM items WHERE attached = 0 LIMIT 1");
  JsonArray identifiers;
  for (std::size_t index = from; index < end; ++index) {
    if (noneDetached || identifiers.add(expected_[index]->identifier.rawValue(), index)) ahead_[index - from] = false;
  }
  if (identifiers.sources.empty()) return;
  Statement waiting = transaction_.query(
      "SELECT key FROM json_each(?) WHERE EXISTS (SELECT 1 FROM items WHERE parent = value AND attached = 0)",
      identifiers.finished());
  while (waiting.step()) {
    ahead_[identifiers.sources.at(static_cast<std::size_t>(waiting.column<std::int64_t>(0))) - from] = true;
  }
}

bool BatchInserter::hasChildren(const ItemProperties& p) {
  if (const std::optional<std::size_t> position = positionOf(p)) {
    const std::size_t index = *position;
    if (stale_ || index < windowStart_ || index >= windowEnd_) readAhead(index);
    if (std::optional<bool>& ahead = ahead_[index - windowStart_]) {
      const bool waitedFor = *ahead;
      ahead.reset();
      return waitedFor;
    }
  }
  return transaction_.queryValue<std::int64_t>("SELECT 1 FROM items WHERE parent = ? LIMIT 1", p.identifier.rawValue())
      .has_value();
}

void BatchInserter::insert(const ItemProperties& p, const Reported& reported) {
  const std::string_view identifier = p.identifier.rawValue();
  const std::string_view parent = p.parent.rawValue();
  const bool waitedFor = hasChildren(p);

  // The row's own values; the properties are bound from `p`, not copied.
  ReplicaItem item;
  // A new identifier lies on no chain of parents in the table, so the item
  // reaches a root exactly when its parent is one or is attached. (Whether
  // a row inserted here is attached is asked of the table when an item names
  // it as its parent: it is there, in this transaction.)
  auto attachedParent = attachedParents_.find(parent);
  if (attachedParent == attachedParents_.end()) {
    const bool attached =
        isTreeRoot(p.parent) ||
        transaction_.queryValue<std::int64_t>("SELECT 1 FROM items WHERE identifier = ? AND attached = 1", parent)
            .has_value();
    attachedParent = attachedParents_.emplace(parent, attached).first;
  }
  item.attached = attachedParent->second;

  if (!lastRow_) {
    lastRow_ = *transaction_.queryValue<std::int64_t>(
        "SELECT max(coalesce((SELECT value FROM counters WHERE name = 'row'), 0),"
        " coalesce((SELECT max(row) FROM items), 0))");
  }
  item.row = ++*lastRow_;
  // The plain name, unless the row would take a sibling's: then, as insert
  // does, a free numbered one.
  item.localName = checkedComponent(p.filename);
  if (isReserved(p.parent, item.localName) || !insertRow(transaction_, item, p, reported, true)) {
    item.properties = p;
    item.localName = freeLocalName(transaction_, item);
    insertRow(transaction_, item, p, reported);
  }

  parentsInserted_.insert(parent);
  if (!item.attached) {
    item.properties = p;
    logDetached(item);
  } else if (waitedFor || parentsInserted_.contains(identifier)) {
    // Children reported before it now reach a root through it.
    propagateAttachment(transaction_, p.identifier, true);
    attachedParents_.clear();
  }
}

void BatchInserter::finish() {
  if (!lastRow_) return;
  transaction_.execute(
      "INSERT INTO counters (name, value) VALUES ('row', ?)"
      " ON CONFLICT (name) DO UPDATE SET value = max(value, excluded.value)",
      *lastRow_);
}

ReplicaItem update(WriteTransaction& transaction, ReplicaItem item, const ReplicaItem& before) {
  // A removed item gives up its name at once: a program that deletes a file
  // and writes a new one by the same name (a lock file, a save) finds the new
  // one by that name, not under a number while the removal is on its way. Its
  // own name holds no component ("/"), so it is never one a child could take.
  const bool removed = item.pending == PendingChange::remove;
  const bool placed = before.properties.parent == item.properties.parent &&
                      before.properties.filename == item.properties.filename &&
                      !before.localName.empty() && before.pending != PendingChange::remove;
  item.localName = removed  ? "/" + std::to_string(item.row)
                   : placed ? before.localName
                            : freeLocalName(transaction, item);
  item.attached = reachesRoot(transaction, item.properties.identifier, item.properties.parent);
  write(transaction, item);
  if (before.properties.parent != item.properties.parent) {
    // Moved: a listing of the folder it was reported in no longer speaks
    // for it (a report that moved it records its source again).
    transaction.execute("UPDATE items SET source = NULL WHERE row = ?", item.row);
  }
  if (!item.attached && (before.attached || before.localName.empty())) logDetached(item);
  if (item.attached != before.attached || before.localName.empty()) {
    propagateAttachment(transaction, item.properties.identifier, item.attached);
  }
  return item;
}

bool rename(WriteTransaction& transaction, const ReplicaItem& item, const std::string& name) {
  if (item.localName == name) return true;
  if (isReserved(item.properties.parent, name) || nameIsTaken(transaction, item.properties.parent, name, item.row)) {
    return false;
  }
  transaction.execute("UPDATE items SET local_name = ?, composed_name = ? WHERE row = ?", name,
                      composedColumn(name), item.row);
  return true;
}

void erase(WriteTransaction& transaction, const ReplicaItem& item) {
  transaction.execute("DELETE FROM items WHERE row = ?", item.row);
  if (item.properties.isFolder) {
    transaction.execute("DELETE FROM containers WHERE identifier = ?", item.properties.identifier.rawValue());
  }
}

void renameIdentifier(WriteTransaction& transaction, const fp::ItemIdentifier& from,
                      const fp::ItemIdentifier& to) {
  transaction.execute("UPDATE items SET identifier = ? WHERE identifier = ?", to.rawValue(),
                      from.rawValue());
  transaction.execute("UPDATE items SET parent = ? WHERE parent = ?", to.rawValue(), from.rawValue());
  // What the replica knows of the folder's listing stays with the folder.
  transaction.execute("UPDATE containers SET identifier = ? WHERE identifier = ?", to.rawValue(), from.rawValue());
}

std::vector<ReplicaItem> subtree(Transaction& transaction, const ReplicaItem& top) {
  std::vector<ReplicaItem> items{top};
  std::set<std::int64_t> visited{top.row};
  for (std::size_t next = 0; next < items.size(); ++next) {
    for (ReplicaItem& child : childrenOf(transaction, items[next].properties.identifier)) {
      if (visited.insert(child.row).second) items.push_back(std::move(child));
    }
  }
  return items;
}

std::int64_t nextCounter(WriteTransaction& transaction, std::string_view counter) {
  transaction.execute(
      "INSERT INTO counters (name, value) VALUES (?, 1)"
      " ON CONFLICT (name) DO UPDATE SET value = value + 1",
      counter);
  return *transaction.queryValue<std::int64_t>("SELECT value FROM counters WHERE name = ?", counter);
}

bool isTreeRoot(const fp::ItemIdentifier& identifier) {
  return identifier == fp::ItemIdentifier::rootContainer() ||
         identifier == fp::ItemIdentifier::trashContainer();
}

void markLocal(WriteTransaction& transaction, std::int64_t row) {
  transaction.execute("UPDATE items SET local_mark = ? WHERE row = ?", nextCounter(transaction, "report"), row);
}

std::int64_t localMark(Transaction& transaction, std::int64_t row) {
  return transaction.queryValue<std::int64_t>("SELECT local_mark FROM items WHERE row = ?", row).value_or(0);
}

void forget(WriteTransaction& transaction, const fp::ItemIdentifier& identifier) {
  transaction.execute(
      "INSERT INTO forgotten (identifier, mark) VALUES (?, ?)"
      " ON CONFLICT (identifier) DO UPDATE SET mark = excluded.mark",
      identifier.rawValue(), nextCounter(transaction, "report"));
}

bool forgottenSince(Transaction& transaction, const fp::ItemIdentifier& identifier, std::int64_t mark) {
  return transaction
      .queryValue<std::int64_t>("SELECT 1 FROM forgotten WHERE identifier = ? AND mark > ?", identifier.rawValue(),
                                mark)
      .has_value();
}

void markReported(WriteTransaction& transaction, const fp::ItemIdentifier& identifier,
                  const fp::ItemIdentifier& source, std::int64_t report) {
  transaction.execute("UPDATE items SET source = ?, last_report = ? WHERE identifier = ?",
                      source.rawValue(), report, identifier.rawValue());
}

}  // namespace vantrel::host::rows
