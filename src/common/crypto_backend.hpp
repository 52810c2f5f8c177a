#pragma once

// The platform's cryptography behind digest and random: OpenSSL's libcrypto
// on Linux and macOS, the Windows crypto API (BCrypt, Crypt32) on Windows.
// One file per platform implements it.
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velgora::crypto {

// An incremental SHA-256. IoError when the platform refuses.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::array<unsigned char, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `count` bytes from the operating system's secure source; IoError on failure.
std::string random_bytes(std::size_t count);

// Standard Base64 with padding, no line breaks.
std::string base64(std::string_view data);

}  // namespace velgora::crypto
