#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velgora {

// Bytes from the operating system's cryptographically secure source.
std::string secure_random_bytes(std::size_t count);

// A random version-4 UUID in its 36-character lower-case form.
std::string uuid4();

// Standard Base64 with padding.
std::string base64(std::string_view data);
// URL-safe Base64 ("-" and "_") without padding.
std::string base64_url(std::string_view data);

}  // namespace velgora
