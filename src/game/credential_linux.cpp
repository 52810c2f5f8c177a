#include "game/credential_linux.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/errors.hpp"

namespace velgora {

namespace {

SecretSchema make_schema() {
  SecretSchema value{};
  value.name = "org.velgora.Broadcast.Device";
  // Entries are found by their two attributes alone: a locked keyring
  // matches no search that names the schema too, so a paired device's entry
  // would go unseen (and unlocked by no prompt) until the keyring was opened.
  value.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return value;
}

const SecretSchema* schema() {
  static const SecretSchema value = make_schema();
  return &value;
}

bool valid_utf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

// The calls in flight, so that `interrupt` reaches each of them.
struct LinuxCredentialStore::Running {
  std::mutex mutex;
  std::set<GCancellable*> calls;
  bool interrupted = false;
};

namespace {

// The calls of one operation, each given the operation's cancellable. The
// owner's `interrupt` cancels it, whatever the attendance. Unattended, it is
// also cancelled once the bound has passed, so a service that never answers
// (or a prompt nobody answers) ends the operation instead of holding it.
class Calls {
 public:
  Calls(Attendance attendance, LinuxCredentialStore::Running& running)
      : running_(running), cancellable_(g_cancellable_new()) {
    {
      std::lock_guard lock(running_.mutex);
      if (running_.interrupted) {
        g_object_unref(cancellable_);
        throw Interrupted();
      }
      running_.calls.insert(cancellable_);
    }
    if (attendance != Attendance::unattended) return;
    timer_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!woken_.wait_for(lock, UNATTENDED_BOUND, [this] { return done_; })) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Calls() {
    if (timer_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      woken_.notify_all();
      timer_.join();  // it only waits on the flag, so this returns at once
    }
    {
      std::lock_guard lock(running_.mutex);
      running_.calls.erase(cancellable_);
    }
    g_object_unref(cancellable_);
  }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // A failed call: interrupted by the owner, past the bound (the service's
  // silence), or otherwise `code`.
  [[noreturn]] void fail(GError* error, const char* code) const {
    if (error != nullptr) g_error_free(error);
    if (g_cancellable_is_cancelled(cancellable_)) {
      if (timed_out_) throw OperationFailed("credential_store_not_answering");
      throw Interrupted();
    }
    throw OperationFailed(code);
  }

 private:
  LinuxCredentialStore::Running& running_;
  GCancellable* cancellable_;
  std::thread timer_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::atomic<bool> timed_out_{false};
};

// Without a session bus of its own, D-Bus would start one for this process
// (and the Secret Service with it) that outlives it; an unattended run does
// not start services it cannot stop.
bool session_bus_known() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// Asks, without any prompt, whether items can be stored and read now: the
// Secret Service answers and its default keyring exists and is unlocked.
// Saving otherwise would have the service ask the user to create or unlock
// the keyring and wait for the answer.
void require_ready_keyring(const Calls& calls) {
  if (!session_bus_known()) throw OperationFailed("credential_store_unavailable");
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, calls.cancellable(), &error);
  if (service == nullptr) calls.fail(error, "credential_store_unavailable");
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, calls.cancellable(), &error);
  g_object_unref(service);
  if (error != nullptr) calls.fail(error, "credential_store_unavailable");
  if (collection == nullptr) throw OperationFailed("credential_store_no_default_keyring");
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) throw OperationFailed("credential_store_locked");
}

// One asynchronous libsecret call, run on a main context of this thread's
// own until it finishes or the operation's cancellable is cancelled.
// libsecret's synchronous calls wait for the finish even after a cancel, and
// a cancelled unlock prompt never finishes (the library loses the call on
// that path), so an interrupted operation would hold its thread for good.
// Here the wait ends with the cancel: the call gets a moment to finish, and
// is otherwise left to the library (its callback can no longer run, since
// nobody runs that context again). `wait` returns the result to finish the
// call with; a cancel that came first fails the operation as `Calls::fail`
// does, with `code`.
class AsyncCall {
 public:
  explicit AsyncCall(const Calls& calls) : calls_(calls), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~AsyncCall() {
    // What the finished call still queued on the context (the last unrefs of
    // its objects) runs now, or it would be lost with the context.
    if (pending_->done) {
      while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    if (pending_->result != nullptr) g_object_unref(pending_->result);
    // A call the library never finished keeps its callback's data.
    if (pending_->done) delete pending_;
  }
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  GAsyncReadyCallback callback() const { return &AsyncCall::finished; }
  gpointer data() const { return pending_; }

  GAsyncResult* wait(const char* code) {
    GCancellable* cancellable = calls_.cancellable();
    const gulong handler = g_cancellable_connect(cancellable, G_CALLBACK(wake), context_, nullptr);
    while (!pending_->done && !g_cancellable_is_cancelled(cancellable)) g_main_context_iteration(context_, TRUE);
    g_cancellable_disconnect(cancellable, handler);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!pending_->done && std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pending_->result == nullptr) calls_.fail(nullptr, code);
    return pending_->result;
  }

