#pragma once

// Ed25519 detached signatures through libsodium, the same library on every
// platform (the Windows crypto API has no Ed25519).
#include <array>
#include <string>
#include <string_view>

namespace velgora::ed25519 {

using PublicKey = std::array<unsigned char, 32>;
using Seed = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// A fresh seed from the operating system's secure source; the seed is the
// secret key, the public key follows from it.
Seed random_seed();
PublicKey public_key(const Seed& seed);
Signature sign(const Seed& seed, std::string_view message);
// Whether `signature` is a valid signature of `message` by `key`.
bool verify(const PublicKey& key, std::string_view message, const Signature& signature);

}  // namespace velgora::ed25519
