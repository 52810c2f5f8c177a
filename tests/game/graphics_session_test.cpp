/*
 * Drives a GraphicsSession through its real BackendTransport against a FakeGameService, and checks
 * what reaches the callbacks, the stored token, game.json and the service's request log. Most
 * tests call cycle() on the test thread, so one call is one step with a known result; the rest
 * call start() and watch the loop's own thread. Callbacks write to a mutex-guarded Recorder that
 * tests clear between steps. The session reads game.json while it is built, so a stored pairing
 * must be in place before make_session. The later fixtures swap in a credential store that blocks,
 * and a service that is slow or answers nonsense.
 */
#include "game/graphics_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "common/errors.hpp"
#include "fakes/game/fake_game_service.hpp"
#include "game_test_support.hpp"
#include "support/game_state.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace velgora {
namespace {

using testing::FakeGameService;
using testing::ScriptedReply;

// The status texts are compared whole. This one is a prefix: the fake service numbers its pairing
// codes, 100001 for the first pairing and 100002 for the next, so the code in the text also tells
// which pairing is being shown.
const std::string CODE = "Код подключения: ";
const std::string CONNECTED = "Игра подключена";
const std::string STALE = "Показан последний полученный состав; данные игры устарели, роли и выделение скрыты";
const std::string REVOKED = "Доступ отозван. Переподключите игру в кабинете клуба";
const std::string OFFLINE = "Нет связи с Velgora; подключение повторится";

// Published when a cycle ends without the session ever having held a document. It is compared as
// serialized text, so the order of the members counts as well as their values.
const std::string INVALIDATED_START =
    R"({"version":0,"stale":true,"synthetic":false,"phase":"unknown","players":[],"rolesVisible":false})";
// Published by a re-pair. It is a different text from INVALIDATED_START, with fewer members in
// another order, so a test can tell a reset from a plain invalidation.
const std::string RESET = R"({"version":0,"phase":"unknown","stale":true,"players":[]})";

// Seat 1 speaks and is the don; seat 2 is nominated by seat 1.
Json player(int seat) {
  // The two seats carry different marks so that redaction can be checked mark by mark: role and
  // speaking on seat 1, nomination on seat 2. The nominators are an array in both cases, with one
  // name for seat 2 and empty for seat 1.
  return testing::PlayerState(seat)
      .speaking(seat == 1)
      .nominated(seat == 2)
      .nominated_by(seat == 2 ? Json{"Игрок 1"} : Json::array())
      .role(seat == 1 ? "don" : "citizen")
      .json();
}

// A document of `game` at `version`; `age_ms` old at the service's clock.
Json document(const std::string& game, int version, int revision = 0, int age_ms = 100) {
  // Age is the gap between the two times: the default gives 1'700'000'000'100 against
  // 1'700'000'000'000, which is 100 ms and fresh, while 16000 gives a document 16 s old. Both
  // times belong to the service, so the machine's own date plays no part.
  return testing::GameState()
      .game(game)
      .version(version)
      .revision(revision)
      .times(1'700'000'000'000 + age_ms, 1'700'000'000'000)
      .phase("day")
      .roles_visible(true)
      .logo_url("/logo.png")
      .design({{"accent", "#112233"},
               {"nightImageUrl",
                "/assets/broadcast-covers/0123abcd-0123-4567-89ab-0123456789ab/" + std::string(64, 'b') + ".jpg"}})
      .players({player(1), player(2)})
      .json();
}

// What the session handed to its callbacks, safe to read from the test thread.
struct Recorder {
  // Guards the three lists below. Once start() has been called the callbacks run on the session's
  // thread while the test reads.
  std::mutex mutex;
  std::vector<OrderedJson> published;
  std::vector<std::string> statuses;
  // The document handed to on_state with its round trip time. An invalidation shows up here as a
  // null document with a time of 0.
  std::vector<std::pair<Json, std::int64_t>> hooked;

  // Returns a copy made under the lock, so the caller can loop over it while the session goes on
  // publishing. A reference would be read after the lock was released.
  std::vector<OrderedJson> states() {
    std::lock_guard lock(mutex);
    return published;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  std::vector<std::pair<Json, std::int64_t>> hooks() {
    std::lock_guard lock(mutex);
    return hooked;
  }
  // Empties all three lists in one step. The session posts a state and its status text in separate
  // calls, though, so with the loop running a clear can fall between them and leave the text of a
  // cycle whose state is gone.
  void clear() {
    std::lock_guard lock(mutex);
    published.clear();
    statuses.clear();
    hooked.clear();
  }
};

// The session is a local of each test body, so it is destroyed before these members. That order
// matters, because its callbacks and its clock capture this fixture and may run on its thread
// until it has been closed.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { service.start(); }

