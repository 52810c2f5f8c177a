// game.json as the game session reads it at start and at every poll: the
// session's constructor reads it, and when it names a game a poll cycle
// builds that game's address from it. The stored token holds a line break,
// which the transport refuses before any network access, so a cycle ends
// there; the origin is a loopback port all the same. ParseError is the
// refusal of a damaged file; anything else escaping is a finding.

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "game/graphics_session.hpp"
#include "support/memory_credentials.hpp"

using namespace velgora;

namespace {

std::shared_ptr<BackendTransport> transport() {
  auto store = std::make_shared<testing::MemoryStore>();
  store->save_token(GraphicsSession::ACCOUNT, "token\nX-Injected: 1");
  return std::make_shared<BackendTransport>("http://127.0.0.1:9", GraphicsSession::ACCOUNT, store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = fuzz::scratch_folder("game-json");
  static const auto shared_transport = transport();
  fuzz::write_bytes(root / "game.json", fuzz::as_text(data, size));

  std::unique_ptr<GraphicsSession> session;
  try {
    session = std::make_unique<GraphicsSession>(root, nullptr, nullptr, shared_transport, [] { return 0.0; });
  } catch (const ParseError&) {
    return 0;
  }
  const auto game = game_id_of(session->config());
  // A file that names no game means pairing anew, which would reach the
  // network; only files that name one go on to a cycle.
  if (!game) return 0;
  FUZZ_CHECK(session->config().is_object());
  try {
    session->tick();
    FUZZ_CHECK(false);  // the token with a line break always stops the request
  } catch (const ParseError& refused) {
    FUZZ_CHECK(std::string(refused.what()) == "device token holds a line break");
  }
  return 0;
}
