/*
 * Stores device tokens as generic credentials in the Windows Credential Manager, and supplies back
 * ends that refuse every call where there is no such store. Each Windows operation first turns the
 * account into a checked target name, then into UTF-16 for the API. A save checks the size,
 * writes, and reads back through read_token, so a stored entry must pass the same size and UTF-8
 * checks as any later read.
 */
#include "game/credential_windows.hpp"

#include <algorithm>

#include "common/errors.hpp"

#ifdef _WIN32
#include <windows.h>
// wincred.h needs the types windows.h declares.
#include <wincred.h>

#include <memory>
#endif

namespace velgora {

namespace credential_windows {

// Accepts 1 to 100 ASCII letters, digits, dots, underscores and hyphens; "cam-1" gives "Velgora
// Broadcast/device/cam-1". With no slash allowed, an account cannot add a level to the name. The
// ranges are spelled out so that the locale has no say.
std::string target(const std::string& account) {
  const bool valid =
      !account.empty() && account.size() <= 100 && std::all_of(account.begin(), account.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
      });
  if (!valid) throw InvalidValue("invalid_credential_account");
  return "Velgora Broadcast/device/" + account;
}

// Counts bytes, not characters: 1 to 2560 pass.
void check_token_size(const std::string& token) {
  if (token.empty() || token.size() > MAX_TOKEN_BYTES) throw InvalidValue("invalid_credential_size");
}

}  // namespace credential_windows

std::optional<std::string> UnsupportedCredentialStore::read_token(const std::string&) {
  throw OperationFailed("unsupported_credential_platform");
}
void UnsupportedCredentialStore::save_token(const std::string&, const std::string&) {
  throw OperationFailed("unsupported_credential_platform");
}
void UnsupportedCredentialStore::delete_token(const std::string&) {
  throw OperationFailed("unsupported_credential_platform");
}

#ifdef _WIN32

namespace {

constexpr DWORD NOT_FOUND = 1168;  // ERROR_NOT_FOUND

// The first call measures and the second converts. The length is passed explicitly, so the size
// excludes a terminator, which wstring adds itself. The flag makes malformed UTF-8 fail instead of
// being replaced.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw ParseError("target name is not UTF-8");
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

bool valid_utf8(const std::string& text) {
  // The API rejects a zero length, so empty text would otherwise count as invalid.
  if (text.empty()) return true;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) > 0;
}

// CredReadW allocates the record as one block, which must go back through CredFree, not delete.
struct CredFreer {
  void operator()(PCREDENTIALW record) const { CredFree(record); }
};

}  // namespace

std::optional<std::string> WindowsCredentialStore::read_token(const std::string& account) {
  const std::wstring name = wide(credential_windows::target(account));
  PCREDENTIALW raw = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    // Fetched at once, before another API call can overwrite it. Only a missing entry means "no
    // token"; other errors must not look like an unpaired device.
    const DWORD error = GetLastError();
    if (error == NOT_FOUND) return std::nullopt;
    throw OperationFailed("credential_read_failed");
  }
  std::unique_ptr<CREDENTIALW, CredFreer> record(raw);  // released on every path below
  if (record->CredentialBlobSize > MAX_TOKEN_BYTES) throw OperationFailed("credential_size_invalid");
  // The blob carries no terminator, so its length comes from the record.
  std::string token(reinterpret_cast<const char*>(record->CredentialBlob), record->CredentialBlobSize);
  if (!valid_utf8(token)) throw ParseError("stored credential is not UTF-8");
  return token;
}

void WindowsCredentialStore::save_token(const std::string& account, const std::string& token) {
  credential_windows::check_token_size(token);
  std::wstring name = wide(credential_windows::target(account));
  std::wstring user = L"Velgora Broadcast";
  // The record wants a writable pointer, and this private copy can be wiped after the write
  // without touching the caller's token.
  std::string blob = token;
  CREDENTIALW record{};
  record.Type = CRED_TYPE_GENERIC;
  record.TargetName = name.data();
  record.CredentialBlobSize = static_cast<DWORD>(blob.size());
  record.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  // The entry outlasts the logon session and stays on this computer instead of roaming with the
  // user's profile.
  record.Persist = CRED_PERSIST_LOCAL_MACHINE;
  record.UserName = user.data();
  // Replaces an existing credential with the same target name and type.
  const BOOL written = CredWriteW(&record, 0);
  // Runs before the result is tested, so the copy is wiped on failure too. Unlike a plain memset,
  // this call is not optimised away.
  SecureZeroMemory(blob.data(), blob.size());
  if (!written) throw OperationFailed("credential_write_failed");
  // A read-back that fails in any way, or shows another text, is a failed
  // save: the caller must not believe the token is stored.
  std::optional<std::string> stored;
  try {
    stored = read_token(account);
  } catch (const std::exception&) {
    throw OperationFailed("credential_readback_failed");
  }
  // An absent entry also differs from the token, so it fails here as well.
  if (stored != token) throw OperationFailed("credential_readback_failed");
}

void WindowsCredentialStore::delete_token(const std::string& account) {
  const std::wstring name = wide(credential_windows::target(account));
  if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
    // Nothing to delete is success, which makes repeated deletion harmless.
    if (GetLastError() == NOT_FOUND) return;
    throw OperationFailed("credential_delete_failed");
  }
}

#else

// The Credential Manager exists only on Windows; elsewhere the back end refuses.
std::optional<std::string> WindowsCredentialStore::read_token(const std::string&) {
  throw OperationFailed("unsupported_credential_platform");
}
void WindowsCredentialStore::save_token(const std::string&, const std::string&) {
  throw OperationFailed("unsupported_credential_platform");
}
void WindowsCredentialStore::delete_token(const std::string&) {
  throw OperationFailed("unsupported_credential_platform");
}

#endif

}  // namespace velgora
