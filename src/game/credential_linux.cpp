#include "game/credential_linux.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/errors.hpp"

namespace velgora {

namespace {

SecretSchema make_schema() {
  SecretSchema value{};
  value.name = "org.velgora.Broadcast.Device";
  value.flags = SECRET_SCHEMA_NONE;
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

// The calls of one operation. Unattended, they are cancelled once the bound
// has passed, so a service that never answers (or a prompt nobody answers)
// ends the operation instead of holding it.
class Calls {
 public:
  explicit Calls(Attendance attendance) {
    if (attendance != Attendance::unattended) return;
    cancellable_ = g_cancellable_new();
    timer_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!woken_.wait_for(lock, UNATTENDED_BOUND, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Calls() {
    if (!cancellable_) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    woken_.notify_all();
    timer_.join();  // it only waits on the flag, so this returns at once
    g_object_unref(cancellable_);
  }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // A failed call: past the bound it is the service's silence; otherwise `code`.
  [[noreturn]] void fail(GError* error, const char* code) const {
    if (error != nullptr) g_error_free(error);
    if (cancellable_ && g_cancellable_is_cancelled(cancellable_)) {
      throw OperationFailed("credential_store_not_answering");
    }
    throw OperationFailed(code);
  }

 private:
  GCancellable* cancellable_ = nullptr;
  std::thread timer_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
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

std::optional<std::string> lookup(const std::string& account, const Calls& calls) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), calls.cancellable(), &error, "service",
                                              LinuxCredentialStore::SERVICE, "account", account.c_str(), nullptr);
  if (error != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    calls.fail(error, "secret_service_read_failed");
  }
  if (secret == nullptr) return std::nullopt;
  std::string token(secret);
  secret_password_free(secret);  // wipes the copy libsecret held
  if (token.size() > MAX_TOKEN_BYTES) throw OperationFailed("credential_size_invalid");
  if (!valid_utf8(token)) throw ParseError("stored credential is not UTF-8");
  return token;
}

}  // namespace

LinuxCredentialStore::LinuxCredentialStore(Attendance attendance) : attendance_(attendance) {}

std::optional<std::string> LinuxCredentialStore::read_token(const std::string& account) {
  const Calls calls(attendance_);
  if (attendance_ == Attendance::unattended) require_ready_keyring(calls);
  return lookup(account, calls);
}

void LinuxCredentialStore::save_token(const std::string& account, const std::string& token) {
  if (token.empty() || token.size() > MAX_TOKEN_BYTES) throw InvalidValue("invalid_credential_size");
  const Calls calls(attendance_);
  if (attendance_ == Attendance::unattended) require_ready_keyring(calls);
  GError* error = nullptr;
  const std::string label = std::string(SERVICE) + " (" + account + ")";
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(), calls.cancellable(),
                                 &error, "service", SERVICE, "account", account.c_str(), nullptr);
  if (!stored || error != nullptr) calls.fail(error, "secret_service_write_failed");
  if (lookup(account, calls) != token) throw OperationFailed("secret_service_readback_failed");
}

void LinuxCredentialStore::delete_token(const std::string& account) {
  const Calls calls(attendance_);
  if (attendance_ == Attendance::unattended) require_ready_keyring(calls);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), calls.cancellable(), &error, "service", SERVICE, "account", account.c_str(),
                             nullptr);
  if (error != nullptr) calls.fail(error, "secret_service_delete_failed");
  if (lookup(account, calls)) throw OperationFailed("secret_service_delete_failed");
}

}  // namespace velgora