  // With `live`, the session runs on the real monotonic clock with the
  // given (short) timings instead of the test's hand-driven clock.
  std::unique_ptr<GraphicsSession> make_session(std::optional<std::pair<SessionTimings, TransportTimings>> live = {}) {
    auto transport = std::make_shared<BackendTransport>(service.origin(), account.name, account.store,
                                                        live ? live->second : TransportTimings{});
    GraphicsSession::Clock session_clock;
    // Without live timings the session sees time stand still until a test assigns the clock, so
    // timeouts are reached by setting a number instead of sleeping. With live timings the Clock
    // stays empty and the session falls back to its own.
    if (!live) session_clock = [this] { return clock.load(); };
    auto session = std::make_unique<GraphicsSession>(
        root.path(),
        [this](OrderedJson state) {
          std::lock_guard lock(recorder.mutex);
          recorder.published.push_back(std::move(state));
        },
        [this](const std::string& text) {
          std::lock_guard lock(recorder.mutex);
          recorder.statuses.push_back(text);
        },
        transport, session_clock, live ? live->first : SessionTimings{});
    // Set before the session is handed to the test, hence before any start(), so the thread never
    // sees the hook half assigned.
    session->on_state = [this](const Json& state, std::int64_t rtt) {
      std::lock_guard lock(recorder.mutex);
      recorder.hooked.emplace_back(state, rtt);
    };
    return session;
  }

  // A device paired with `game` before this start of the program.
  void paired_with(const std::string& game, const std::string& token) {
    // A pairing lives in three places that have to agree: the token in the credential store, the
    // game id in game.json and the service's list of accepted tokens. Call this before
    // make_session; a session already built has read game.json.
    account.store->save_token(account.name, token);
    root.write("game.json", dump_utf8(Json{{"gameId", game}}));
    service.allow_token(token, game);
  }

  FakeGameService service;
  testing::ScopedAccount account;
  testing::TempDir root;
  Recorder recorder;
  // Seconds, as the session's clock counts them. Atomic because a started session reads it from
  // its own thread.
  std::atomic<double> clock{1000.0};
};

TEST_F(SessionTest, FirstStartPairsShowsTheCodeAndPollsInTheSameCycle) {
  auto session = make_session();
  EXPECT_TRUE(recorder.states().empty());  // building publishes nothing
  session->cycle();
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/broadcast/pairings");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].target, "/v1/broadcast/pairings/poll");
  const Json poll = parse_json(requests[1].body);
  EXPECT_EQ(poll.size(), 2u);
  EXPECT_EQ(poll["pairingId"], "pairing-1");  // sent back as the service gave them
  EXPECT_EQ(poll["pollToken"].get<std::string>().rfind("poll-", 0), 0u);
  // The code is posted twice in one cycle: once when the pairing is made and again after the poll
  // that finds it not yet approved. When the poll brings a grant, the second text is CONNECTED
  // instead.
  EXPECT_EQ(recorder.texts(), (std::vector<std::string>{CODE + "100001", CODE + "100001"}));
  ASSERT_EQ(recorder.states().size(), 1u);
  EXPECT_EQ(dump_utf8(recorder.states()[0]), INVALIDATED_START);
  ASSERT_EQ(recorder.hooks().size(), 1u);
  EXPECT_TRUE(recorder.hooks()[0].first.is_null());

  session->cycle();
  // The second cycle polls the pairing it already holds: still one pairing request, now two polls.
  // A new pairing on each cycle would change the code while someone is typing it in.
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings"), 1u);
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings/poll"), 2u);
  EXPECT_EQ(recorder.states().size(), 2u);
  EXPECT_EQ(recorder.hooks().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "game.json"));
}

// The cycle that receives the grant saves the token and writes game.json, but does not leave a
// state request to check; the state is asked for in the next cycle, with the new token in its
// Authorization header.
TEST_F(SessionTest, AGrantStoresTheTokenAndTheGameThenPollingBegins) {
  service.approve_pairings("g-7", "device-token-7");
  service.set_document("g-7", document("g-7", 3), true);
  auto session = make_session();
  session->cycle();
  EXPECT_EQ(account.store->read_token(account.name), std::optional<std::string>("device-token-7"));
  EXPECT_EQ(testing::slurp(root.path() / "game.json"), R"({"gameId":"g-7"})");
  EXPECT_EQ(recorder.texts(), (std::vector<std::string>{CODE + "100001", CONNECTED}));

  recorder.clear();
  session->cycle();
  const auto last = service.requests().back();
  EXPECT_EQ(last.target, "/v1/broadcast/games/g-7/state");
  EXPECT_EQ(last.header("Authorization"), "Bearer device-token-7");
  ASSERT_EQ(recorder.states().size(), 1u);
  const OrderedJson state = recorder.states()[0];
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  // OrderedJson keeps members in the order they were inserted, so this pins the order of the
  // published state and not just the set of its names.
  EXPECT_EQ(keys, (std::vector<std::string>{"design", "logoUrl", "nightMode", "players", "rolesVisible", "phase",
                                            "presentationRevision", "gameId", "version", "synthetic", "stale"}));
  EXPECT_EQ(state["gameId"], "g-7");
  EXPECT_EQ(state["version"], 3);
  EXPECT_EQ(state["stale"], false);
  EXPECT_EQ(state["rolesVisible"], true);
  EXPECT_EQ(state["players"][0]["role"], "don");
  // The document does carry a logo and a night image; neither passes the projection here. The logo
  // stays as a null member while the cover's key is left out altogether.
  EXPECT_TRUE(state["logoUrl"].is_null());
  EXPECT_FALSE(state["design"].contains("nightImageUrl"));
  EXPECT_EQ(recorder.texts(), std::vector<std::string>{CONNECTED});
  ASSERT_EQ(recorder.hooks().size(), 1u);
  EXPECT_EQ(recorder.hooks()[0].first["gameId"], "g-7");
}

