#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.hpp"
#include "common/signature.hpp"

namespace velgora {

// The public keys a build accepts design releases from: none (releases are
// trusted on TLS and their digests alone), one, or two while the club moves
// from an old key to a new one.
using DesignKeys = std::vector<ed25519::PublicKey>;

// A release's signature as published beside its manifest (the manifest's
// address followed by ".sig") and kept beside a cached release: the 64 bytes
// of an Ed25519 signature over the manifest's canonical form, in standard
// Base64 with its padding, exactly 88 characters, no line break.
inline constexpr std::size_t SIGNATURE_SIZE = 88;
inline constexpr const char* SIGNATURE_SUFFIX = ".sig";
inline constexpr const char* SIGNATURE_REFUSED = "Подпись оформления не подтверждена";

// The keys this build was configured with.
DesignKeys build_design_keys();
// A key list as the build setting writes it: keys of 64 lower-case hex
// digits separated by "," (empty: no key). InvalidValue for anything else.
DesignKeys parse_design_keys(std::string_view list);
std::string key_text(const ed25519::PublicKey& key);

// A secret key file's text: the 32-byte seed as 64 lower-case hex digits
// and one line feed. InvalidValue for anything else.
ed25519::Seed parse_secret_key(std::string_view text);
std::string secret_key_text(const ed25519::Seed& seed);

// The signature in a published or stored signature text; InvalidValue
// SIGNATURE_REFUSED unless the text has exactly the form above.
ed25519::Signature read_signature(std::string_view text);
std::string signature_text(const ed25519::Signature& signature);

// Signs a manifest (bytes as published, or parsed) after validating it.
std::string sign_manifest(const ed25519::Seed& seed, const Json& manifest);
// Passes when `text` is a well-formed signature of the canonical form of
// `checked` (an already validated manifest) by one of `keys`; otherwise
// InvalidValue SIGNATURE_REFUSED, with no key too.
void verify_manifest(const DesignKeys& keys, const Json& checked, std::string_view text);

}  // namespace velgora
