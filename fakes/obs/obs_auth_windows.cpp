// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <stdexcept>

#include "fakes/obs/obs_auth.hpp"

namespace velgora::testing {

std::string sha256_of(const std::string& text) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  // An NTSTATUS is negative on failure, so the sign is what gets tested here and below.
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
    throw std::runtime_error("sha256 unavailable");
  }
  unsigned char digest[32];
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Each later step runs only if the one before succeeded; failure is held in ok rather than
  // thrown at once, so the hash and then the provider are released first.
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  ok = ok && BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())),
                            static_cast<ULONG>(text.size()), 0) >= 0;
  ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw std::runtime_error("sha256 failed");
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace velgora::testing
