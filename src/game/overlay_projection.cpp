/*
 * Turns a game state document into the reduced record that the overlay page receives, copying only
 * named fields and cleaning them on the way. overlay_state drives the work: it checks the shape,
 * projects the players through player_record, then fills in the design, the logo and the flags.
 * Texts are stripped of hidden characters before they are cut, while colours and addresses are
 * matched whole and replaced or dropped when they do not fit. A malformed shape throws ParseError
 * out of overlay_state, so no partial record is returned. Nothing is kept between calls except
 * constants.
 */
#include "game/overlay_projection.hpp"

#include <curl/curl.h>

#include <memory>
#include <regex>

#include "common/curl_util.hpp"
#include "common/errors.hpp"

namespace velgora {

namespace {

// Used with regex_match, so the whole value has to fit: a cover is a bare path, and a host, a
// query or a further path segment makes it fail.
const std::regex COVER_PATH("/assets/broadcast-covers/[0-9a-f-]{36}/[0-9a-f]{64}\\.jpg");
const std::regex COLOUR("#[0-9A-Fa-f]{6}");
const std::regex SCHEME_PREFIX("[A-Za-z][A-Za-z0-9+.-]*:.*");

constexpr std::size_t MAX_NOMINATIONS = 10;
constexpr std::size_t MAX_NAME = 80;
constexpr std::size_t MAX_TITLE = 120;
// What a card can show, in code points, taken from the page's own cuts: the
// seat and the role as the page cuts them, every other text at the page's
// general cut. A display name is cut a little above the longest name the
// page shows whole, and the ellipsis tells the page that more was there.
constexpr std::size_t MAX_SEAT = 8;
constexpr std::size_t MAX_ROLE = 60;
constexpr std::size_t MAX_DISPLAY_NAME = 32;
// The page takes no picture address longer than this.
constexpr std::size_t MAX_LINK = 4096;
// Appended after the cut, so a shortened display name is 33 code points long, one more than
// MAX_DISPLAY_NAME.
constexpr const char* ELLIPSIS = "\u2026";

using curl_util::UrlHandle;
// Strings handed out by curl_url_get belong to the caller and must be released with curl_free, not
// delete.
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, TextDeleter>;

// Reads one component as curl parsed it, not percent-decoded since the flags are 0. A component
// that the URL lacks, such as a query, comes back as absent.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText owned(raw);
  return std::string(owned.get());
}

using curl_util::ascii_lower;

// The authority of an absolute or scheme-relative reference, as written.
std::string written_authority(const std::string& reference) {
  // For "//Host:080/a" the text from index 2 up to the next slash is taken, giving "Host:080" with
  // its case and port as typed. Without "//" the result is empty.
  std::size_t start = reference.find("//");
  if (start == std::string::npos) return {};
  start += 2;
  std::size_t end = reference.find_first_of("/?#", start);
  return reference.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Scheme and host are lowered because they are compared with lower-case literals; netloc keeps its
// port and case because it is compared with another netloc as text.
struct Parsed {
  std::string scheme;  // lower case
  std::string netloc;  // as written
  std::string host;    // lower case
};

// With flags of 0 curl guesses no scheme and refuses those it does not support, so a bare host
// name or a relative path gives no result here.
std::optional<Parsed> parse_absolute(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return Parsed{ascii_lower(*scheme), written_authority(url), ascii_lower(*host)};
}

// Null, false, empty text, zero and empty containers all count as no address. Any other non-text,
// such as 5 or true, throws and so rejects the whole document, not just this link.
bool present_and_not_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (*it == false || *it == "" || *it == 0) return false;
  if ((it->is_array() || it->is_object()) && it->empty()) return false;
  if (!it->is_string()) throw ParseError(std::string(key) + " is not text");
  return true;
}

// An avatar or logo: https on any host, or http on the origin's own netloc.
OrderedJson accepted_link(const Json& object, const char* key, const std::string& backend_url) {
  // The type check runs first, so a link of a wrong type fails the document even when no backend
  // address is set.
  if (!present_and_not_empty(object, key) || backend_url.empty()) return nullptr;
  auto resolved = resolve_reference(backend_url, object.at(key).get<std::string>());
  if (!resolved || resolved->size() > MAX_LINK) return nullptr;
  // An address is not cut or cleaned: one that carries hidden characters is
  // not taken at all.
  if (strip_hidden(*resolved) != *resolved) return nullptr;
  auto target = parse_absolute(*resolved);
  auto origin = parse_absolute(backend_url);
  if (!target || !origin) return nullptr;
  // A relative reference has taken the origin's authority and passes here even over http. For
  // other http addresses the text decides: "Host" does not match an origin written as "Host:80".
  if (target->scheme == "https" || (target->scheme == "http" && target->netloc == origin->netloc)) return *resolved;
  return nullptr;
}

// A missing, non-text or differently formed colour gives the fallback instead of an error; an
// accepted one keeps its letter case.
std::string colour(const Json& design, const char* key, const char* fallback) {
  auto it = design.find(key);
  if (it != design.end() && it->is_string() && std::regex_match(it->get_ref<const std::string&>(), COLOUR)) {
    return it->get<std::string>();
  }
  return fallback;
}

// Only a missing key fails; a null value is returned and reaches the record as null.
const Json& required(const Json& player, const char* key) {
  auto it = player.find(key);
  if (it == player.end()) throw ParseError(std::string("player lacks ") + key);
  return *it;
}

// The record is built key by key, so a player field that is not named here does not reach the
// page. Unlike the required fields, a nominatedBy that is missing or no list simply gives an empty
// list.
OrderedJson player_record(const Json& player, bool roles_visible, const std::string& backend_url) {
  if (!player.is_object()) throw ParseError("player is not an object");
  OrderedJson nominated = OrderedJson::array();
  auto by = player.find("nominatedBy");
  if (by != player.end() && by->is_array()) {
    // The cut to ten comes before dropping non-texts.
    std::size_t taken = 0;
    for (const auto& name : *by) {
      // Twelve entries whose second is a number give nine names: ten are looked at and the number
      // is skipped.
      if (taken++ == MAX_NOMINATIONS) break;
      if (name.is_string()) nominated.push_back(shown_text(name.get_ref<const std::string&>(), MAX_NAME));
    }
  }
  OrderedJson record = OrderedJson::object();
  record["seatNumber"] = bounded_value(required(player, "seatNumber"), MAX_SEAT);
  record["snapshotPlayerId"] = bounded_value(required(player, "snapshotPlayerId"));
  const Json& name = required(player, "displayName");
  if (name.is_string()) {
    // Cleaned without a cut first, so the size comparison below sees only what the second cut
    // removed. A name of 32 clean code points stays whole, one of 33 loses its last and gets the
    // ellipsis, and stripped hidden characters alone do not add it.
    const std::string shown = shown_text(name.get_ref<const std::string&>(), std::string::npos);
    const std::string cut = cut_code_points(shown, MAX_DISPLAY_NAME);
    record["displayName"] = cut.size() < shown.size() ? cut + ELLIPSIS : cut;
  } else {
    record["displayName"] = bounded_value(name);
  }
  record["avatarUrl"] = accepted_link(player, "avatarUrl", backend_url);
  auto role = player.find("role");
  // The key is written in either case, so a hidden role and a missing one look the same to the
  // page.
  record["role"] = (roles_visible && role != player.end()) ? bounded_value(*role, MAX_ROLE) : OrderedJson(nullptr);
  record["isAlive"] = bounded_value(required(player, "isAlive"));
  record["fouls"] = bounded_value(required(player, "fouls"));
  record["isSpeaking"] = bounded_value(required(player, "isSpeaking"));
  record["isNominated"] = bounded_value(required(player, "isNominated"));
  record["nominatedBy"] = std::move(nominated);
  return record;
}

// The service sends titles as text; anything else is shown in its JSON form.
std::string scalar_or_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : dump_utf8(value);
}