TEST_F(SessionTest, ANewStartReadsTheStoredPairing) {
  paired_with("g-1", "tok-1");
  service.set_document("g-1", document("g-1", 1), true);
  auto session = make_session();
  session->cycle();
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings"), 0u);
  EXPECT_EQ(service.count("GET", "/v1/broadcast/games/g-1/state"), 1u);
  EXPECT_EQ(recorder.texts(), std::vector<std::string>{CONNECTED});
}

// A 404 on the poll means the pairing no longer exists. The session drops it and reports the
// failure in that cycle, then makes a new pairing in the next one, which is why two cycles are
// needed to see code 100002.
TEST_F(SessionTest, AGoneParingMakesANewOneWithANewCode) {
  ScriptedReply gone;
  gone.status = 404;
  service.script("POST", "/v1/broadcast/pairings/poll", gone);
  auto session = make_session();
  session->cycle();
  EXPECT_FALSE(session->pairing_held());
  EXPECT_EQ(recorder.texts().back(), OFFLINE);
  session->cycle();
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings"), 2u);
  EXPECT_EQ(recorder.texts().back(), CODE + "100002");
}

// Within one game a document is compared by version first and revision second, and an equal pair
// is taken again. After 5.0, 4.9 is dropped because 4 is below 5 whatever the revision; after 5.1,
// 5.0 is dropped. A change of game starts afresh: g2 at 1.0 is taken after g1 at 6.0, and then g1
// at 1.0 is taken because g2 was the last game seen.
TEST_F(SessionTest, OlderVersionsOfTheSameGameAreDropped) {
  auto session = make_session();
  struct Row {
    std::string game;
    int version;
    int revision;
    bool accepted;
  };
  const std::vector<Row> rows{{"g1", 5, 0, true}, {"g1", 5, 0, true},  {"g1", 4, 9, false},
                              {"g1", 5, 1, true}, {"g1", 5, 0, false}, {"g1", 6, 0, true},
                              {"g2", 1, 0, true}, {"g1", 1, 0, true},  {"g1", 0, 7, false}};
  for (const auto& row : rows) {
    // Cleared for each row, so the counts below prove that a dropped document reaches none of the
    // three callbacks and an accepted one reaches each exactly once.
    recorder.clear();
    EXPECT_EQ(session->accept(document(row.game, row.version, row.revision), 20), row.accepted)
        << row.game << " " << row.version << "." << row.revision;
    EXPECT_EQ(recorder.states().size(), row.accepted ? 1u : 0u);
    EXPECT_EQ(recorder.texts().size(), row.accepted ? 1u : 0u);
    EXPECT_EQ(recorder.hooks().size(), row.accepted ? 1u : 0u);
    if (row.accepted) {
      EXPECT_EQ(recorder.hooks()[0].second, 20);
    }
  }
}

// Staleness has two sources. The first document is 16 s old by the service's times with no round
// trip; the second is only 100 ms old, and the round trip of 3001 ms alone makes it stale. A stale
// document loses nominations as well, unlike a lost contact, which keeps them.
TEST_F(SessionTest, StaleDocumentsArePublishedRedacted) {
  auto session = make_session();
  ASSERT_TRUE(session->accept(document("g1", 1, 0, 16000), 0));
  const OrderedJson state = recorder.states().back();
  EXPECT_EQ(state["stale"], true);
  EXPECT_EQ(state["rolesVisible"], false);
  EXPECT_TRUE(state["players"][0]["role"].is_null());
  EXPECT_EQ(state["players"][1]["isNominated"], false);
  EXPECT_EQ(recorder.texts().back(), STALE);
  // A slow answer makes otherwise fresh data stale.
  ASSERT_TRUE(session->accept(document("g1", 2), 3001));
  EXPECT_EQ(recorder.states().back()["stale"], true);
}

TEST_F(SessionTest, RePairingResetsEverythingButTheStoredToken) {
  paired_with("g-1", "tok-1");
  service.set_document("g-1", document("g-1", 8), true);
  auto session = make_session();
  session->cycle();
  ASSERT_EQ(recorder.texts().back(), CONNECTED);
  recorder.clear();
  service.clear_requests();

  // The request is carried out by the next cycle, which resets and then pairs anew in the same
  // pass. The state request count of 0 shows that the old game is not polled once more on the way.
  session->request_re_pair();
  session->cycle();
  EXPECT_EQ(testing::slurp(root.path() / "game.json"), "{}");
  ASSERT_FALSE(recorder.states().empty());
  EXPECT_EQ(dump_utf8(recorder.states()[0]), RESET);
  // The pair (-1, -1) lies below every version used here. Without this reset, version 1 at the end
  // of the test would be dropped as older than version 8 of the same game.
  EXPECT_EQ(session->last_version(), (std::pair<std::int64_t, std::int64_t>{-1, -1}));
  EXPECT_EQ(session->transport().token(), std::nullopt);
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings"), 1u);
  EXPECT_EQ(service.count("GET", "/v1/broadcast/games/g-1/state"), 0u);
  // Only the transport forgets the token. The stored one stays until a later grant saves over it,
  // while game.json is already emptied.
  EXPECT_EQ(account.store->read_token(account.name), std::optional<std::string>("tok-1"));
  EXPECT_EQ(recorder.texts().back(), CODE + "100001");

  // The first document after re-pairing is taken whatever its version.
  EXPECT_TRUE(session->accept(document("g-1", 1), 0));
}

