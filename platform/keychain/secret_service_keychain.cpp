#include "platform/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/base/clock.h"
#include "platform/keychain/keychain_error.h"
#include "platform/keychain/secret_service_error.h"

namespace vantrel::keychain {
namespace {

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kSchemaName = "com.vantrel.GenericPassword";
constexpr const char* kGroup = "group";
constexpr const char* kService = "service";
constexpr const char* kAccount = "account";

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kGroup, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kService, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {kAccount, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

struct GLibFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(SecretValue* value) const { secret_value_unref(value); }
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
  void operator()(GSource* source) const { g_source_unref(source); }
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GLibPtr = std::unique_ptr<T, GLibFree>;

// D-Bus carries attributes as UTF-8 text without NUL: anything else would be
// cut short or refused deep inside GLib, so it is refused here.
void requireText(const std::string& attribute) {
  if (!g_utf8_validate(attribute.data(), static_cast<gssize>(attribute.size()), nullptr)) {
    throw KeychainError(errSecParam);
  }
}

// The table borrows the texts of `item`, which must outlive it.
GLibPtr<GHashTable> attributesOf(const ItemAddress& item) {
  requireText(item.accessGroup);
  requireText(item.service);
  requireText(item.account);
  GLibPtr<GHashTable> table(g_hash_table_new(g_str_hash, g_str_equal));
  const auto put = [&](const char* name, const std::string& value) {
    g_hash_table_insert(table.get(), const_cast<char*>(name), const_cast<char*>(value.c_str()));
  };
  put(kGroup, item.accessGroup);
  put(kService, item.service);
  put(kAccount, item.account);
  return table;
}

struct CancelOnStop {
  GCancellable* cancellable;
  void operator()() const noexcept { g_cancellable_cancel(cancellable); }
};

// One asynchronous libsecret call run to its end on a main context of its own,
// the way libsecret's synchronous calls run, plus two ways to cancel it: a
// timer on that context and the caller's stop token (from any thread).
class BoundedCall {
 public:
  BoundedCall(std::chrono::milliseconds limit, std::stop_token stop)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        limit_(limit),
        stop_(std::move(stop)) {
    g_main_context_push_thread_default(context_.get());
    const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, G_MAXUINT);
    timer_.reset(g_timeout_source_new(static_cast<guint>(milliseconds)));
    g_source_set_callback(timer_.get(), &BoundedCall::onTimer, this, nullptr);
    g_source_attach(timer_.get(), context_.get());
    onStop_.emplace(stop_, CancelOnStop{cancellable_.get()});
  }

  ~BoundedCall() {
    onStop_.reset();  // first: it may be cancelling from another thread
    g_source_destroy(timer_.get());
    g_main_context_pop_thread_default(context_.get());
  }

  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  static void onReady(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->result_.reset(static_cast<GAsyncResult*>(g_object_ref(result)));
  }

  // Runs the context until the call has finished. libsecret and GDBus finish
  // every call, a cancelled one with G_IO_ERROR_CANCELLED.
  GAsyncResult* wait() {
    while (!result_) g_main_context_iteration(context_.get(), TRUE);
    return result_.get();
  }
  // Readies the call for its next step, under the same limit and stop.
  void next() { result_.reset(); }

  // Throws for a call that ended in `error`; `secret` is the call's data, if any.
  [[noreturn]] void fail(const GError& error, std::span<const std::uint8_t> secret = {}) const {
    if (stop_.stop_requested()) throw CancellationError();
    if (timedOut_ && g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      throw KeychainError(errSecInteractionNotAllowed,
                          "The keychain did not answer within " + std::to_string(limit_.count()) +
                              " ms; a locked keyring may be waiting for its password.");
    }
    throw secretServiceError(error, secret);
  }

 private:
  static gboolean onTimer(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->timedOut_ = true;
    g_cancellable_cancel(call->cancellable_.get());
    return G_SOURCE_REMOVE;
  }

  GLibPtr<GMainContext> context_;
  GLibPtr<GCancellable> cancellable_;
  GLibPtr<GSource> timer_;
  GLibPtr<GAsyncResult> result_;
  std::chrono::milliseconds limit_;
  std::stop_token stop_;
  bool timedOut_ = false;  // only touched on the calling thread
  std::optional<std::stop_callback<CancelOnStop>> onStop_;
};

// Takes ownership of what a *_finish call reported.
GLibPtr<GError> owned(GError* error) { return GLibPtr<GError>(error); }

// Reading goes to the Secret Service's D-Bus interface itself: libsecret's
// lookup never frees the reply it takes the secret from (about 1.5 KiB per
// read, the secret in it), and the extension reads its token for every
// request. Writes and removals, rare, and unlocking, which needs libsecret's
// prompt handling, stay with libsecret.
namespace bus {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";

// The session bus, connected within `call`.
GLibPtr<GDBusConnection> connect(BoundedCall& call) {
  g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), &BoundedCall::onReady, &call);
  GError* error = nullptr;
  GLibPtr<GDBusConnection> connection(g_bus_get_finish(call.wait(), &error));
  if (const auto failure = owned(error)) call.fail(*failure);
  return connection;
}

// Calls `method` of `interface` at `path` within `call` and returns its reply
// of type `replyType`; takes `parameters` when floating.
GLibPtr<GVariant> invoke(BoundedCall& call, GDBusConnection* connection, const char* path, const char* interface,
                         const char* method, GVariant* parameters, const char* replyType) {
  call.next();
  g_dbus_connection_call(connection, kName, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
                         G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable(), &BoundedCall::onReady, &call);
  GError* error = nullptr;
  GLibPtr<GVariant> reply(g_dbus_connection_call_finish(connection, call.wait(), &error));
  if (const auto failure = owned(error)) call.fail(*failure);
  return reply;
}

// A session whose secrets travel unencrypted ("plain"): they cross only the
// user's own session bus, and any process that could see them there could as
// well ask the Secret Service. Closed when it goes, without waiting for the
// answer.
class PlainSession {
 public:
  PlainSession(BoundedCall& call, GDBusConnection* connection) : connection_(connection) {
    const GLibPtr<GVariant> reply = invoke(call, connection, kServicePath, kServiceInterface, "OpenSession",
                                           g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    GLibPtr<GVariant> path(g_variant_get_child_value(reply.get(), 1));
    path_ = g_variant_get_string(path.get(), nullptr);
  }
  ~PlainSession() {
    // No callback: GDBus sends it expecting no reply and keeps nothing.
    g_dbus_connection_call(connection_, kName, path_.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  PlainSession(const PlainSession&) = delete;
  PlainSession& operator=(const PlainSession&) = delete;

  const std::string& path() const { return path_; }

 private:
  GDBusConnection* connection_;
  std::string path_;
};

// The first path of the array child `index` of `reply`; none when empty.
std::optional<std::string> firstPath(GVariant* reply, gsize index) {
  const GLibPtr<GVariant> paths(g_variant_get_child_value(reply, index));
  if (g_variant_n_children(paths.get()) == 0) return std::nullopt;
  const GLibPtr<GVariant> first(g_variant_get_child_value(paths.get(), 0));
  return std::string(g_variant_get_string(first.get(), nullptr));
}

// The item at `address` as libsecret's lookup finds it (the first match in
// an unlocked collection); none when only a locked collection holds one.
std::optional<ReadResult> readUnlocked(BoundedCall& call, const ItemAddress& address) {
  const GLibPtr<GDBusConnection> connection = connect(call);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchemaName);
  g_variant_builder_add(&attributes, "{ss}", kGroup, address.accessGroup.c_str());
  g_variant_builder_add(&attributes, "{ss}", kService, address.service.c_str());
  g_variant_builder_add(&attributes, "{ss}", kAccount, address.account.c_str());
  const GLibPtr<GVariant> found = invoke(call, connection.get(), kServicePath, kServiceInterface, "SearchItems",
                                         g_variant_new("(a{ss})", &attributes), "(aoao)");
  const std::optional<std::string> unlocked = firstPath(found.get(), 0);
  if (!unlocked) {
    if (firstPath(found.get(), 1)) return std::nullopt;
    return ReadResult::notFound();
  }
  const PlainSession session(call, connection.get());
  const char* items[] = {unlocked->c_str(), nullptr};
  const GLibPtr<GVariant> reply =
      invoke(call, connection.get(), kServicePath, kServiceInterface, "GetSecrets",
             g_variant_new("(^aoo)", items, session.path().c_str()), "(a{o(oayays)})");
  const GLibPtr<GVariant> secrets(g_variant_get_child_value(reply.get(), 0));
  const GLibPtr<GVariant> secret(
      g_variant_lookup_value(secrets.get(), unlocked->c_str(), G_VARIANT_TYPE("(oayays)")));
  if (!secret) return ReadResult::notFound();  // gone since the search
  const GLibPtr<GVariant> value(g_variant_get_child_value(secret.get(), 2));
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value.get(), &size, 1));
  return ReadResult::found(Bytes(bytes, bytes + size));
}

}  // namespace bus

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeLimit) : timeLimit_(timeLimit) {}