// Plain http is enough only for an origin on this machine, named in one of these two ways; with
// any other http origin the cover keys are left out.
bool covers_allowed(const std::string& backend_url) {
  if (backend_url.empty()) return false;
  auto origin = parse_absolute(backend_url);
  if (!origin) return false;
  return origin->scheme == "https" ||
         (origin->scheme == "http" && (origin->host == "127.0.0.1" || origin->host == "localhost"));
}

}  // namespace

// Expects well-formed UTF-8 and cuts only in front of a lead byte, so no character is split. With
// "aяb" and a count of 2 it stops at "b" and returns the three bytes of "aя". A count of npos
// returns the whole text.
std::string cut_code_points(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// Decodes one code point at a time but copies the original bytes. Decoding is needed because a C1
// control such as U+0085 takes two bytes in UTF-8 and cannot be told by looking at single bytes.
std::string strip_hidden(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    // The marker bits of the lead byte are masked off and each continuation byte adds six bits: D1
    // 8F gives 0x11, then 0x11 << 6 | 0x0F, which is U+044F.
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // The length is checked before the continuation bytes are read, so a sequence broken off at
    // the end of the text is not read past it.
    bool well_formed = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; well_formed && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      well_formed = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no text either.
    static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (well_formed) {
      // The table is indexed by sequence length: C0 80 decodes to 0, which is below the 0x80 that
      // two bytes must at least encode, and is refused.
      well_formed = point >= SMALLEST[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    }
    if (!well_formed) {
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // read from its own start.
      ++i;  // a stray byte is dropped, so what is passed on is always UTF-8
      continue;
    }
    // Controls show as boxes on air; overrides and isolates reorder what
    // viewers read.
    const bool hidden = point < 0x20 || (point >= 0x7F && point <= 0x9F) || (point >= 0x202A && point <= 0x202E) ||
                        (point >= 0x2066 && point <= 0x2069);
    if (!hidden) out.append(text, i, length);
    i += length;
  }
  return out;
}

// Stripping comes first because the cut relies on well-formed UTF-8 and because hidden characters
// must not use up the limit.
std::string shown_text(const std::string& text, std::size_t limit) {
  return cut_code_points(strip_hidden(text), limit);
}

// Recurses through lists and objects. The limit holds for each text separately, not for the sum;
// lists are not shortened, and numbers, booleans and null pass unchanged.
OrderedJson bounded_value(const Json& value, std::size_t limit) {
  if (value.is_string()) return shown_text(value.get_ref<const std::string&>(), limit);
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& element : value) out.push_back(bounded_value(element, limit));
    return out;
  }
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    // Keys that become equal once cleaned or cut share one entry, which keeps the later value.
    for (auto it = value.begin(); it != value.end(); ++it)
      out[shown_text(it.key(), limit)] = bounded_value(it.value(), limit);
    return out;
  }
  return OrderedJson(value);
}

