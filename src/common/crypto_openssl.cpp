/*
 * Carries out hashing, random bytes and Base64 through libcrypto. A Sha256 owns one digest
 * context, started by the constructor, fed by update and closed by finish, after which it takes no
 * more data. A refused hash or random call becomes IoError.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/crypto_backend.hpp"
#include "common/errors.hpp"

namespace velgora::crypto {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  // Also runs when the constructor throws, since state_ is already built by then; freeing a null
  // context does nothing.
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw IoError("sha256 failed");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (!data.empty() && EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) {
    throw IoError("sha256 failed");
  }
}

std::array<unsigned char, 32> Sha256::finish() {
  // SHA-256 writes exactly its 32 bytes.
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw IoError("sha256 failed");
  }
  return digest;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw IoError("secure random source failed");
  }
  return out;
}

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The
  // encoder's closing NUL falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace velgora::crypto
