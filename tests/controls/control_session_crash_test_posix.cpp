// A control session killed with SIGKILL right after OBS carried out one of
// its changes, before the answer came back: the next session on the same
// storage root prepares the same sources and Day brings OBS back to the day
// state, with the journal at day. The child is a real process on the fake
// OBS over loopback; the fake kills it from inside the request it carries out.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>

#include "common/digest.hpp"
#include "common/random.hpp"
#include "controls/control_obs.hpp"
#include "controls/control_session.hpp"
#include "controls/session_child.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "obs/obs_adapter.hpp"
#include "support/notifications.hpp"
#include "support/temp_dir.hpp"

namespace velgora::controls {
namespace {

using testing::FakeObs;
using testing::FakeObsModel;
using testing::Notifications;
using testing::SessionChild;

const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";
const char* const PASSWORD = "пароль";
const std::string SCENE = "Main";
const std::string CAMERA = "Камера";
const std::string MICROPHONE = "Микрофон";
const Json SOURCES = {{"scene", SCENE}, {"camera", CAMERA}, {"microphone", MICROPHONE}};
// Nothing listens there: the picture is already in the cache folder.
const std::string BACKEND = "http://127.0.0.1:9";

// One kill: the night (closed with the club artwork, or open) or the day
// after it, killed after the nth request of `type` within that command.
struct Kill {
  std::string name;
  std::string mode;   // "closed" or "open"
  bool during_night;  // else during the day that follows a whole night
  std::string type;
  int nth;
  std::string key;  // the change cut short, as the journal names it
};

std::ostream& operator<<(std::ostream& out, const Kill& k) { return out << k.name; }

// Every Set request of each sequence, in the order the session sends them.
const std::vector<Kill> KILLS = {
    {"ClosedNightScreen", "closed", true, "SetSceneItemEnabled", 1, "cover"},
    {"ClosedNightMicrophone", "closed", true, "SetInputMute", 1, "muted"},
    {"ClosedNightArtwork", "closed", true, "SetSceneItemEnabled", 2, "artwork"},
    {"ClosedDayMicrophone", "closed", false, "SetInputMute", 1, "muted"},
    {"ClosedDayArtwork", "closed", false, "SetSceneItemEnabled", 1, "artwork"},
    {"ClosedDayScreen", "closed", false, "SetSceneItemEnabled", 2, "cover"},
    {"OpenNightMicrophone", "open", true, "SetInputMute", 1, "muted"},
    {"OpenNightFilter", "open", true, "SetSourceFilterEnabled", 1, "grayscale"},
    {"OpenDayMicrophone", "open", false, "SetInputMute", 1, "muted"},
    {"OpenDayFilter", "open", false, "SetSourceFilterEnabled", 1, "grayscale"},
};

// The Set requests of one mode and phase, as the table lists them.
std::vector<std::string> table_sequence(const std::string& mode, bool night) {
  std::vector<std::string> out;
  for (const Kill& k : KILLS) {
    if (k.mode == mode && k.during_night == night) out.push_back(k.type);
  }
  return out;
}

class SessionCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.with_model([](FakeObsModel& m) {
      m.add_input(CAMERA, "v4l2_input");
      m.add_item(SCENE, CAMERA);
      m.add_input(MICROPHONE, "pulse_input_capture");
    });
    // The identity (and so the owner marker) exists before any child starts.
    ObsAdapter(root.path(), URL).identity();
    const std::string picture = std::string("\xFF\xD8\xFF", 3) + std::string(4000, 'n');
    const std::string digest = sha(picture);
    root.write("artwork-cache/" + digest + ".jpg", picture);
    artwork_url = BACKEND + "/assets/broadcast-covers/" + uuid4() + "/" + digest + ".jpg";
  }

  std::unique_ptr<SessionChild> child(bool artwork) {
    std::vector<std::string> args = {
        root.path().string(), std::to_string(fake.port()), PASSWORD, SCENE, CAMERA, MICROPHONE};
    if (artwork) args.push_back(artwork_url);
    auto c = std::make_unique<SessionChild>(VELGORA_CONTROL_SESSION_CHILD, args);
    const std::string line = c->read_line();
    if (line != "ready") throw std::runtime_error("the child did not prepare: " + line);
    return c;
  }
  // A whole command in a child; the Set requests it sent.
  std::vector<std::string> whole(const std::string& command, bool artwork) {
    auto c = child(artwork);
    fake.clear_requests();
    c->write_line(command);
    const std::string line = c->read_line();
    EXPECT_EQ(line.rfind("done OBS подтвердил", 0), 0u) << line;
    std::vector<std::string> sets;
    for (const auto& r : fake.requests()) {
      if (r.type.rfind("Set", 0) == 0) sets.push_back(r.type);
    }
    c.reset();
    return sets;
  }