TEST_F(SessionTest, AFailedResetOfGameJsonStillResetsAndTheLoopGoesOn) {
  paired_with("g-1", "tok-1");
  auto session = make_session();
  // The swap has to come after make_session, since building the session reads game.json. A
  // directory of that name makes the write fail, yet the reset state is still published; the
  // failure costs only that cycle, which sends no request.
  std::filesystem::remove(root.path() / "game.json");
  std::filesystem::create_directory(root.path() / "game.json");  // cannot be overwritten
  session->request_re_pair();
  session->cycle();
  EXPECT_EQ(recorder.texts(), std::vector<std::string>{OFFLINE});
  EXPECT_EQ(dump_utf8(recorder.states().at(0)), RESET);
  EXPECT_TRUE(service.requests().empty());
  session->cycle();  // the next cycle pairs
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings"), 1u);
}

// A link planted as game.json is not written through: the outside file keeps
// its content, the reset still happens and the loop goes on.
TEST_F(SessionTest, TheResetDoesNotWriteThroughALink) {
  paired_with("g-1", "tok-1");
  auto session = make_session();
  testing::TempDir outside;
  const auto target = outside.write("victim.json", "keep");
  std::filesystem::remove(root.path() / "game.json");
  std::filesystem::create_symlink(target, root.path() / "game.json");
  session->request_re_pair();
  session->cycle();
  EXPECT_EQ(testing::slurp(target), "keep");
  // symlink_status looks at the link itself, where status would follow it to the target. The check
  // is that the reset left the link in place, besides leaving its target alone.
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(root.path() / "game.json")));
  EXPECT_EQ(dump_utf8(recorder.states().at(0)), RESET);
  session->cycle();  // the next cycle pairs
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings"), 1u);
}

TEST_F(SessionTest, RevocationInvalidatesAndRetriesWithTheSameToken) {
  // Both refusals run on the same fixture. The token revoked in the first pass is allowed again at
  // the top of the second, so each pass begins with a working connection and has a published state
  // to redact.
  for (int status : {401, 403}) {
    testing::TempDir fresh_root;
    paired_with("g-1", "tok-1");
    service.allow_token("tok-1", "g-1");
    service.set_document("g-1", document("g-1", 2), true);
    auto session = make_session();
    session->cycle();
    recorder.clear();
    service.revoke_token("tok-1", status);
    // cycle() returns how long to wait before the next one. A refusal gets its own wait, apart
    // from the cycle_wait that other failures return.
    EXPECT_EQ(session->cycle(), SessionTimings{}.revoked_wait);
    ASSERT_EQ(recorder.states().size(), 1u);
    const OrderedJson state = recorder.states()[0];
    EXPECT_EQ(state["stale"], true);
    EXPECT_TRUE(state["players"][0]["role"].is_null());
    EXPECT_EQ(state["players"][0]["isSpeaking"], false);
    EXPECT_EQ(recorder.texts(), std::vector<std::string>{REVOKED});
    // The token is kept after a refusal, so access given back by the service works without a new
    // pairing.
    EXPECT_EQ(session->transport().token(), std::optional<std::string>("tok-1"));
    session->cycle();
    EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer tok-1");
  }
}

// With about a second between tries, requests at roughly 0, 1 and 2 s fall inside the 2.5 s, so 3
// are expected and 2 are allowed for a slow machine. A loop that retried at the normal cadence
// would go over the upper bound.
TEST_F(SessionTest, RevocationRepeatsAboutEverySecond) {
  paired_with("g-1", "tok-1");
  service.revoke_token("tok-1", 401);
  auto session = make_session();
  session->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  session->close();
  const auto gets = service.count("GET", "/v1/broadcast/games/g-1/state");
  EXPECT_GE(gets, 2u);
  EXPECT_LE(gets, 3u);
  for (const auto& text : recorder.texts()) EXPECT_EQ(text, REVOKED);
}

