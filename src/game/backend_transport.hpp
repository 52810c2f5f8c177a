#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json_util.hpp"
#include "game/credential_store.hpp"

namespace velgora {

// The bounds of one exchange; tests shorten them.
struct TransportTimings {
  long socket_timeout_ms = 3000;
  long exchange_deadline_ms = 5000;
};

// The JSON client of the game service. Built on the thread that builds the
// game session; afterwards only the game session's thread uses it.
class BackendTransport {
 public:
  // Each socket operation (connecting, the handshake, sending, each wait for
  // data) is bounded on its own by `socket_timeout_ms`; the whole exchange by
  // `exchange_deadline_ms`, so a service that trickles its reply a byte at a
  // time cannot hold the poll loop past the contact timeout.
  using Timings = TransportTimings;
  // Replies are read whole; this only keeps a broken peer from filling memory.
  static constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

  // When the stored token is read: by the constructor, or by the first
  // `load_token` (on the thread that may wait for the store's unlock prompt).
  enum class TokenRead { at_once, on_load };

  // `origin` loses every trailing "/". It must be https, or plain http on a
  // loopback host (the local simulator); otherwise InvalidValue
  // "invalid_backend_origin". Reads the token of `account` from `store`
  // (unless `read` defers it); a failure of that read passes to the caller
  // unchanged.
  BackendTransport(std::string origin, std::string account,
                   std::shared_ptr<CredentialStore> store = make_credential_store(), Timings timings = {},
                   TokenRead read = TokenRead::at_once);

  // Reads the stored token unless it was read already; a failure passes on
  // and leaves it unread.
  void load_token();
  bool token_loaded() const { return token_loaded_; }

  // GET `path` without a body, POST the JSON text of `body` with one. Fails
  // with OperationFailed "device_not_paired" before any network access when
  // authenticated without a token, HttpStatusError outside 2xx (redirects are
  // never followed), TimeoutError, IoError, Interrupted when `abort` said so,
  // ParseError when the reply is not JSON.
  Json request(const std::string& path, const std::optional<Json>& body = std::nullopt, bool authenticated = true);

  const std::string& url() const { return url_; }
  const std::string& account() const { return account_; }
  const std::optional<std::string>& token() const { return token_; }
  void set_token(std::optional<std::string> token) {
    token_ = std::move(token);
    token_loaded_ = true;
  }
  CredentialStore& store() { return *store_; }

  // Polled during a request; returning true ends it with Interrupted. Lets the
  // owner stop a request in flight instead of waiting out its timeouts.
  void set_abort(std::function<bool()> abort) { abort_ = std::move(abort); }

  // Trust anchors in PEM instead of the platform's store (a test's throwaway
  // authority); empty for the platform's store.
  void set_ca_file(std::filesystem::path ca_file) { ca_file_ = std::move(ca_file); }

 private:
  std::string url_;
  std::string account_;
  std::shared_ptr<CredentialStore> store_;
  std::optional<std::string> token_;
  bool token_loaded_ = false;
  std::function<bool()> abort_;
  Timings timings_;
  std::filesystem::path ca_file_;
};

}  // namespace velgora
