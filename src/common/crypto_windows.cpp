// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
// clang-format on

#include <limits>

#include "common/crypto_backend.hpp"
#include "common/errors.hpp"

namespace velgora::crypto {

namespace {

// NTSTATUS is signed: errors and warnings are negative, so both count as failure here.
bool ok(NTSTATUS status) { return status >= 0; }

// Large inputs go to BCrypt in pieces its ULONG sizes can name.
constexpr std::size_t PIECE = std::numeric_limits<ULONG>::max() / 2;

// The SHA-256 provider, opened once and kept for the life of the process
// (BCrypt handles may be shared between threads).
BCRYPT_ALG_HANDLE sha256_provider() {
  // The static is set once, even when several threads arrive together. A failed open is kept as
  // null, so later calls throw as well instead of trying again.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) handle = nullptr;
    return handle;
  }();
  if (!provider) throw IoError("sha256 provider unavailable");
  return provider;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The handle is still null when BCryptCreateHash failed, because state_ is built before the
  // constructor's body runs and is destroyed when that body throws.
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // With no buffer given for the hash object, BCrypt allocates it itself and frees it in
  // BCryptDestroyHash.
  if (!ok(BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw IoError("sha256 failed");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // Empty data makes no call at all. 5,000,000,000 bytes go in as two pieces of 2,147,483,647 and
  // one of 705,032,706; the digest does not depend on where the cuts fall.
  while (!data.empty()) {
    const std::size_t piece = data.size() < PIECE ? data.size() : PIECE;
    // BCrypt's parameter is not const, but the input is only read.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!ok(BCryptHashData(state_->hash, bytes, static_cast<ULONG>(piece), 0))) throw IoError("sha256 failed");
    data.remove_prefix(piece);
  }
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  if (!ok(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    throw IoError("sha256 failed");
  }
  return digest;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const std::size_t piece = count - done < PIECE ? count - done : PIECE;
    // The system-preferred generator is chosen by the flag, which requires the algorithm handle to
    // be null.
    if (!ok(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), static_cast<ULONG>(piece),
                            BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw IoError("secure random source failed");
    }
    done += piece;
  }
  return out;
}

std::string base64(std::string_view data) {
  if (data.empty()) return {};
  // The length is passed as one DWORD and the text is not encoded in pieces, so larger input is
  // refused rather than cut short.
  if (data.size() > PIECE) throw IoError("base64 input too large");
  const auto* bytes = reinterpret_cast<const BYTE*>(data.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  // Without a buffer the call only reports the room needed, terminator included: 3 bytes need 5,
  // for 4 characters and the NUL.
  if (!CryptBinaryToStringA(bytes, static_cast<DWORD>(data.size()), flags, nullptr, &size)) {
    throw IoError("base64 failed");
  }
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(bytes, static_cast<DWORD>(data.size()), flags, out.data(), &size)) {
    throw IoError("base64 failed");
  }
  out.resize(size);  // the second call reports the length without the terminator
  return out;
}

}  // namespace velgora::crypto