TEST_F(SessionTest, LostContactClearsRolesAndSpeakingButKeepsNominations) {
  paired_with("g-1", "tok-1");
  service.set_document("g-1", document("g-1", 2), true);
  auto session = make_session();
  session->cycle();
  ScriptedReply broken;
  broken.status = 500;
  // The count of -1 keeps the 500 in force for all the cycles below; a script without it serves a
  // single request.
  service.script("GET", "/v1/broadcast/games/g-1/state", broken, -1);
  recorder.clear();

  // The last good contact was at 1000, so this is a gap of exactly 15 s and the limit is not yet
  // passed: the status changes but the picture stays. At 1015.5 the gap is over the limit, and
  // each failing cycle from then on publishes the redacted state again, hence two states for two
  // cycles.
  clock = 1015.0;  // exactly 15 s: not yet lost
  session->cycle();
  EXPECT_TRUE(recorder.states().empty());
  EXPECT_EQ(recorder.texts(), std::vector<std::string>{OFFLINE});

  clock = 1015.5;
  session->cycle();
  session->cycle();
  ASSERT_EQ(recorder.states().size(), 2u);
  const OrderedJson state = recorder.states().back();
  EXPECT_EQ(state["stale"], true);
  EXPECT_EQ(state["rolesVisible"], false);
  EXPECT_EQ(state["gameId"], "g-1");
  ASSERT_EQ(state["players"].size(), 2u);
  EXPECT_TRUE(state["players"][0]["role"].is_null());
  EXPECT_EQ(state["players"][0]["isSpeaking"], false);
  EXPECT_EQ(state["players"][1]["isNominated"], true);
  EXPECT_EQ(state["players"][1]["nominatedBy"], OrderedJson{"Игрок 1"});
  ASSERT_EQ(recorder.hooks().size(), 2u);
  for (const auto& [hooked, rtt] : recorder.hooks()) {
    EXPECT_TRUE(hooked.is_null());
    EXPECT_EQ(rtt, 0);
  }
}

TEST_F(SessionTest, ADocumentWithoutServerTimeFailsTheCycleAndPublishesNothing) {
  paired_with("g-1", "tok-1");
  service.set_document("g-1", document("g-1", 2), true);
  auto session = make_session();
  session->cycle();
  recorder.clear();
  Json broken = document("g-1", 3);
  // Without the server's time the age of the document cannot be worked out. The cycle fails before
  // anything is recorded, so the last public state is still version 2 and the version 3 in this
  // document leaves no trace.
  broken.erase("serverNowMs");
  service.set_document("g-1", broken);
  session->cycle();
  EXPECT_TRUE(recorder.states().empty());
  EXPECT_TRUE(recorder.hooks().empty());
  EXPECT_EQ(recorder.texts(), std::vector<std::string>{OFFLINE});
  EXPECT_EQ(session->last_public()["version"], 2);
}

TEST_F(SessionTest, FailedCyclesPostTheNoConnectionText) {
  paired_with("g-1", "tok-1");
  auto session = make_session();
  struct Row {
    int status;
    std::string body;
  };
  // Four ways to fail: an error status, a body that is not JSON, JSON that is not an object, and a
  // redirect, which counts as a failure too. Each is scripted for one request, and each must give
  // the same text and the same wait.
  for (const Row& row : std::vector<Row>{{500, "{}"}, {200, "not json"}, {200, "[1,2]"}, {302, "{}"}}) {
    ScriptedReply reply;
    reply.status = row.status;
    reply.body = row.body;
    service.script("GET", "/v1/broadcast/games/g-1/state", reply);
    recorder.clear();
    EXPECT_EQ(session->cycle(), SessionTimings{}.cycle_wait);
    EXPECT_EQ(recorder.texts(), std::vector<std::string>{OFFLINE}) << row.status << " " << row.body;
  }
}

TEST_F(SessionTest, TheGameIdStaysOneSegmentOfThePath) {
  paired_with("../admin?x=1#", "tok-1");
  auto session = make_session();
  session->cycle();
  // Slash, question mark, equals and hash are percent-encoded while the dots stay as they are.
  // Unencoded, the id would add a path segment and then cut the rest of the path off as a query
  // and a fragment.
  EXPECT_EQ(service.requests().at(0).target, "/v1/broadcast/games/..%2Fadmin%3Fx%3D1%23/state");
}

// Text that does not parse stops the build with a ParseError instead of being taken for an
// unpaired device. JSON of the wrong shape is treated differently, as the next test shows.
TEST_F(SessionTest, DamagedGameJsonStopsTheStart) {
  root.write("game.json", "{not json");
  EXPECT_THROW(make_session(), ParseError);
}

TEST_F(SessionTest, GameJsonThatIsNotAnObject) {
  root.write("game.json", "[1]");
  {
    auto session = make_session();  // no token: pairing goes on
    service.approve_pairings("g-5", "tok-5");
    session->cycle();
    EXPECT_EQ(testing::slurp(root.path() / "game.json"), R"({"gameId":"g-5"})");
  }
  // The first session saved tok-5 in the credential store, and that outlives it. Spoiling
  // game.json again leaves a token without a game, so this session can neither poll g-5 nor report
  // a connection.
  root.write("game.json", "[1]");
  auto session = make_session();  // token stored: every cycle fails
  session->cycle();
  session->cycle();
  EXPECT_EQ(recorder.texts().back(), OFFLINE);
  EXPECT_EQ(service.count("GET", "/v1/broadcast/games/g-5/state"), 0u);
}

