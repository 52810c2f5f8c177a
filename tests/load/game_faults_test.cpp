// The running program while the game service misbehaves: slow, garbage, huge
// replies, or no answer at all. Whatever it does, the window's drain stays
// prompt, every poll ends in one of the system's status texts, memory stays
// flat over many polls, and the game session still stops within its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fakes/game/fake_game_service.hpp"
#include "game/graphics_session.hpp"
#include "resident_memory.hpp"
#include "running_program.hpp"

namespace velgora {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FakeGameService;
using testing::RunningProgram;
using testing::ScriptedReply;

const std::string GAME = "load-game";
const std::string TOKEN = "load-device-token";
const std::string STATE_PATH = "/v1/broadcast/games/" + GAME + "/state";
const std::string CONNECTED = GraphicsSession::CONNECTED_TEXT;
const std::string OFFLINE = GraphicsSession::OFFLINE_TEXT;

// Short waits so that many polls fit into a few seconds; the session's own
// bound on closing stays as the program has it.
constexpr milliseconds SOCKET_TIMEOUT = 600ms;
constexpr milliseconds EXCHANGE_DEADLINE = 1000ms;
constexpr double CYCLE_WAIT = 0.1;

// Well above the transport's bound on a reply.
const std::size_t HUGE_BYTES = BackendTransport::MAX_REPLY_BYTES * 5 / 2;

// Growth of the resident size that counts as growing.
constexpr std::size_t MEMORY_BOUND = 20u << 20;
// After huge replies the process keeps up to three refused replies' worth
// for good, however many follow (measured: 33 to 50 MB, the same after 5
// polls as after 20, and not handed back by the allocator's trim). A leak of
// one reply per poll would pass 190 MB over the 12 polls these rows measure.
constexpr std::size_t HUGE_PLATEAU_BOUND = 4 * BackendTransport::MAX_REPLY_BYTES;
// A drain that takes longer than this has frozen the window (its period is 100 ms).
constexpr auto DRAIN_BOUND = 100ms;

struct GameFault {
  const char* name;
  // Starts the fault on the running service (it may stop it).
  std::function<void(FakeGameService&)> begin;
  const std::string* status;         // what every poll during the fault ends with
  int warm_up;                       // polls before the memory is first measured
  int polls;                         // polls between the two measurements
  std::size_t bound = MEMORY_BOUND;  // growth that counts as growing
};

void PrintTo(const GameFault& fault, std::ostream* out) { *out << fault.name; }

// Every poll from now on answered with the reply `make` makes (made only when
// the fault begins: some are large).
std::function<void(FakeGameService&)> replies(std::function<ScriptedReply()> make) {
  return [make](FakeGameService& service) { service.script("GET", STATE_PATH, make(), -1); };
}

ScriptedReply body(std::string text, std::string content_type = "application/json") {
  ScriptedReply reply;
  reply.body = std::move(text);
  reply.content_type = std::move(content_type);
  return reply;
}

ScriptedReply huge(bool chunked, bool close_delimited) {
  ScriptedReply reply = body("[" + std::string(HUGE_BYTES, ' ') + "]");
  reply.chunked = chunked;
  reply.close_delimited = close_delimited;
  return reply;
}

// A fresh document (accepted 100 ms before the service's now), answered late
// or a byte at a time.
ScriptedReply slow_document(milliseconds delay, milliseconds trickle = 0ms) {
  Json document = testing::game_document(GAME, 2);
  document["serverNowMs"] = 1'700'000'000'100;
  document["acceptedAtMs"] = 1'700'000'000'000;
  ScriptedReply reply = body(dump_utf8(document));
  reply.delay = delay;
  reply.trickle = trickle;
  return reply;
}

class GameServiceFault : public ::testing::TestWithParam<GameFault> {};

TEST_P(GameServiceFault, TheWindowKeepsDrainingMemoryStaysFlatAndTheSessionStops) {
  const GameFault& fault = GetParam();
  FakeGameService service;
  service.start();
  service.allow_token(TOKEN, GAME);
  service.set_document(GAME, testing::game_document(GAME, 1), true);

  testing::ProgramSetup setup{service.origin()};
  setup.transport.socket_timeout_ms = SOCKET_TIMEOUT.count();
  setup.transport.exchange_deadline_ms = EXCHANGE_DEADLINE.count();
  setup.session.cycle_wait = CYCLE_WAIT;
  RunningProgram program(setup, GAME, TOKEN);
  ASSERT_TRUE(program.drain_until([&] { return program.count_game_text(CONNECTED) > 0; }, 10s))
      << "the healthy service was never read";

  fault.begin(service);
  // Polls that ended while the fault was being set up (a huge reply takes a
  // while to make) are taken first; the one poll that may have been under way
  // when the fault began can still end well: the fault counts from the poll
  // after it.
  program.drain();
  const std::size_t at_fault = program.game_texts().size();
  ASSERT_TRUE(program.drain_until([&] { return program.game_texts().size() > at_fault; }, 10s));
  const std::size_t from = program.game_texts().size();
  auto polls_since = [&] { return program.game_texts().size() - from; };

  // The resident size at its lowest during each poll: a reply in flight
  // comes and goes, what stays is what a poll leaves behind.
  std::map<std::size_t, std::size_t> lowest;
  const std::size_t total = fault.warm_up + fault.polls;
  ASSERT_TRUE(program.drain_until(
      [&] {
        if (const auto resident = testing::resident_bytes()) {
          auto [at, fresh] = lowest.emplace(polls_since(), *resident);
          if (!fresh) at->second = std::min(at->second, *resident);
        }
        return polls_since() >= total;
      },
      60s))
      << "only " << polls_since() << " polls ended";
  auto lowest_of = [&](std::size_t first, std::size_t last) {
    std::optional<std::size_t> low;
    for (auto it = lowest.lower_bound(first); it != lowest.end() && it->first < last; ++it) {
      low = std::min(low.value_or(it->second), it->second);
    }
    return low;
  };
  const auto before = lowest_of(fault.warm_up - 1, fault.warm_up + 1);
  const auto after = lowest_of(total - 2, total);

  const auto texts = program.game_texts();
  for (std::size_t i = from; i < texts.size(); ++i) EXPECT_EQ(texts[i], *fault.status) << "poll " << i - from;

  const auto stopped = program.shut_down();
  EXPECT_LT(program.game_close_took(), 4s) << "the session's own bound on closing";
  EXPECT_GE(program.game_close_took(), 0ms);
  EXPECT_LT(stopped, 8s);
  EXPECT_LT(program.longest_drain(), DRAIN_BOUND) << "over " << program.drains() << " drains";
  RecordProperty("longest_drain_us", std::to_string(program.longest_drain().count()));
  RecordProperty("game_close_ms", std::to_string(program.game_close_took().count()));

  if (before && after) {
    const long long growth = static_cast<long long>(*after) - static_cast<long long>(*before);
    RecordProperty("resident_growth_bytes", std::to_string(growth));
#ifndef VELGORA_SANITIZED
    // A sanitizer's allocator holds freed memory back on purpose.
    EXPECT_LT(growth, static_cast<long long>(fault.bound)) << "over " << fault.polls << " polls";
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GameServiceFault,
    ::testing::Values(
        // Slow: each answer comes well into the wait for it, with room left
        // for a loaded machine.
        GameFault{"answer_late_in_the_timeout", replies([] { return slow_document(SOCKET_TIMEOUT / 2); }), &CONNECTED,
                  1, 4},
        GameFault{"answer_dripping_past_the_deadline", replies([] { return slow_document(0ms, 5ms); }), &OFFLINE, 1, 3},
        // Garbage.
        GameFault{"not_json", replies([] { return body("<<<not json>>>"); }), &OFFLINE, 3, 12},
        GameFault{"json_of_the_wrong_shape", replies([] { return body(R"([{"gameId":"load-game"}])"); }), &OFFLINE, 3,
                  12},
        GameFault{"a_web_page", replies([] { return body("<!doctype html><title>Bad gateway</title>", "text/html"); }),
                  &OFFLINE, 3, 12},
        GameFault{"an_error_status_with_garbage", replies([] {
                    ScriptedReply reply = body("\x01\x02\xff");
                    reply.status = 502;
                    return reply;
                  }),
                  &OFFLINE, 3, 12},
        // Huge.
        GameFault{"huge_with_length", replies([] { return huge(false, false); }), &OFFLINE, 4, 12, HUGE_PLATEAU_BOUND},
        GameFault{"huge_without_length", replies([] { return huge(false, true); }), &OFFLINE, 4, 12,
                  HUGE_PLATEAU_BOUND},
        GameFault{"huge_chunked", replies([] { return huge(true, false); }), &OFFLINE, 4, 12, HUGE_PLATEAU_BOUND},
        // Not at all.
        GameFault{"accepts_and_never_answers", replies([] {
                    ScriptedReply reply;
                    reply.delay = 1h;  // cut short when the service stops
                    return reply;
                  }),
                  &OFFLINE, 1, 3},
        GameFault{"stalls_after_part_of_the_body", replies([] {
                    ScriptedReply reply = slow_document(0ms);
                    reply.stall_after = 10;
                    return reply;
                  }),
                  &OFFLINE, 1, 3},
        GameFault{"refuses_the_connection", [](FakeGameService& service) { service.stop(); }, &OFFLINE, 3, 12}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velgora
