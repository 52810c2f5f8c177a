/*
 * Drives ObsAdapter against FakeObs, a server with its own model of scenes, inputs and items that
 * the tests edit the way an operator would. add_fault() changes how a request is answered, after()
 * changes the model once a request was handled, and the request log shows what the adapter sent.
 * Results are checked against the model and the log as well as the return value, so a right answer
 * with a wrong write still fails. The steps build on each other: prepare() needs a connection, and
 * show() and replace_renderer() need a successful prepare().
 */
#include "obs/obs_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "common/atomic_file.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_test_util.hpp"
#include "support/obs_timings.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

using testing::FakeObs;
using testing::FakeObsModel;
using testing::Fault;
using testing::FaultAction;
using testing::quick;
using testing::TempDir;

const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";
// An adapter built with this address on the same root plays the program restarted with another
// design.
const char* const NEW_URL = "http://127.0.0.1:5000/cap/renderer/20261007.1/index.html";
// The letters outside ASCII make the login work on UTF-8 bytes.
const char* const PASSWORD = "пароль-1";

// Short waits keep the suite quick; the logic does not depend on their size.
class ObsAdapterTest : public ::testing::Test {
 protected:
  // Adapters made in one test share the storage root and therefore the identity, so a second one
  // recognises the source that the first one created.
  std::unique_ptr<ObsAdapter> make(std::string url = URL, std::function<bool()> guard = {}) {
    return std::make_unique<ObsAdapter>(root.path(), std::move(url), std::move(guard), quick());
  }
  void connect(ObsAdapter& adapter) { adapter.connect(obs.port(), PASSWORD); }
  std::string name() const { return adapter->identity()["inputName"].get<std::string>(); }
  // Returns a copy taken at the moment of the call; read it again after a change. The input must
  // already exist, as the pointer is followed unchecked.
  testing::FakeInput input() {
    return obs.with_model([&](FakeObsModel& m) { return *m.input(name()); });
  }
  testing::FakeItem item(const std::string& scene = "Main") {
    return obs.with_model([&](FakeObsModel& m) {
      for (auto& it : m.scene(scene)->items) {
        if (it.source == name()) return it;
      }
      throw std::runtime_error("no item");
    });
  }
  // Edits the model directly, as a click in OBS would, so nothing is added to the adapter's
  // requests.
  void set_enabled(bool enabled, const std::string& scene = "Main") {
    const auto id = item(scene).id;
    obs.with_model([&](FakeObsModel& m) { m.scene(scene)->item(id)->enabled = enabled; });
  }

  TempDir root;
  FakeObs obs{std::string(PASSWORD)};
  // Declared last because make() uses the root, and so destroyed first, while the server is still
  // there to be disconnected from.
  std::unique_ptr<ObsAdapter> adapter = make();
};

// Connecting

TEST_F(ObsAdapterTest, ConnectReturnsTheScenesAndRemembersWhatObsOffers) {
  EXPECT_EQ(adapter->connect(obs.port(), PASSWORD), (std::vector<std::string>{"Main", "Игра"}));
  EXPECT_TRUE(adapter->connected());
  EXPECT_TRUE(adapter->available().count("SetInputMute"));
  const Json identify = obs.identifies().at(0);
  EXPECT_EQ(identify["rpcVersion"], 1);
  // Zero subscribes to no event category, so the server has no events to mix in with the answers.
  EXPECT_EQ(identify["eventSubscriptions"], 0);
  const auto requests = obs.requests();
  ASSERT_EQ(requests.size(), 3u);
  // In the OBS protocol `unversioned` asks for input kinds without their version suffix, which
  // lets the plain name "browser_source" be looked up.
  EXPECT_EQ(requests[1].data, (Json{{"unversioned", true}}));
}

// A server without a password sends no challenge in its Hello, so there is nothing to compute a
// login from and the field has to stay out of Identify.
TEST(ObsAdapterOpen, ServerWithoutPasswordIgnoresTheTypedOne) {
  TempDir root;
  FakeObs obs;
  ObsAdapter adapter(root.path(), URL, {}, quick());
  EXPECT_EQ(adapter.connect(obs.port(), "typed anyway").size(), 2u);
  EXPECT_FALSE(obs.identifies().at(0).contains("authentication"));
}

// One way a connect can be refused: `setup` bends the server before the attempt, and `text` is the
// exact message the operator gets.
struct ConnectFailure {
  std::string what;
  std::function<void(FakeObs&)> setup;
  std::string password;
  std::string text;
};