TEST_F(SessionTest, CloseReturnsWithinFourSecondsWhileARequestHangs) {
  paired_with("g-1", "tok-1");
  ScriptedReply hang;
  hang.delay = std::chrono::seconds(30);
  service.script("GET", "/v1/broadcast/games/g-1/state", hang, -1);
  auto session = make_session();
  session->start();
  // Wait until the request has arrived, so that close() really meets a transfer in progress. The
  // reply would take 30 s, so finishing within 4 s means the request was cut short and not waited
  // out.
  ASSERT_TRUE(service.wait_for("GET", "/v1/broadcast/games/g-1/state", 1));
  const auto started = std::chrono::steady_clock::now();
  session->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(SessionTest, ShutdownInvalidateInterleavesSafelyWithTheLoop) {
  paired_with("g-1", "tok-1");
  service.set_document("g-1", document("g-1", 1), true);
  auto session = make_session();
  session->start();
  // The loop sends one request at a time, so a second one means the first document has been dealt
  // with. The 50 calls, 5 ms apart, then spread over at least 250 ms of a running loop.
  ASSERT_TRUE(service.wait_for("GET", "/v1/broadcast/games/g-1/state", 2));
  for (int i = 0; i < 50; ++i) {
    session->invalidate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  session->invalidate();
  session->close();
  // Checked after close(), when the thread can publish nothing more: the last word must be the
  // invalidated state, however the two threads interleaved.
  EXPECT_EQ(recorder.states().back()["stale"], true);
  EXPECT_EQ(session->last_public()["stale"], true);
}

TEST_F(SessionTest, AFailedTokenSaveKeepsThePairingForTheNextPoll) {
  // Reports no stored token and fails each save. The grant must then have no effect at all: no
  // token in the transport, no game.json, and the pairing still held, so the second cycle polls it
  // again instead of making another.
  class RefusingStore : public CredentialStore {
   public:
    std::optional<std::string> read_token(const std::string&) override { return std::nullopt; }
    void save_token(const std::string&, const std::string&) override {
      throw OperationFailed("secret_service_write_failed");
    }
    void delete_token(const std::string&) override {}
  };
  service.approve_pairings("g-2", "tok-2");
  auto transport = std::make_shared<BackendTransport>(service.origin(), "acct", std::make_shared<RefusingStore>());
  GraphicsSession session(
      root.path(), {}, [this](const std::string& text) { recorder.statuses.push_back(text); }, transport);
  session.cycle();
  EXPECT_EQ(recorder.statuses.back(), OFFLINE);
  EXPECT_TRUE(session.pairing_held());
  EXPECT_EQ(transport->token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "game.json"));
  session.cycle();
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings"), 1u);
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings/poll"), 2u);
}

// A store whose read or save waits the way an unlock prompt nobody answers
// does, until its owner interrupts it; or whose read fails at once.
class PromptingStore : public CredentialStore {
 public:
  enum class Waits { on_read, on_save, never };

  // The stored token is what read_token returns once it gets past the waiting and the failure
  // switch; with no value the session has to pair.
  explicit PromptingStore(Waits waits, std::optional<std::string> stored = std::nullopt)
      : waits_(waits), stored_(std::move(stored)) {}

  std::optional<std::string> read_token(const std::string&) override {
    // Counted before any waiting or failure, so a read that never returns still shows up as one.
    ++reads;
    if (waits_ == Waits::on_read) wait();
    if (fail_reads) throw OperationFailed("secret_service_read_failed");
    return stored_;
  }
  void save_token(const std::string&, const std::string& token) override {
    if (waits_ == Waits::on_save) wait();
    stored_ = token;
  }
  void delete_token(const std::string&) override {}
  // The flag is never cleared, so a call that begins after the interrupt also throws at once. This
  // closes the gap where close() comes just before the store is asked.
  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

  // Returns false if the store was not asked within the bound. The predicate also covers a call
  // that came before this wait began.
  bool wait_until_asked(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return asked_; });
  }

  std::atomic<int> reads{0};
  // A plain bool, so set it before start(); the session's thread reads it without a lock.
  bool fail_reads = false;

 private:
  // One condition variable serves two waiters: the test waiting for asked_ and the session's
  // thread waiting for interrupted_. That is why both sides use notify_all. There is no time limit
  // here, so a session that failed to interrupt its store would hang in close().
  void wait() {
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return interrupted_; });
    throw Interrupted();
  }

  Waits waits_;
  std::optional<std::string> stored_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool interrupted_ = false;
};

// The session as the program builds it: the stored token is read on its own
// thread, with the program's own close bound.
class DeferredReadTest : public SessionTest {
 protected:
  std::unique_ptr<GraphicsSession> deferred_session(std::shared_ptr<CredentialStore> store) {
    // With on_load the transport does not touch the store while it is built; the read is left to
    // the session's thread. The other fixtures use the transport's default.
    auto transport = std::make_shared<BackendTransport>(service.origin(), account.name, std::move(store),
                                                        TransportTimings{}, BackendTransport::TokenRead::on_load);
    SessionTimings timings;
    timings.cycle_wait = 0.05;
    auto session = std::make_unique<GraphicsSession>(
        root.path(), GraphicsSession::Publish{},
        [this](const std::string& text) {
          std::lock_guard lock(recorder.mutex);
          recorder.statuses.push_back(text);
        },
        transport, GraphicsSession::Clock{}, timings);
    // Runs on the session's thread. The exception is kept as a pointer so that the test can
    // rethrow it on its own thread and check its type and text.
    session->on_failure = [this](const std::exception_ptr& error) {
      std::lock_guard lock(failure_mutex);
      failure = error;
      failure_seen.notify_all();
    };
    return session;
  }

  std::mutex failure_mutex;
  std::condition_variable failure_seen;
  std::exception_ptr failure;
};

