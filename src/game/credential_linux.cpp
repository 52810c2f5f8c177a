#include "game/credential_linux.hpp"

#include <libsecret/secret.h>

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

}  // namespace

std::optional<std::string> LinuxCredentialStore::read_token(const std::string& account) {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(schema(), nullptr, &error, "service", SERVICE, "account", account.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    if (secret != nullptr) secret_password_free(secret);
    throw OperationFailed("secret_service_read_failed");
  }
  if (secret == nullptr) return std::nullopt;
  std::string token(secret);
  secret_password_free(secret);  // wipes the copy libsecret held
  if (token.size() > MAX_TOKEN_BYTES) throw OperationFailed("credential_size_invalid");
  if (!valid_utf8(token)) throw ParseError("stored credential is not UTF-8");
  return token;
}

void LinuxCredentialStore::save_token(const std::string& account, const std::string& token) {
  if (token.empty() || token.size() > MAX_TOKEN_BYTES) throw InvalidValue("invalid_credential_size");
  GError* error = nullptr;
  const std::string label = std::string(SERVICE) + " (" + account + ")";
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(), nullptr, &error,
                                 "service", SERVICE, "account", account.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (!stored || error != nullptr) throw OperationFailed("secret_service_write_failed");
  if (read_token(account) != token) throw OperationFailed("secret_service_readback_failed");
}

void LinuxCredentialStore::delete_token(const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", SERVICE, "account", account.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    throw OperationFailed("secret_service_delete_failed");
  }
  if (read_token(account)) throw OperationFailed("secret_service_delete_failed");
}

}  // namespace velgora
