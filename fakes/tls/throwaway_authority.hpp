#pragma once

#include <string>

namespace velgora::testing {

// A certificate authority made for one test process and a server certificate
// it issued, all in PEM. Nothing outside the process ever trusts either.
struct TlsMaterial {
  std::string ca;
  std::string certificate;
  std::string key;
};

// `names` is the server certificate's subjectAltName in OpenSSL's syntax.
TlsMaterial make_tls_material(const std::string& names = "IP:127.0.0.1,DNS:localhost");

}  // namespace velgora::testing
