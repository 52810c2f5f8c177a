// Link resolution and the acceptance of avatar, logo and cover addresses.
// The input is a game service origin and a reference, cut at a NUL byte (an
// input without one is a reference against the built-in test origin). The
// projection fails only with ParseError; anything else is a finding.

#include <cstdint>
#include <string>

#include "common/curl_util.hpp"
#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "game/overlay_projection.hpp"

using namespace velgora;

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The authority as written between "//" and the next "/", "?" or "#".
std::string authority_of(const std::string& url) {
  const auto start = url.find("//");
  if (start == std::string::npos) return {};
  const auto end = url.find_first_of("/?#", start + 2);
  return url.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
}

// An avatar or logo is https anywhere, or http on the origin's own authority.
void check_link(const OrderedJson& link, const std::string& origin) {
  if (link.is_null()) return;
  FUZZ_CHECK(link.is_string());
  const std::string text = link.get<std::string>();
  if (starts_with(text, "https://")) return;
  FUZZ_CHECK(starts_with(text, "http://"));
  FUZZ_CHECK(authority_of(text) == authority_of(origin));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), 2);
  const std::string origin = parts.size() == 2 ? std::string(parts[0]) : "https://cards.example.test";
  const std::string reference(parts.back());

  if (auto resolved = resolve_reference(origin, reference)) {
    const auto scheme_end = resolved->find("://");
    FUZZ_CHECK(scheme_end != std::string::npos && scheme_end > 0);
    FUZZ_CHECK(curl_util::ascii_lower(resolved->substr(0, scheme_end)) == resolved->substr(0, scheme_end));
  }

  const Json player = {{"seatNumber", 1},        {"snapshotPlayerId", "p1"}, {"displayName", "Игрок"},
                       {"avatarUrl", reference}, {"isAlive", true},          {"fouls", 0},
                       {"isSpeaking", false},    {"isNominated", false}};
  const Json document = {{"players", Json::array({player})},
                         {"logoUrl", reference},
                         {"design", {{"standbyImageUrl", reference}, {"nightImageUrl", reference}}}};
  OrderedJson state;
  try {
    state = overlay_state(document, origin);
  } catch (const ParseError&) {
    return 0;
  }
  check_link(state.at("logoUrl"), origin);
  check_link(state.at("players").at(0).at("avatarUrl"), origin);
  // A cover is the origin followed by a cover image path, and only on an
  // https origin or a plain http loopback one.
  for (const char* key : {"standbyImageUrl", "nightImageUrl"}) {
    if (!state.at("design").contains(key)) continue;
    const std::string cover = state.at("design").at(key).get<std::string>();
    FUZZ_CHECK(cover == origin + reference);
    FUZZ_CHECK(starts_with(reference, "/assets/broadcast-covers/"));
  }
  return 0;
}