 private:
  struct Pending {
    bool done = false;
    GAsyncResult* result = nullptr;
  };

  static void finished(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->result = G_ASYNC_RESULT(g_object_ref(result));
    pending->done = true;
  }
  static void wake(GCancellable*, gpointer context) { g_main_context_wakeup(static_cast<GMainContext*>(context)); }

  const Calls& calls_;
  GMainContext* context_;
  Pending* pending_ = new Pending();
};

// The stored secret of `account`. With a person present, an entry the plain
// lookup cannot read (its keyring is locked, and the lookup would take it for
// none, so a paired device would pair anew) is searched for again with the
// service's own unlock prompt.
std::optional<std::string> lookup(const std::string& account, Attendance attendance, const Calls& calls) {
  GError* error = nullptr;
  std::optional<std::string> token;
  {
    AsyncCall call(calls);
    secret_password_lookup(schema(), calls.cancellable(), call.callback(), call.data(), "service",
                           LinuxCredentialStore::SERVICE, "account", account.c_str(), nullptr);
    GAsyncResult* result = call.wait("secret_service_read_failed");
    gchar* secret = secret_password_lookup_finish(result, &error);
    if (secret != nullptr) {
      token = std::string(secret);
      secret_password_free(secret);  // wipes the copy libsecret held
    }
  }
  if (error != nullptr) calls.fail(error, "secret_service_read_failed");
  if (!token && attendance == Attendance::operator_present) {
    const std::unique_ptr<GHashTable, void (*)(GHashTable*)> attributes(
        secret_attributes_build(schema(), "service", LinuxCredentialStore::SERVICE, "account", account.c_str(),
                                nullptr),
        g_hash_table_unref);
    if (!attributes) throw OperationFailed("secret_service_read_failed");
    GList* items = nullptr;
    {
      AsyncCall call(calls);
      secret_service_search(nullptr, schema(), attributes.get(),
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                            calls.cancellable(), call.callback(), call.data());
      GAsyncResult* result = call.wait("secret_service_read_failed");
      items = secret_service_search_finish(nullptr, result, &error);
    }
    if (error != nullptr) {
      g_list_free_full(items, g_object_unref);
      calls.fail(error, "secret_service_read_failed");
    }
    SecretValue* value = items != nullptr ? secret_item_get_secret(static_cast<SecretItem*>(items->data)) : nullptr;
    if (value != nullptr) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      token = std::string(bytes, length);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
  }
  if (!token) return std::nullopt;
  if (token->size() > MAX_TOKEN_BYTES) throw OperationFailed("credential_size_invalid");
  if (!valid_utf8(*token)) throw ParseError("stored credential is not UTF-8");
  return token;
}

}  // namespace

LinuxCredentialStore::LinuxCredentialStore(Attendance attendance)
    : attendance_(attendance), running_(std::make_unique<Running>()) {}

LinuxCredentialStore::~LinuxCredentialStore() = default;

void LinuxCredentialStore::interrupt() {
  std::lock_guard lock(running_->mutex);
  running_->interrupted = true;
  for (GCancellable* call : running_->calls) g_cancellable_cancel(call);
}

std::optional<std::string> LinuxCredentialStore::read_token(const std::string& account) {
  const Calls calls(attendance_, *running_);
  if (attendance_ == Attendance::unattended) require_ready_keyring(calls);
  return lookup(account, attendance_, calls);
}

void LinuxCredentialStore::save_token(const std::string& account, const std::string& token) {
  if (token.empty() || token.size() > MAX_TOKEN_BYTES) throw InvalidValue("invalid_credential_size");
  const Calls calls(attendance_, *running_);
  if (attendance_ == Attendance::unattended) require_ready_keyring(calls);
  GError* error = nullptr;
  const std::string label = std::string(SERVICE) + " (" + account + ")";
  {
    AsyncCall call(calls);
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(), calls.cancellable(),
                          call.callback(), call.data(), "service", SERVICE, "account", account.c_str(), nullptr);
    GAsyncResult* result = call.wait("secret_service_write_failed");
    const gboolean stored = secret_password_store_finish(result, &error);
    if (!stored || error != nullptr) calls.fail(error, "secret_service_write_failed");
  }
  if (lookup(account, attendance_, calls) != token) throw OperationFailed("secret_service_readback_failed");
}

void LinuxCredentialStore::delete_token(const std::string& account) {
  const Calls calls(attendance_, *running_);
  if (attendance_ == Attendance::unattended) require_ready_keyring(calls);
  GError* error = nullptr;
  {
    AsyncCall call(calls);
    secret_password_clear(schema(), calls.cancellable(), call.callback(), call.data(), "service", SERVICE, "account",
                          account.c_str(), nullptr);
    GAsyncResult* result = call.wait("secret_service_delete_failed");
    secret_password_clear_finish(result, &error);
    if (error != nullptr) calls.fail(error, "secret_service_delete_failed");
  }
  if (lookup(account, attendance_, calls)) throw OperationFailed("secret_service_delete_failed");
}

}  // namespace velgora