  bool muted() {
    return fake.with_model([](FakeObsModel& m) { return m.input(MICROPHONE)->muted; });
  }
  // Whether the scene shows an item whose source begins with `prefix`.
  bool shown(const std::string& prefix) {
    return fake.with_model([&](FakeObsModel& m) {
      for (auto& it : m.scene(SCENE)->items) {
        if (it.source.rfind(prefix, 0) == 0) return it.enabled;
      }
      return false;
    });
  }
  bool grey() {
    return fake.with_model([](FakeObsModel& m) { return m.filters.at(SCENE).at(0).enabled; });
  }
  Json journal_file() const { return Json::parse(testing::slurp(root.path() / ControlSession::JOURNAL_FILE)); }

  testing::TempDir root;
  FakeObs fake{std::string(PASSWORD)};
  std::string artwork_url;
};

TEST_F(SessionCrash, TheTableListsEverySetRequestOfEachNightAndDay) {
  EXPECT_EQ(whole("night closed", true), table_sequence("closed", true));
  EXPECT_EQ(whole("day", true), table_sequence("closed", false));
  EXPECT_EQ(whole("night open", false), table_sequence("open", true));
  EXPECT_EQ(whole("day", false), table_sequence("open", false));
}

class SessionCrashKill : public SessionCrash, public ::testing::WithParamInterface<Kill> {};

TEST_P(SessionCrashKill, DayAfterARestartBringsBackTheDayState) {
  const Kill& k = GetParam();
  const bool artwork = k.mode == "closed";
  if (!k.during_night) whole("night " + k.mode, artwork);

  auto c = child(artwork);
  const pid_t pid = c->pid();
  fake.after(
      k.type, [pid](FakeObsModel&) { ::kill(pid, SIGKILL); }, k.nth);
  c->write_line(k.during_night ? "night " + k.mode : "day");
  const int status = c->wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << c->read_line();
  // Killed between the change and its read-back: the journal names it.
  const Json torn = journal_file();
  ASSERT_TRUE(torn.contains("pending")) << torn.dump();
  EXPECT_EQ(torn["pending"]["key"], k.key);

  ObsAdapter adapter(root.path(), URL);
  adapter.connect(fake.port(), PASSWORD);
  ControlObs control(adapter);
  Notifications notes;
  ControlSession::Options options;
  options.start = false;
  ControlSession session(root.path(), control, std::ref(notes), options);
  ASSERT_FALSE(session.storage_error());
  session.manual();
  session.execute(session.epoch(), "prepare", SOURCES);
  session.manual();
  session.execute(session.epoch(), "day", Json::object());
  EXPECT_EQ(notes.last_text(), "OBS подтвердил день");

  EXPECT_FALSE(muted());
  EXPECT_FALSE(shown("Velgora — ночь "));
  EXPECT_FALSE(shown("Velgora — заставка "));
  EXPECT_FALSE(grey());
  const Json journal = journal_file();
  EXPECT_FALSE(journal.contains("pending"));
  EXPECT_EQ(journal["expected"], journal["baseline"]);
  EXPECT_EQ(journal["baseline"]["muted"], false);
  EXPECT_EQ(journal["baseline"]["cover"], false);
  EXPECT_EQ(journal["baseline"]["grayscale"], false);
  EXPECT_EQ(journal["baseline"].value("artwork", false), false);
  session.close();
}

INSTANTIATE_TEST_SUITE_P(EverySet, SessionCrashKill, ::testing::ValuesIn(KILLS),
                         [](const auto& info) { return info.param.name; });

// A write cut short between the temporary file and its rename leaves the
// temporary beside the previous journal, which stays in force.
TEST_F(SessionCrash, ATornTemporaryBesideAGoodJournalLeavesTheJournalInForce) {
  ObsAdapter adapter(root.path(), URL);
  adapter.connect(fake.port(), PASSWORD);
  ControlObs control(adapter);
  Notifications notes;
  ControlSession::Options options;
  options.start = false;
  Json before;
  {
    ControlSession session(root.path(), control, std::ref(notes), options);
    session.manual();
    session.execute(session.epoch(), "prepare", SOURCES);
    session.manual();
    session.execute(session.epoch(), "night", {{"mode", "closed"}});
    before = journal_file();
  }
  const std::string good = testing::slurp(root.path() / ControlSession::JOURNAL_FILE);
  root.write("control-journal.tmp", good.substr(0, good.size() / 2));

  ControlSession session(root.path(), control, std::ref(notes), options);
  ASSERT_FALSE(session.storage_error());
  ASSERT_TRUE(session.journal());
  EXPECT_EQ(*session.journal(), before);
  // The night of the kept journal is still the one Day ends, and the next
  // save goes through in place of the torn temporary.
  session.manual();
  session.execute(session.epoch(), "prepare", SOURCES);
  session.manual();
  session.execute(session.epoch(), "day", Json::object());
  EXPECT_EQ(notes.last_text(), "OBS подтвердил день");
  EXPECT_FALSE(muted());
  EXPECT_FALSE(shown("Velgora — ночь "));
  const Json after = journal_file();
  EXPECT_EQ(after["expected"], after["baseline"]);
  EXPECT_EQ(after["baseline"]["muted"], false);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "control-journal.tmp"));
  session.close();
}

}  // namespace
}  // namespace velgora::controls