struct WaitingStoreRow {
  const char* name;
  PromptingStore::Waits waits;
  bool approve;  // the service grants the pairing, so the token is saved
};

// GoogleTest finds this by name and prints the row's name in its messages in place of the raw
// bytes of the struct.
void PrintTo(const WaitingStoreRow& row, std::ostream* out) { *out << row.name; }

class StoreThatWaits : public DeferredReadTest, public ::testing::WithParamInterface<WaitingStoreRow> {};

// The store may wait for a person as long as it likes: building the session
// never asks it, and closing ends its call and the thread within the bound.
TEST_P(StoreThatWaits, NeitherTheBuildNorTheCloseWaitsForIt) {
  const WaitingStoreRow& row = GetParam();
  if (row.approve) service.approve_pairings("g-3", "tok-3");
  auto store = std::make_shared<PromptingStore>(row.waits);
  auto session = deferred_session(store);
  EXPECT_EQ(store->reads, 0) << "the window's thread read the store";
  EXPECT_FALSE(session->transport().token_loaded());

  session->start();
  ASSERT_TRUE(store->wait_until_asked(std::chrono::seconds(5)));
  const auto texts = recorder.texts();
  // The waiting text comes first in both rows, because the stored token is read before anything
  // else. In the saving row the read returns at once and pairing texts follow; in the reading row
  // nothing may follow, since the store has not answered.
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), GraphicsSession::STORE_WAIT_TEXT);
  if (row.waits == PromptingStore::Waits::on_read) {
    EXPECT_EQ(texts, std::vector<std::string>{GraphicsSession::STORE_WAIT_TEXT});
    EXPECT_TRUE(service.requests().empty()) << "polled before the token was read";
  }

  // The time covers both close() and the destructor, so a thread left running by close() would be
  // caught at the join.
  const auto started = std::chrono::steady_clock::now();
  session->close();
  session.reset();  // joins the thread: it must have ended
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  std::lock_guard lock(failure_mutex);
  EXPECT_FALSE(failure) << "an interrupted call is no failure of the store";
}

INSTANTIATE_TEST_SUITE_P(
    Prompt, StoreThatWaits,
    ::testing::Values(WaitingStoreRow{"reading_the_stored_token", PromptingStore::Waits::on_read, false},
                      WaitingStoreRow{"saving_a_granted_token", PromptingStore::Waits::on_save, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeferredReadTest, AStoreThatCannotBeReadEndsTheSessionThroughItsFailureHook) {
  auto store = std::make_shared<PromptingStore>(PromptingStore::Waits::never);
  store->fail_reads = true;
  auto session = deferred_session(store);
  session->start();
  {
    std::unique_lock lock(failure_mutex);
    // The predicate handles a failure that arrived before this wait, whose notification would
    // otherwise be missed. The lock is held through the block, so the pointer cannot change while
    // it is rethrown.
    ASSERT_TRUE(failure_seen.wait_for(lock, std::chrono::seconds(5), [this] { return failure != nullptr; }));
    try {
      std::rethrow_exception(failure);
    } catch (const OperationFailed& error) {
      EXPECT_STREQ(error.what(), "secret_service_read_failed");
    } catch (...) {
      ADD_FAILURE() << "not the store's own failure";
    }
  }
  const auto started = std::chrono::steady_clock::now();
  session->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "the thread had ended";
  EXPECT_EQ(recorder.texts(), std::vector<std::string>{GraphicsSession::STORE_WAIT_TEXT});
  EXPECT_TRUE(service.requests().empty());
  // One read in all: a store that fails ends the session's thread and is not asked again.
  EXPECT_EQ(store->reads, 1);
}

TEST_F(DeferredReadTest, TheTokenReadOnTheSessionsThreadIsTheOnePolledWith) {
  paired_with("g-1", "tok-1");
  service.set_document("g-1", document("g-1", 1), true);
  auto session = deferred_session(account.store);
  EXPECT_FALSE(session->transport().token_loaded());
  session->start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits for the second text, which follows the first answered poll, and gives up after 5 s. A
  // timeout is then reported by the checks below instead of hanging the run.
  while (recorder.texts().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  session->close();
  ASSERT_FALSE(service.requests().empty());
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer tok-1");
  const auto texts = recorder.texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], GraphicsSession::STORE_WAIT_TEXT);
  EXPECT_EQ(texts[1], CONNECTED);
}

}  // namespace
}  // namespace velgora