ReadResult SecretServiceKeychain::read(const ItemAddress& item, std::stop_token stop) {
  throwIfCancelled(stop);
  const auto attributes = attributesOf(item);
  BoundedCall call(timeLimit_, std::move(stop));
  if (std::optional<ReadResult> read = bus::readUnlocked(call, item)) return std::move(*read);
  call.next();
  secret_password_lookupv(schema(), attributes.get(), call.cancellable(), &BoundedCall::onReady, &call);
  GError* error = nullptr;
  const GLibPtr<SecretValue> value(secret_password_lookup_binary_finish(call.wait(), &error));
  if (const auto failure = owned(error)) call.fail(*failure);
  if (!value) return ReadResult::notFound();
  gsize size = 0;
  const gchar* bytes = secret_value_get(value.get(), &size);
  return ReadResult::found(Bytes(bytes, bytes + size));
}

void SecretServiceKeychain::write(const ItemAddress& item, const Bytes& data, std::stop_token stop) {
  throwIfCancelled(stop);
  const auto attributes = attributesOf(item);
  const char* bytes = data.empty() ? "" : reinterpret_cast<const char*>(data.data());
  const GLibPtr<SecretValue> value(secret_value_new(bytes, static_cast<gssize>(data.size()), kContentType));
  BoundedCall call(timeLimit_, std::move(stop));
  secret_password_storev_binary(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, item.service.c_str(),
                                value.get(), call.cancellable(), &BoundedCall::onReady, &call);
  GError* error = nullptr;
  secret_password_store_finish(call.wait(), &error);
  if (const auto failure = owned(error)) call.fail(*failure, data);
}

RemoveResult SecretServiceKeychain::remove(const ItemAddress& item, std::stop_token stop) {
  throwIfCancelled(stop);
  const auto attributes = attributesOf(item);
  BoundedCall call(timeLimit_, std::move(stop));
  secret_password_clearv(schema(), attributes.get(), call.cancellable(), &BoundedCall::onReady, &call);
  GError* error = nullptr;
  const bool removed = secret_password_clear_finish(call.wait(), &error);
  if (const auto failure = owned(error)) call.fail(*failure);
  return removed ? RemoveResult::removed : RemoveResult::notFound;
}

}  // namespace vantrel::keychain