std::optional<std::string> resolve_reference(const std::string& backend_url, const std::string& reference) {
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  // The slash makes the last path segment of the backend address a directory; without it a
  // relative reference would replace that segment instead of being appended.
  const std::string base = backend_url + "/";
  if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it against the first, so the order
  // of these two calls matters.
  if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto path = part(handle.get(), CURLUPART_PATH);
  if (!scheme || !path) return std::nullopt;
  // The library normalises the port ("080" becomes "80"); the authority is
  // rebuilt from the text that supplied it.
  const bool own_authority = std::regex_match(reference, SCHEME_PREFIX) || reference.rfind("//", 0) == 0;
  std::string authority = written_authority(own_authority ? reference : base);
  if (std::regex_match(reference, SCHEME_PREFIX) && reference.compare(reference.find(':') + 1, 2, "//") != 0) {
    return std::nullopt;  // an absolute reference without an authority is no web address
  }
  std::string result = ascii_lower(*scheme) + "://" + authority + *path;
  if (auto query = part(handle.get(), CURLUPART_QUERY)) result += "?" + *query;
  if (auto fragment = part(handle.get(), CURLUPART_FRAGMENT)) result += "#" + *fragment;
  return result;
}

OrderedJson overlay_state(const Json& state, const std::string& backend_url) {
  if (!state.is_object()) throw ParseError("game state is not an object");
  // Only the JSON value true shows roles; a missing key, 1 or the text "true" hides them.
  const bool roles_visible = state.contains("rolesVisible") && state.at("rolesVisible") == true;

  OrderedJson players = OrderedJson::array();
  auto source = state.find("players");
  // A missing list gives no players, whereas a null one is not an array and throws. The design
  // below is treated the same way: missing means defaults, null fails.
  if (source != state.end()) {
    if (!source->is_array()) throw ParseError("players is not a list");
    for (const auto& player : *source) players.push_back(player_record(player, roles_visible, backend_url));
  }

  static const Json NO_DESIGN = Json::object();
  auto design_it = state.find("design");
  if (design_it != state.end() && !design_it->is_object()) throw ParseError("design is not an object");
  const Json& design = design_it == state.end() ? NO_DESIGN : *design_it;

  OrderedJson record = OrderedJson::object();
  record["accent"] = colour(design, "accent", "#80edc3");
  record["cardBackground"] = colour(design, "cardBackground", "#101b2b");
  auto title = design.find("title");
  if (title == design.end() || title->is_null()) {
    record["title"] = "";
  } else {
    record["title"] = shown_text(scalar_or_text(*title), MAX_TITLE);
  }
  const bool covers = covers_allowed(backend_url);
  // A cover that is not accepted leaves its key out altogether, unlike logoUrl, which is then
  // null. The accepted path starts with a slash and is appended directly to the origin.
  for (const char* key : {"standbyImageUrl", "nightImageUrl"}) {
    auto value = design.find(key);
    if (covers && value != design.end() && value->is_string() &&
        std::regex_match(value->get_ref<const std::string&>(), COVER_PATH)) {
      record[key] = backend_url + value->get<std::string>();
    }
  }

  OrderedJson result = OrderedJson::object();
  result["design"] = std::move(record);
  result["logoUrl"] = accepted_link(state, "logoUrl", backend_url);
  result["nightMode"] = state.contains("nightMode") ? bounded_value(state.at("nightMode")) : OrderedJson(nullptr);
  result["players"] = std::move(players);
  result["rolesVisible"] = roles_visible;
  // The fallback covers only a missing key; a phase sent as null stays null.
  result["phase"] = state.contains("phase") ? bounded_value(state.at("phase")) : OrderedJson("unknown");
  result["presentationRevision"] =
      state.contains("presentationRevision") ? bounded_value(state.at("presentationRevision")) : OrderedJson(0);
  return result;
}

}  // namespace velgora