namespace velgora {
namespace {

// However the service keeps the poll waiting, the link must not freeze: the
// roles and the speaking mark leave the air within the contact timeout plus
// one cycle, the loop keeps polling at its cadence, and the status line says
// what is happening.
struct SlowService {
  const char* name;
  // A plain function pointer, which the lambdas in the rows convert to because they capture
  // nothing. It is applied to the running service in the middle of the test.
  void (*fault)(FakeGameService&);
  friend void PrintTo(const SlowService& row, std::ostream* out) { *out << row.name; }
};

class SlowServiceTest : public SessionTest, public ::testing::WithParamInterface<SlowService> {};

TEST_P(SlowServiceTest, CannotHoldTheLoop) {
  // Short timings keep the test to seconds. They need the real clock, so they go in through the
  // live argument of make_session; the bound on the elapsed time is worked out from these same
  // values.
  const SessionTimings session_timings{0.1, 0.2, 1.5, 2.0};
  const TransportTimings transport_timings{400, 700};
  const std::string state_path = "/v1/broadcast/games/g-1/state";
  paired_with("g-1", "tok-1");
  service.set_document("g-1", document("g-1", 1), true);
  auto session = make_session(std::pair{session_timings, transport_timings});
  // Searches a copy of the published states and returns the first match by value, so the result
  // stays valid while the loop publishes more.
  auto first = [this](auto&& predicate) -> std::optional<OrderedJson> {
    for (const auto& state : recorder.states()) {
      if (predicate(state)) return state;
    }
    return std::nullopt;
  };
  session->start();
  // The default makes a state without the member count as stale, so a missing field cannot pass
  // for a fresh state. The predicate further down picks its defaults the same way, so that absence
  // never matches.
  auto fresh = [](const OrderedJson& state) { return state.value("stale", true) == false; };
  ASSERT_TRUE(testing::wait_until([&] { return first(fresh).has_value(); }, std::chrono::seconds(5)));
  ASSERT_EQ(first(fresh)->at("players").at(0).at("isSpeaking"), true);

  GetParam().fault(service);
  const auto faulted = std::chrono::steady_clock::now();
  recorder.clear();
  auto invalidated = [](const OrderedJson& state) {
    return state.value("stale", false) == true && state.value("rolesVisible", true) == false &&
           state.at("players").size() == 2 && state["players"][0]["role"].is_null() &&
           state["players"][0]["isSpeaking"] == false;
  };
  // The 8 s only keeps a broken run from hanging; the real demand on the time is the tighter bound
  // that follows.
  ASSERT_TRUE(testing::wait_until([&] { return first(invalidated).has_value(); }, std::chrono::seconds(8)));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - faulted).count();
  // A request in flight when the fault began, the contact timeout, then one
  // cycle (a whole exchange and the wait); a second of slack for a loaded machine.
  EXPECT_LT(elapsed, session_timings.contact_timeout +
                         2 * (transport_timings.exchange_deadline_ms / 1000.0 + session_timings.cycle_wait) + 1.0);

  // Counted after the link was declared lost, so the three further polls prove that the loop goes
  // on past the invalidation and not just up to it.
  const std::size_t polls = service.count("GET", state_path);
  EXPECT_TRUE(service.wait_for("GET", state_path, polls + 3, std::chrono::seconds(4))) << "the loop stopped polling";
  const auto texts = recorder.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), OFFLINE);
  EXPECT_GE(std::count(texts.begin(), texts.end(), OFFLINE), 3);
  // A poll answered before the fault began may still report the link up
  // after the recorder was cleared; once it has gone down, it stays down.
  const auto down = std::find(texts.begin(), texts.end(), OFFLINE);
  EXPECT_EQ(std::count(down, texts.end(), CONNECTED), 0);
  session->close();
}

// The rows differ in what ends the exchange. The first two hold it open, so the transport's own
// deadlines have to end it; the third answers, and the parser refuses the body. The name of each
// row becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(
    Faults, SlowServiceTest,
    ::testing::Values(SlowService{"TricklesItsReply",
                                  [](FakeGameService& s) { s.set_trickle(std::chrono::milliseconds(100)); }},
                      SlowService{"NeverAnswers", [](FakeGameService& s) { s.set_delay(std::chrono::seconds(60)); }},
                      SlowService{"AnswersGarbage",
                                  [](FakeGameService& s) {
                                    ScriptedReply garbage;
                                    garbage.body = "\x01 not json at all";
                                    s.script("GET", "/v1/broadcast/games/g-1/state", garbage, -1);
                                  }}),
    [](const ::testing::TestParamInfo<SlowService>& info) { return std::string(info.param.name); });

// After the shutdown's invalidate, a document still in flight or fetched
// later is not published: nothing fresh goes back on air.
TEST_F(SessionTest, NothingFreshIsPublishedAfterTheShutdownInvalidate) {
  paired_with("g-1", "tok-1");
  auto session = make_session();
  ASSERT_TRUE(session->accept(document("g-1", 1), 5));
  session->invalidate();
  recorder.clear();
  // Version 2 is newer and fresh, so the version rule would take it; it is refused only because
  // invalidate() was called from outside. No callback runs, and the public state stays the
  // redacted form of version 1.
  EXPECT_FALSE(session->accept(document("g-1", 2), 5));
  EXPECT_TRUE(recorder.states().empty());
  EXPECT_TRUE(recorder.hooks().empty());
  EXPECT_EQ(session->last_public()["stale"], true);
  EXPECT_TRUE(session->last_public()["players"][0]["role"].is_null());
}

TEST(SessionDefaults, BuildsItsTransportForTheBuiltInOriginAndAccount) {
  testing::TempDir root;
  // Both callbacks are empty here and no transport is given, so the session builds its own; the
  // account name and the origin are the defaults being checked.
  GraphicsSession session(root.path(), {}, {});
  EXPECT_EQ(session.transport().account(), "graphics-only-device");
  EXPECT_EQ(session.transport().url(), VELGORA_BACKEND_FOR_TESTS);
  session.close();  // never started: returns at once
}

}  // namespace
}  // namespace velgora
