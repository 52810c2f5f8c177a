// A game state document as the session takes it from the game service: the
// session's own accept (freshness, projection, stale redaction), and the
// projection and redaction on their own, fresh and stale. A ParseError is
// the refusal of a malformed document; anything else escaping is a finding.

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "game/graphics_session.hpp"
#include "game/overlay_projection.hpp"
#include "game/presentation_policy.hpp"
#include "support/memory_credentials.hpp"

using namespace velgora;

namespace {

const std::string BACKEND = "https://cards.example.test";

// Roles, speaking and nomination marks never reach a state that is not
// known to be fresh.
void check_redacted(const OrderedJson& state) {
  FUZZ_CHECK(state.is_object());
  FUZZ_CHECK(state.at("rolesVisible") == false);
  for (const auto& player : state.at("players")) {
    if (!player.is_object()) continue;
    FUZZ_CHECK(player.at("role").is_null());
    FUZZ_CHECK(player.at("isSpeaking") == false);
    FUZZ_CHECK(player.at("isNominated") == false);
    FUZZ_CHECK(player.at("nominatedBy").empty());
  }
}

// Roles appear only when the game shows them.
void check_roles_hidden_unless_shown(const OrderedJson& state) {
  if (state.at("rolesVisible") == true) return;
  for (const auto& player : state.at("players")) FUZZ_CHECK(player.at("role").is_null());
}

// Every text the page is handed is short and free of hidden characters,
// whatever the service sent.
void check_texts(const OrderedJson& value) {
  auto check = [](const std::string& text) {
    std::size_t points = 0;
    for (char byte : text) points += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    FUZZ_CHECK(points <= MAX_TEXT);
    FUZZ_CHECK(strip_hidden(text) == text);
  };
  if (value.is_string()) check(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      check(it.key());
      if (it.key().size() > 3 && it.key().compare(it.key().size() - 3, 3, "Url") == 0) {
        // Addresses are taken whole or not at all, up to what the page takes.
        if (it.value().is_string()) FUZZ_CHECK(it.value().get_ref<const std::string&>().size() <= 4096);
        continue;
      }
      check_texts(it.value());
    }
  }
  if (value.is_array()) {
    for (const auto& element : value) check_texts(element);
  }
}

std::shared_ptr<BackendTransport> transport() {
  static auto store = [] {
    auto memory = std::make_shared<testing::MemoryStore>();
    memory->save_token(GraphicsSession::ACCOUNT, "token");
    return memory;
  }();
  return std::make_shared<BackendTransport>(BACKEND, GraphicsSession::ACCOUNT, store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json document;
  try {
    document = parse_json(fuzz::as_text(data, size));
  } catch (const ParseError&) {
    return 0;
  }

  try {
    OrderedJson projected = overlay_state(document, BACKEND);
    check_roles_hidden_unless_shown(projected);
    check_texts(projected);
    FUZZ_CHECK(redact_stale(projected) == redact_stale(redact_stale(projected)));
    check_redacted(redact_stale(projected));
    projected["stale"] = false;
    FUZZ_CHECK(redact_stale(projected) == projected);
  } catch (const ParseError&) {
  }

  // Each input gets a session of its own: a session drops documents older
  // than the last one it took. The round trip time comes from the input so
  // both sides of the freshness limit are reached.
  static const auto root = fuzz::scratch_folder("game-state");
  static const auto shared_transport = transport();
  OrderedJson published;
  GraphicsSession session(
      root, [&](OrderedJson state) { published = std::move(state); }, {}, shared_transport, [] { return 100.0; });
  const std::int64_t rtt = size == 0 ? 0 : static_cast<std::int64_t>(data[0]) * 16;
  bool taken = false;
  try {
    taken = session.accept(document, rtt);
  } catch (const ParseError&) {
    return 0;
  }
  FUZZ_CHECK(taken);
  FUZZ_CHECK(published == session.last_public());
  FUZZ_CHECK(published.at("logoUrl").is_null());
  FUZZ_CHECK(!published.at("design").contains("nightImageUrl"));
  if (published.at("stale") != false) check_redacted(published);
  check_roles_hidden_unless_shown(published);
  check_texts(published);
  return 0;
}