TEST_F(ObsAdapterTest, ConnectFailuresLeaveNoConnection) {
  // The rows follow the connect from the login to the first requests. In the Hello row, 5 is the
  // protocol's code for an event, where a Hello carries 0.
  const std::vector<ConnectFailure> rows = {
      {"wrong password", [](FakeObs&) {}, "wrong", "Не удалось войти в OBS"},
      {"empty password", [](FakeObs&) {}, "", "Не удалось войти в OBS"},
      {"first message not Hello", [](FakeObs& o) { o.set_hello_op(5); }, PASSWORD, "Нужен OBS WebSocket 5 / OBS28+"},
      {"a needed request missing",
       [](FakeObs& o) { o.with_model([](FakeObsModel& m) { m.advertised.erase("GetSceneItemTransform"); }); }, PASSWORD,
       "Версия OBS не поддерживает нужные команды"},
      {"no Browser Source",
       [](FakeObs& o) { o.with_model([](FakeObsModel& m) { std::erase(m.input_kinds, "browser_source"); }); }, PASSWORD,
       "В OBS отсутствует Browser Source"},
      {"GetVersion rejected",
       [](FakeObs& o) {
         o.add_fault({"GetVersion", FaultAction::Fail, 500});
       },
       PASSWORD, "OBS отклонил GetVersion: 500"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A server for each row keeps a removed request or a fault from reaching the next one. The
    // adapter is shared, so the rows also show that a refusal does not spoil the following
    // connect.
    FakeObs server{std::string(PASSWORD)};
    row.setup(server);
    EXPECT_FAILS_WITH(adapter->connect(server.port(), row.password), OperationFailed, row.text);
    EXPECT_FALSE(adapter->connected());
    EXPECT_THROW(adapter->request("GetVersion"), OperationFailed);
  }
}

// The list of offered requests is stored before the needed ones are checked, and the refusal does
// not clear it, so it can still be asked what this OBS lacks.
TEST_F(ObsAdapterTest, MissingRequestsStayKnownAfterARefusedConnect) {
  obs.with_model([](FakeObsModel& m) { m.advertised.erase("GetVideoSettings"); });
  EXPECT_THROW(connect(*adapter), OperationFailed);
  EXPECT_TRUE(adapter->available().count("GetVersion"));
  EXPECT_FALSE(adapter->available().count("GetVideoSettings"));
}

TEST_F(ObsAdapterTest, RefusedConnectionIsAnUnexpectedFailure) {
  // The server is destroyed when the lambda returns, which leaves a port number where nobody
  // listens any more.
  const auto port = [] {
    FakeObs gone;
    return gone.port();
  }();
  // Separates the two kinds of error: OperationFailed carries a text meant for the operator, while
  // a network failure has to surface as IoError.
  try {
    adapter->connect(port, PASSWORD);
    FAIL();
  } catch (const OperationFailed&) {
    FAIL() << "an operator text for a network failure";
  } catch (const IoError&) {
  }
  EXPECT_FALSE(adapter->connected());
}

TEST_F(ObsAdapterTest, InvalidPortLeavesTheConnectionWorking) {
  connect(*adapter);
  ASSERT_TRUE(adapter->prepare("Main") == false);
  // The port is checked before the old connection is touched, so the prepared scene survives as
  // well. 65536 is one above the highest port.
  for (int port : {0, -1, 65536}) {
    EXPECT_FAILS_WITH(adapter->connect(port, PASSWORD), InvalidValue, "Неверный порт OBS");
  }
  EXPECT_TRUE(adapter->connected());
  EXPECT_TRUE(adapter->prepared());
  EXPECT_EQ(adapter->request("GetVideoSettings")["baseWidth"], 1920);
}

TEST_F(ObsAdapterTest, ConnectClosesTheOldConnectionAndForgetsPreparedEvenWhenItFails) {
  connect(*adapter);
  adapter->prepare("Main");
  ASSERT_TRUE(adapter->prepared());
  // This server expects another password, so the port is valid and the attempt fails only after
  // the old connection was given up.
  FakeObs other{std::string("other")};
  EXPECT_THROW(adapter->connect(other.port(), PASSWORD), OperationFailed);
  EXPECT_FALSE(adapter->prepared());
  EXPECT_FALSE(adapter->connected());
  // The scene list of the last good connect stays, although neither a connection nor a prepared
  // item is left.
  EXPECT_EQ(adapter->scenes(), (std::vector<std::string>{"Main", "Игра"}));
  // The server notices the close in its own time, so the test looks up to 100 times, 10 ms apart,
  // about one second in all.
  for (int i = 0; i < 100 && obs.connections_open() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(obs.connections_open(), 0);
}

// Exchanges

TEST_F(ObsAdapterTest, GatesRefuseWithoutSending) {
  EXPECT_FAILS_WITH(adapter->request("GetVersion"), OperationFailed, "Сначала подключите OBS");
  obs.with_model([](FakeObsModel& m) {
    m.advertised.erase("SetInputMute");
    m.add_input("Mic", "pulse_input_capture").audio = true;
  });
  connect(*adapter);
  // Drops what connect() sent, so that an empty log below proves that the refusals happened before
  // anything went out.
  obs.clear_requests();
  // GetInputMute is refused here although control_request() accepts it further down: each of the
  // two entry points has its own list of allowed commands.
  for (const char* kind : {"StartStream", "SetCurrentProgramScene", "GetInputMute", "RemoveInput"}) {
    EXPECT_FAILS_WITH(adapter->request(kind), InvalidValue, "Команда запрещена в пакете «только плашки»");
  }
  // The reasons differ under one text: SetInputMute is a control command that this server no
  // longer advertises, while GetVersion is offered but is not a control command.
  for (const char* kind : {"GetVersion", "SetInputMute", "StopRecord"}) {
    EXPECT_FAILS_WITH(adapter->control_request(kind, {{"inputName", "Mic"}, {"inputMuted", true}}), InvalidValue,
                      "OBS не поддерживает выбранное управление");
  }
  EXPECT_TRUE(obs.requests().empty());
  EXPECT_EQ(adapter->control_request("GetInputMute", {{"inputName", "Mic"}}), (Json{{"inputMuted", false}}));
}

TEST_F(ObsAdapterTest, RejectedRequestNamesItsSource) {
  connect(*adapter);
  // 600 is the protocol's code for a resource that was not found. The message takes the source's
  // name from the request's own data, and the rejection leaves the connection usable for the next
  // request.
  EXPECT_FAILS_WITH(adapter->request("GetInputSettings", {{"inputName", "Камера"}}), ObsRequestError,
                    "OBS отклонил GetInputSettings: 600 — источник «Камера»");
  EXPECT_EQ(adapter->request("GetVideoSettings")["baseHeight"], 1080);
}

TEST_F(ObsAdapterTest, LateAndOlderAnswersAreDiscarded) {
  connect(*adapter);
  // Later than one receive may wait: the exchange fails, the answer arrives during the next one.
  obs.add_fault({"GetInputList", FaultAction::Delay, 0, std::chrono::milliseconds(1300)});
  try {
    adapter->request("GetInputList");
    FAIL();
  } catch (const OperationFailed&) {
    FAIL() << "a network failure shown as an operator text";
  } catch (const IoError&) {
  }
  // The delay keeps this exchange waiting while the overdue answer to GetInputList comes in. Taken
  // for the reply, that answer would have no baseWidth.
  obs.add_fault({"GetVideoSettings", FaultAction::Delay, 0, std::chrono::milliseconds(700)});
  EXPECT_EQ(adapter->request("GetVideoSettings")["baseWidth"], 1920);
  // A failed exchange is not repeated: the server saw the request once.
  EXPECT_EQ(obs.count("GetInputList"), 1);
  obs.add_fault({"GetSceneList", FaultAction::StaleFirst});
  EXPECT_EQ(adapter->request("GetSceneList")["scenes"].size(), 2u);
  EXPECT_TRUE(adapter->connected());
}

TEST_F(ObsAdapterTest, OnlyOtherMessagesUntilTheDeadlineIsTheTimeoutKind) {
  connect(*adapter);
  // Something arrives every 50 ms, so no single receive runs out of time. What ends the wait is
  // the deadline of the whole exchange, and that has its own error type.
  obs.add_fault(
      {"GetVideoSettings", FaultAction::Flood, 0, std::chrono::milliseconds(50), std::chrono::milliseconds(1800)});
  try {
    adapter->request("GetVideoSettings");
    FAIL();
  } catch (const OperationFailed&) {
    FAIL() << "the timeout must not carry an operator text";
  } catch (const ObsTimeout& e) {
    EXPECT_STREQ(e.what(), "OBS не ответил");
  }
  // Messages left over from the flood must be passed over here, not taken for the answer.
  EXPECT_EQ(adapter->request("GetVideoSettings")["baseWidth"], 1920);
}

TEST_F(ObsAdapterTest, UnreadableMessageIsAnUnexpectedFailure) {
  connect(*adapter);
  obs.add_fault({"GetVideoSettings", FaultAction::Malformed});
  EXPECT_THROW(adapter->request("GetVideoSettings"), ParseError);
  // The broken message was consumed whole, so the next exchange starts clean on the same
  // connection.
  EXPECT_EQ(adapter->request("GetSceneList")["scenes"].size(), 2u);
}

TEST_F(ObsAdapterTest, SuccessWithoutResponseDataIsAnEmptyMap) {
  connect(*adapter);
  obs.add_fault({"GetVideoSettings", FaultAction::NoResponseData});
  // An empty object instead of null lets callers look up fields without first asking whether there
  // was any data.
  EXPECT_EQ(adapter->request("GetVideoSettings"), Json::object());
}

TEST_F(ObsAdapterTest, EndedConnectionFailsUnexpectedlyAndStaysUntilClosed) {
  connect(*adapter);
  obs.add_fault({"GetVideoSettings", FaultAction::Close});
  EXPECT_THROW(adapter->request("GetVideoSettings"), IoError);
  // A failed exchange does not drop the connection object, so connected() stays true and the next
  // request fails with IoError again. After close() the same request gets the operator's text
  // instead.
  EXPECT_TRUE(adapter->connected());
  EXPECT_THROW(adapter->request("GetVideoSettings"), IoError);
  adapter->close();
  EXPECT_FALSE(adapter->connected());
  EXPECT_FAILS_WITH(adapter->request("GetVideoSettings"), OperationFailed, "Сначала подключите OBS");
}

TEST_F(ObsAdapterTest, CloseEndsTheConnectionWithAHandshake) {
  connect(*adapter);
  adapter->close();
  // Closing a second time has to be harmless, as the connection is already gone.
  adapter->close();
  for (int i = 0; i < 100 && obs.connections_open() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(obs.connections_open(), 0);
  EXPECT_EQ(adapter->scenes().size(), 2u);
}

// Identity

TEST(ObsIdentity, FirstStartWritesAnAsciiIdentityThatLaterStartsKeep) {
  TempDir root;
  Json first;
  {
    ObsAdapter adapter(root.path(), URL);
    first = adapter.identity();
  }
  const std::string text = testing::slurp(root.path() / "obs-source.json");
  // The name holds a dash and Cyrillic letters, so a file of pure ASCII means they were written as
  // JSON escapes; parsing gives them back unchanged.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(parse_json(text), first);
  // The name ends in 8 hexadecimal digits and the owner has 32, which is 16 bytes.
  EXPECT_TRUE(std::regex_match(first["inputName"].get<std::string>(), std::regex("Velgora — плашки [0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(first["owner"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  ObsAdapter again(root.path(), URL);
  EXPECT_EQ(again.identity(), first);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "obs-source.tmp"));
}

TEST(ObsIdentity, ExistingIdentityIsUsedAsItIs) {
  TempDir root;
  // An owner that is not hexadecimal and an unknown field are both kept: what a new identity looks
  // like is no condition for reading a stored one.
  const Json odd = {{"inputName", "Старое имя"}, {"owner", "not-hex"}, {"extra", {1, 2}}};
  root.write("obs-source.json", odd.dump());
  ObsAdapter adapter(root.path(), URL);
  EXPECT_EQ(adapter.identity(), odd);
  // Compared as parsed JSON because the layout of the file may be rewritten while its content
  // stays.
  EXPECT_EQ(parse_json(testing::slurp(root.path() / "obs-source.json")), odd);
}

struct StoredIdentity {
  std::string what;
  std::string text;
  bool rewritten;
};

TEST(ObsIdentity, OnlyAnIdentityInAnotherLayoutIsWrittenAgain) {
  // The program's own layout is an indent of two spaces, ASCII with escapes, and a final line
  // break. A file that differs in any of these is written again with the same content.
  const Json identity = {{"inputName", "Velgora — old fixture"}, {"owner", "upgrade-fixture-owner"}};
  const std::vector<StoredIdentity> rows = {
      {"as this program writes it", identity.dump(2, ' ', true) + "\n", false},
      {"compact, raw UTF-8", R"({"inputName":"Velgora — old fixture","owner":"upgrade-fixture-owner"})", true},
      {"without the final line break", identity.dump(2, ' ', true), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir root;
    const auto file = root.write("obs-source.json", row.text);
    // A second name for the file tells whether it was replaced by a rename.
    std::filesystem::create_hard_link(file, root.path() / "before");
    ObsAdapter adapter(root.path(), URL);
    EXPECT_EQ(adapter.identity(), identity);
    EXPECT_EQ(std::filesystem::equivalent(file, root.path() / "before"), !row.rewritten);
    const std::string now = testing::slurp(file);
    EXPECT_EQ(parse_json(now), identity);
    EXPECT_TRUE(std::all_of(now.begin(), now.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // The file and its second name are the two entries; a third would be a temporary file left
    // behind by the rewrite.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 2);
  }
}

TEST(ObsIdentity, DamagedIdentityStopsTheStart) {
  TempDir root;
  // Covers text that is no JSON, invalid UTF-8, JSON that is no object, and fields that are
  // missing, empty or not strings. The last row names the owner twice, first with a value and then
  // empty, and is refused as well.
  for (const char* text :
       {"{not json", "", "\xff\xfe", "[1]", "\"owner\"", "{}", R"({"owner":"0123"})", R"({"inputName":"Velgora"})",
        R"({"inputName":"Velgora","owner":""})", R"({"inputName":"Velgora","owner":null})",
        R"({"inputName":"Velgora","owner":5})", R"({"inputName":"","owner":"0123"})",
        R"({"inputName":["Velgora"],"owner":"0123"})", R"({"inputName":"Velgora","owner":"0123","owner":""})"}) {
    root.write("obs-source.json", text);
    EXPECT_THROW(ObsAdapter(root.path(), URL), ParseError) << text;
    // The damaged file stays byte for byte as it was. A fresh identity in its place would no
    // longer match the source that already stands in OBS.
    EXPECT_EQ(testing::slurp(root.path() / "obs-source.json"), text);
  }
}

// Preparing

TEST_F(ObsAdapterTest, PrepareCreatesTheHiddenSourceWithOurSettings) {
  connect(*adapter);
  // The result tells whether the cards are visible. A new source is placed hidden, so preparing
  // cannot put anything on air.
  EXPECT_FALSE(adapter->prepare("Игра"));
  const auto created = input();
  EXPECT_EQ(created.kind, "browser_source");
  // Width and height come from the canvas that GetVideoSettings reports, and the owner field is
  // the mark by which later runs recognise the source.
  EXPECT_EQ(created.settings, (Json{{"url", URL},
                                    {"width", 1920},
                                    {"height", 1080},
                                    {"reroute_audio", false},
                                    {"shutdown", false},
                                    {"restart_when_active", false},
                                    {"webpage_control_level", 0},
                                    {"velgoraGraphicsOwner", adapter->identity()["owner"]}}));
  const auto placed = item("Игра");
  EXPECT_FALSE(placed.enabled);
  EXPECT_EQ(placed.transform["positionX"], 0);
  EXPECT_EQ(placed.transform["scaleY"], 1);
  EXPECT_EQ(adapter->prepared(), (Json{{"sceneName", "Игра"}, {"sceneItemId", placed.id}}));
}

TEST_F(ObsAdapterTest, PrepareOutsideTheKnownScenesIsRefused) {
  connect(*adapter);
  // The choice is checked against the scenes listed by connect(), so an empty name is refused like
  // any unknown one.
  for (const char* scene : {"", "Нет такой"}) {
    EXPECT_FAILS_WITH(adapter->prepare(scene), InvalidValue, "Выберите существующую сцену");
  }
}

TEST_F(ObsAdapterTest, PreparingAgainWritesNothingAndReportsVisibility) {
  connect(*adapter);
  adapter->prepare("Main");
  // The operator shows the cards between the two calls. The second prepare has to report that and
  // leave it, not hide them again.
  set_enabled(true);
  obs.clear_requests();
  EXPECT_TRUE(adapter->prepare("Main"));
  EXPECT_EQ(obs.count("SetInputSettings") + obs.count("CreateInput") + obs.count("SetSceneItemTransform") +
                obs.count("SetSceneItemEnabled"),
            0);
  EXPECT_TRUE(item().enabled);
}

TEST_F(ObsAdapterTest, RefreshGuardProtectsAVisibleSourceOnly) {
  connect(*adapter);
  adapter->prepare("Main");
  struct Row {
    bool visible;
    bool may_refresh;
    bool replaced;
  };
  // Replacing the address reloads the page, so a visible source needs the guard's consent: visible
  // without it is refused, visible with it is replaced. A hidden source is replaced without
  // asking, even though the guard would say no.
  for (const Row row : {Row{true, false, false}, Row{false, false, true}, Row{true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << row.visible << row.may_refresh);
    // An earlier row may have left the new address in place; without this reset nothing would need
    // replacing and the guard would not be asked.
    obs.with_model([&](FakeObsModel& m) { m.input(name())->settings["url"] = URL; });
    set_enabled(row.visible);
    int asked = 0;
    auto restarted = make(NEW_URL, [&] {
      ++asked;
      return row.may_refresh;
    });
    connect(*restarted);
    if (row.replaced) {
      EXPECT_EQ(restarted->prepare("Main"), row.visible);
    } else {
      EXPECT_FAILS_WITH(restarted->prepare("Main"), OperationFailed,
                        "Дождитесь актуальной игры. Видимые плашки и эфир сохранены");
      EXPECT_FALSE(restarted->prepared());
    }
    EXPECT_EQ(input().settings["url"], row.replaced ? NEW_URL : URL);
    // The guard is called once for a visible source and not at all for a hidden one.
    EXPECT_EQ(asked, row.visible ? 1 : 0);
    EXPECT_EQ(item().enabled, row.visible);
  }
}

TEST_F(ObsAdapterTest, WithoutAGuardNoVisibilityIsAsked) {
  connect(*adapter);
  adapter->prepare("Main");
  auto restarted = make(NEW_URL);
  connect(*restarted);
  obs.clear_requests();
  restarted->prepare("Main");
  EXPECT_EQ(input().settings["url"], NEW_URL);
  EXPECT_EQ(obs.count("GetSceneItemEnabled"), 1);  // only the final reading
}

// What a prepare after a restart sends, and whether it may reload the page,
// when our source already stands in several scenes. OBS holds the scenes
// "Обёртка" (which shows the scene "Main" nested in it, visible), "Main",
// "Игра" and "Третья"; the source shows the old address.
struct AcrossScenes {
  std::string what;
  std::vector<std::pair<std::string, bool>> items;  // scene, visible
  bool may_refresh;
  std::string failure;  // empty: prepared with the new address
  int asked;
  std::vector<std::string> sent;  // type, and the scene when the request names one
};

TEST(ObsRefreshGuard, PrepareChecksTheSceneFirstAndTheGuardLooksAtEveryScene) {
  // Every row begins with these four requests. A chosen scene with no item of ours, or with
  // several, is refused right here, before other scenes are looked at or the guard is asked.
  const std::vector<std::string> start = {"GetInputList", "GetVideoSettings", "GetInputSettings",
                                          "GetSceneItemList Игра"};
  const auto then = [&](std::vector<std::string> more) {
    std::vector<std::string> all = start;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The chosen scene is asked first and not listed again during the walk. "Обёртка" holds no item
  // of ours, so its visibility is not asked, and the walk stops at "Main", the first place where
  // the cards are visible.
  const std::vector<std::string> walk_to_main = {"GetSceneItemEnabled Игра", "GetSceneList", "GetSceneItemList Обёртка",
                                                 "GetSceneItemList Main", "GetSceneItemEnabled Main"};
  // With nothing visible in "Main" the walk has to go on to the last scene, since one visible item
  // anywhere is enough to need the guard.
  std::vector<std::string> walk_all = walk_to_main;
  walk_all.push_back("GetSceneItemList Третья");
  // The write is read back to confirm it, and the visibility is read last because it is what
  // prepare() returns.
  const std::vector<std::string> write_and_finish = {"SetInputSettings", "GetInputSettings",
                                                     "GetSceneItemEnabled Игра"};
  const auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string WAIT = "Дождитесь актуальной игры. Видимые плашки и эфир сохранены";

  // For example, the first row expects 4 + 5 = 9 requests and no write. With a roster the same
  // walk gets 3 more, 12 in all, and the row hidden everywhere comes to 4 + 6 + 1 + 3 = 14.
  const std::vector<AcrossScenes> rows = {
      {"visible in another scene, no roster", {{"Main", true}, {"Игра", false}}, false, WAIT, 1, then(walk_to_main)},
      {"visible in another scene, with a roster",
       {{"Main", true}, {"Игра", false}},
       true,
       "",
       1,
       then(plus(walk_to_main, write_and_finish))},
      {"visible in the chosen scene only", {{"Игра", true}}, false, WAIT, 1, then({"GetSceneItemEnabled Игра"})},
      {"hidden everywhere",
       {{"Main", false}, {"Игра", false}, {"Третья", false}},
       false,
       "",
       0,
       then(plus(plus(walk_all, {"GetSceneItemEnabled Третья"}), write_and_finish))},
      {"several items in the chosen scene",
       {{"Main", true}, {"Игра", false}, {"Игра", false}},
       false,
       "В сцене несколько наших плашек; выберите нужный источник в OBS",
       0,
       start},
      {"no item in the chosen scene",
       {{"Main", true}, {"Третья", false}},
       false,
       "Источник уже есть в другой сцене. В OBS добавьте его как существующий и сначала скройте",
       0,
       start},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir root;
    FakeObs obs;
    // This adapter exists just to write the identity file, so that the source planted below
    // carries the name and owner the restarted one will look for.
    const Json identity = ObsAdapter(root.path(), URL, {}, quick()).identity();
    const std::string name = identity["inputName"];
    obs.with_model([&](FakeObsModel& m) {
      // Placed in front so that the walk meets the wrapping scene before "Main".
      m.scenes.insert(m.scenes.begin(), testing::FakeScene{"Обёртка", "wrapper", {}});
      m.add_item("Обёртка", "Main", true);
      m.add_scene("Третья");
      m.add_input(name, "browser_source",
                  {{"url", URL},
                   {"width", 1920},
                   {"height", 1080},
                   {"reroute_audio", false},
                   {"shutdown", false},
                   {"restart_when_active", false},
                   {"velgoraGraphicsOwner", identity["owner"]}});
      for (const auto& [scene, visible] : row.items) m.add_item(scene, name, visible);
    });
    int asked = 0;
    ObsAdapter restarted(
        root.path(), NEW_URL,
        [&] {
          ++asked;
          return row.may_refresh;
        },
        quick());
    restarted.connect(obs.port(), "");
    obs.clear_requests();
    if (row.failure.empty()) {
      EXPECT_NO_THROW(restarted.prepare("Игра"));
      EXPECT_TRUE(restarted.prepared());
    } else {
      EXPECT_FAILS_WITH(restarted.prepare("Игра"), OperationFailed, row.failure);
      EXPECT_FALSE(restarted.prepared());
    }
    std::vector<std::string> sent;
    for (const auto& r : obs.requests()) {
      // The scene is part of the entry, so the comparison catches a wrong order of scenes as well
      // as a wrong order of requests.
      sent.push_back(r.data.contains("sceneName") ? r.type + " " + r.data["sceneName"].get<std::string>() : r.type);
    }
    EXPECT_EQ(sent, row.sent);
    EXPECT_EQ(asked, row.asked);
    obs.with_model([&](FakeObsModel& m) {
      EXPECT_EQ(m.input(name)->settings["url"], row.failure.empty() ? NEW_URL : URL);
      // Nothing was shown or hidden anywhere.
      std::vector<std::pair<std::string, bool>> now;
      for (const auto& scene : m.scenes) {
        for (const auto& it : scene.items) {
          if (it.source == name) now.emplace_back(scene.name, it.enabled);
        }
      }
      // Both lists are sorted because the rows name the scenes in their own order and the model
      // walks them in the order OBS holds them.
      auto before = row.items;
      std::sort(before.begin(), before.end());
      std::sort(now.begin(), now.end());
      EXPECT_EQ(now, before);
    });
  }
}

TEST_F(ObsAdapterTest, AGuardSceneRemovedDuringTheWalkShowsNothing) {
  connect(*adapter);
  adapter->prepare("Main");
  obs.with_model([&](FakeObsModel& m) {
    m.add_scene("Третья");
    m.add_item("Третья", name(), true);
  });
  int asked = 0;
  auto restarted = make(NEW_URL, [&] {
    ++asked;
    return false;
  });
  connect(*restarted);
  // The operator removes the scene where the cards are visible after OBS listed it.
  obs.after("GetSceneList",
            [](FakeObsModel& m) { std::erase_if(m.scenes, [](auto& s) { return s.name == "Третья"; }); });
  // The vanished scene counts as showing nothing and the walk goes on. The remaining item is
  // hidden, so the guard is not asked and the new address is written.
  EXPECT_FALSE(restarted->prepare("Main"));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(input().settings["url"], NEW_URL);
}

TEST_F(ObsAdapterTest, SourceOnlyInAnotherSceneIsNotCreatedAgain) {
  connect(*adapter);
  adapter->prepare("Main");
  obs.clear_requests();
  EXPECT_FAILS_WITH(adapter->prepare("Игра"), OperationFailed,
                    "Источник уже есть в другой сцене. В OBS добавьте его как существующий и сначала скройте");
  EXPECT_EQ(obs.count("CreateInput"), 0);
  EXPECT_TRUE(obs.with_model([](FakeObsModel& m) { return m.scene("Игра")->items.empty(); }));
  // The earlier success in "Main" does not outlive the refusal: a failed prepare leaves nothing
  // that show() could act on.
  EXPECT_FALSE(adapter->prepared());
}

TEST_F(ObsAdapterTest, TwoOfOurItemsInTheSceneAreRefused) {
  connect(*adapter);
  adapter->prepare("Main");
  // With two items there is no telling which one show() should switch, so the adapter leaves the
  // choice to the operator.
  obs.with_model([&](FakeObsModel& m) { m.add_item("Main", name(), false); });
  EXPECT_FAILS_WITH(adapter->prepare("Main"), OperationFailed,
                    "В сцене несколько наших плашек; выберите нужный источник в OBS");
  EXPECT_FALSE(adapter->prepared());
}

TEST_F(ObsAdapterTest, ForeignInputWithOurNameIsLeftUntouched) {
  connect(*adapter);
  const Json owner = adapter->identity()["owner"];
  // A source is ours when both the kind and the marker match. The first row has the right owner on
  // the wrong kind; the others are browser sources whose marker is missing, different, null,
  // empty, or an array around the right value.
  const std::vector<std::pair<std::string, Json>> foreign = {
      {"color_source_v3", {{"velgoraGraphicsOwner", owner}, {"color", 1}}},
      {"browser_source", {{"url", "http://elsewhere/"}}},
      {"browser_source", {{"url", "http://elsewhere/"}, {"velgoraGraphicsOwner", "0123"}}},
      {"browser_source", {{"url", "http://elsewhere/"}, {"velgoraGraphicsOwner", nullptr}}},
      {"browser_source", {{"url", "http://elsewhere/"}, {"velgoraGraphicsOwner", ""}}},
      {"browser_source", {{"url", "http://elsewhere/"}, {"velgoraGraphicsOwner", {owner}}}},
  };
  for (const auto& [kind, settings] : foreign) {
    SCOPED_TRACE(settings.dump());
    obs.with_model([&](FakeObsModel& m) {
      std::erase_if(m.inputs, [&](const auto& i) { return i.name == name(); });
      m.add_input(name(), kind, settings);
      m.add_item("Main", name(), true);
    });
    obs.clear_requests();
    EXPECT_FAILS_WITH(adapter->prepare("Main"), OperationFailed,
                      "Источник с этим именем не принадлежит пакету; настройки сохранены");
    EXPECT_EQ(input().settings, settings);
    // A type starting with "Get" only reads, so the log shows that nothing was written on the way
    // to the refusal.
    for (const auto& r : obs.requests()) EXPECT_EQ(r.type.rfind("Get", 0), 0u) << r.type;
  }
}

TEST_F(ObsAdapterTest, OperatorsSizeAndPageBehaviourSurvivePrepare) {
  connect(*adapter);
  adapter->prepare("Main");
  // These are changes an operator can make in OBS, one of them a field that the adapter does not
  // set itself. A restart with another design may overwrite the address and nothing else.
  obs.with_model([&](FakeObsModel& m) {
    auto& s = m.input(name())->settings;
    s["width"] = 800;
    s["shutdown"] = true;
    s["webpage_control_level"] = 3;
    s["css"] = "body{}";
  });
  auto restarted = make(NEW_URL);
  connect(*restarted);
  restarted->prepare("Main");
  const Json settings = input().settings;
  EXPECT_EQ(settings["width"], 800);
  EXPECT_EQ(settings["height"], 1080);
  EXPECT_EQ(settings["shutdown"], true);
  EXPECT_EQ(settings["webpage_control_level"], 3);
  EXPECT_EQ(settings["css"], "body{}");
  EXPECT_EQ(settings["url"], NEW_URL);
}

// OBS 32 answers GetVideoSettings with null sizes while its video is not yet
// running. A new source is then not made (an unexpected failure, which the
// window shows with its connection text); an existing one with its own size
// needs no canvas and is prepared; one lacking a size is refused unwritten.
TEST_F(ObsAdapterTest, ACanvasOfUnknownSizeSizesNothing) {
  obs.with_model([](FakeObsModel& m) {
    m.like_obs32();
    m.video_ready = false;
  });
  connect(*adapter);
  EXPECT_THROW(adapter->prepare("Main"), ParseError);
  EXPECT_EQ(obs.count("CreateInput"), 0);
  EXPECT_FALSE(adapter->prepared());

  // With the video running, this prepare creates the source at 1920 by 1080, which is where the
  // height checked below comes from.
  obs.with_model([](FakeObsModel& m) { m.video_ready = true; });
  adapter->prepare("Main");
  obs.with_model([&](FakeObsModel& m) {
    m.video_ready = false;
    m.input(name())->settings["width"] = 800;
  });
  auto restarted = make(NEW_URL);
  connect(*restarted);
  obs.clear_requests();
  EXPECT_FALSE(restarted->prepare("Main"));
  EXPECT_EQ(input().settings["width"], 800);
  EXPECT_EQ(input().settings["height"], 1080);
  EXPECT_EQ(input().settings["url"], NEW_URL);

  // Now one size has to be filled in and the canvas still cannot supply it. The refusal comes
  // before any write, so the settings stay exactly as they were.
  obs.with_model([&](FakeObsModel& m) { m.input(name())->settings.erase("height"); });
  const Json before = input().settings;
  auto again = make(URL);
  connect(*again);
  obs.clear_requests();
  EXPECT_THROW(again->prepare("Main"), ParseError);
  EXPECT_EQ(obs.count("SetInputSettings"), 0);
  EXPECT_EQ(input().settings, before);
}

TEST_F(ObsAdapterTest, UnconfirmedSettingsLeaveNothingPrepared) {
  connect(*adapter);
  // Changes the address between the creation and the reading back, so the source exists but does
  // not hold what was asked for.
  obs.after("CreateInput", [&](FakeObsModel& m) { m.input(name())->settings["url"] = "http://operator/"; });
  EXPECT_FAILS_WITH(adapter->prepare("Main"), OperationFailed, "OBS не подтвердил оформление");
  EXPECT_FALSE(adapter->prepared());
}

// Showing

TEST_F(ObsAdapterTest, ShowConfirmsByReadingBack) {
  connect(*adapter);
  EXPECT_FAILS_WITH(adapter->show(true), OperationFailed, "Сначала подготовьте плашки");
  adapter->prepare("Main");
  adapter->show(true);
  EXPECT_TRUE(item().enabled);
  adapter->show(false);
  EXPECT_FALSE(item().enabled);
  // Undoes the change right after OBS accepted it. An accepted request is no proof, so show()
  // trusts just the value it reads back.
  obs.after("SetSceneItemEnabled", [&](FakeObsModel& m) { m.scene("Main")->items.back().enabled = false; });
  EXPECT_FAILS_WITH(adapter->show(true), OperationFailed, "OBS не подтвердил видимость");
  // The item is still there, so an unconfirmed change does not call for another prepare.
  EXPECT_TRUE(adapter->prepared());
}

TEST_F(ObsAdapterTest, ShowAfterTheItemWasDeletedAsksToPrepareAgain) {
  connect(*adapter);
  adapter->prepare("Main");
  const auto id = item().id;
  obs.with_model([&](FakeObsModel& m) {
    m.remove_item("Main", id);
    // The scene is not left empty: finding some item in it must not pass for finding ours.
    m.add_item("Main", "Something else");
  });
  EXPECT_FAILS_WITH(adapter->show(true), OperationFailed, "Источник изменён в OBS; подготовьте заново");
  // The first refusal also forgot the prepared item, which is why the same call now gets the other
  // text.
  EXPECT_FAILS_WITH(adapter->show(true), OperationFailed, "Сначала подготовьте плашки");
  EXPECT_EQ(obs.count("SetSceneItemEnabled"), 0);
}

// Replacing the page address

TEST_F(ObsAdapterTest, ReplaceRendererSwapsOnlyTheAddress) {
  connect(*adapter);
  adapter->prepare("Main");
  set_enabled(true);
  // Replacing needs no guard here and has to carry the operator's width over, so the expected
  // settings are read after this change.
  obs.with_model([&](FakeObsModel& m) { m.input(name())->settings["width"] = 640; });
  Json expected = input().settings;
  expected["url"] = NEW_URL;
  adapter->replace_renderer(URL, NEW_URL);
  EXPECT_EQ(input().settings, expected);
  EXPECT_TRUE(item().enabled);
  EXPECT_EQ(adapter->renderer_url(), NEW_URL);
}

TEST_F(ObsAdapterTest, ReplaceRendererRefusals) {
  connect(*adapter);
  EXPECT_FAILS_WITH(adapter->replace_renderer(URL, NEW_URL), OperationFailed,
                    "Сначала подготовьте плашки в выбранной сцене");
  adapter->prepare("Main");
  // The address in OBS must equal the one passed as the old address; anything else means that
  // someone has changed the source since.
  obs.with_model([&](FakeObsModel& m) { m.input(name())->settings["url"] = "http://operator/"; });
  obs.clear_requests();
  EXPECT_FAILS_WITH(adapter->replace_renderer(URL, NEW_URL), OperationFailed,
                    "Плашки изменены оператором. Подготовьте их заново");
  EXPECT_EQ(obs.count("SetInputSettings"), 0);
  EXPECT_EQ(input().settings["url"], "http://operator/");

  const auto id = item().id;
  obs.with_model([&](FakeObsModel& m) { m.remove_item("Main", id); });
  // Passes the operator's address as the old one, so the address check is satisfied and the
  // missing item is what causes this refusal.
  EXPECT_FAILS_WITH(adapter->replace_renderer("http://operator/", NEW_URL), OperationFailed,
                    "Источник изменён в OBS; оформление сохранено");
  // Unlike show(), a refused replacement keeps the prepared item, and the adapter's own address
  // stays the old one.
  EXPECT_TRUE(adapter->prepared());
  EXPECT_EQ(adapter->renderer_url(), URL);
}

TEST_F(ObsAdapterTest, ReplaceRendererRefusesASourceThatLostOurMarker) {
  connect(*adapter);
  adapter->prepare("Main");
  const Json owner = adapter->identity()["owner"];
  // The null entry stands for a marker that is gone altogether; the others are empty, foreign, or
  // the right value wrapped in an array.
  for (const Json& marker : {Json(), Json(""), Json("0123"), Json::array({owner})}) {
    SCOPED_TRACE(marker.dump());
    obs.with_model([&](FakeObsModel& m) {
      auto& settings = m.input(name())->settings;
      settings["url"] = URL;
      if (marker.is_null()) {
        settings.erase("velgoraGraphicsOwner");
      } else {
        settings["velgoraGraphicsOwner"] = marker;
      }
    });
    obs.clear_requests();
    EXPECT_FAILS_WITH(adapter->replace_renderer(URL, NEW_URL), OperationFailed,
                      "Плашки изменены оператором. Подготовьте их заново");
    EXPECT_EQ(obs.count("SetInputSettings"), 0);
    EXPECT_EQ(input().settings["url"], URL);
  }
}

TEST_F(ObsAdapterTest, RollbackLeavesASourceThatLostOurMarkerMeanwhile) {
  connect(*adapter);
  adapter->prepare("Main");
  set_enabled(true);
  // The operator takes the marker away while the address changes: the
  // source is no longer ours, so not even the old address is put back.
  obs.after("SetInputSettings", [&](FakeObsModel& m) { m.input(name())->settings.erase("velgoraGraphicsOwner"); });
  EXPECT_FAILS_WITH(adapter->replace_renderer(URL, NEW_URL), OperationFailed, "OBS не подтвердил новое оформление");
  EXPECT_EQ(input().settings["url"], NEW_URL);
  // One write is the attempt itself. A second would be the old address put back on a source that
  // is no longer ours.
  EXPECT_EQ(obs.count("SetInputSettings"), 1);
}

// Something the operator does right after the new address was written; `url_after` is the address
// the source must end up with.
struct Meanwhile {
  std::string what;
  std::function<void(FakeObsModel&, const std::string&)> change;
  std::string text;
  std::string url_after;
};

TEST_F(ObsAdapterTest, ReplaceRendererRollsBackWhenTheOperatorActsMeanwhile) {
  connect(*adapter);
  adapter->prepare("Main");
  const std::vector<Meanwhile> rows = {
      {"hides the source", [](FakeObsModel& m, const std::string&) { m.scene("Main")->items.back().enabled = false; },
       "Видимость плашек изменена оператором", URL},
      {"changes the size", [](FakeObsModel& m, const std::string& n) { m.input(n)->settings["height"] = 10; },
       "OBS не подтвердил новое оформление", URL},
      {"types another address",
       [](FakeObsModel& m, const std::string& n) { m.input(n)->settings["url"] = "http://operator/"; },
       "OBS не подтвердил новое оформление", "http://operator/"},
  };
  // After a failed check the old address returns only where the new one still stands. In the first
  // two rows that gives the old address back, while in the third the operator's own address is
  // left alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Undoes what the previous row left behind, as each replacement has to start from the old
    // address and the full height.
    obs.with_model([&](FakeObsModel& m) {
      m.input(name())->settings["url"] = URL;
      m.input(name())->settings["height"] = 1080;
    });
    set_enabled(true);
    obs.after("SetInputSettings", [&](FakeObsModel& m) { row.change(m, name()); });
    EXPECT_FAILS_WITH(adapter->replace_renderer(URL, NEW_URL), OperationFailed, row.text);
    EXPECT_EQ(input().settings["url"], row.url_after);
    // The adapter takes over the new address after a confirmed change, not before, so a failure
    // leaves it with the old one.
    EXPECT_EQ(adapter->renderer_url(), URL);
  }
}

// Threads

TEST_F(ObsAdapterTest, SmallStateIsReadableWhileAnExchangeHoldsTheLock) {
  connect(*adapter);
  // Taken on this thread and used from another, just as when a long exchange holds the lock while
  // the window asks for the state.
  std::unique_lock held(adapter->lock());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_TRUE(adapter->connected());
    EXPECT_FALSE(adapter->prepared());
    adapter->set_renderer_url(NEW_URL);
    EXPECT_EQ(adapter->renderer_url(), NEW_URL);
    done = true;
  });
  reader.join();  // would hang if any of these waited for the exchange lock
  EXPECT_TRUE(done);
}

TEST_F(ObsAdapterTest, ThreadsSharingTheAdapterGetTheirOwnAnswers) {
  obs.with_model([](FakeObsModel& m) {
    // Each input carries its own number in its settings, so an answer delivered to the wrong
    // caller can be recognised.
    for (int i = 0; i < 4; ++i) m.add_input("Input " + std::to_string(i), "image_source", {{"file", i}});
  });
  connect(*adapter);
  std::atomic<int> failures{0};
  std::thread preparer([&] {
    // Even rounds show the cards and odd ones hide them. Round 0 expects hidden, round 1 expects
    // visible because round 0 showed them, and round 2 expects hidden again.
    for (int i = 0; i < 15; ++i) {
      try {
        // The visibility reported is the one shown last.
        if (adapter->prepare("Main") != (i > 0 && (i - 1) % 2 == 0)) failures++;
        adapter->show(i % 2 == 0);
      } catch (const std::exception&) {
        failures++;
      }
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 60; ++i) {
      const int which = i % 4;
      try {
        const Json reply = adapter->request("GetInputSettings", {{"inputName", "Input " + std::to_string(which)}});
        if (reply["inputSettings"]["file"] != which || reply["inputKind"] != "image_source") failures++;
      } catch (const std::exception&) {
        failures++;
      }
    }
  });
  preparer.join();
  reader.join();
  EXPECT_EQ(failures, 0);
  // Each fault slows one answer by 30 ms, so the three threads below are in the adapter at the
  // same time and have to take turns.
  for (int i = 0; i < 3; ++i) {
    obs.add_fault({"GetVideoSettings", FaultAction::Delay, 0, std::chrono::milliseconds(30)});
  }
  std::vector<std::thread> many;
  for (int t = 0; t < 3; ++t) {
    many.emplace_back([&] {
      if (adapter->request("GetVideoSettings")["baseWidth"] != 1920) failures++;
      // Two kinds of request with different answers in each thread: a swapped reply would lack the
      // expected field or have the wrong number of scenes.
      if (adapter->request("GetSceneList")["scenes"].size() != 2) failures++;
    });
  }
  for (auto& t : many) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velgora
