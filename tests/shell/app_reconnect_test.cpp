// The window with a lost OBS: the loss shown on both tabs, the reconnect by
// itself with what the last connect used, everything but Auto brought back,
// and an OBS that started again at day taken as it is. Real widgets
// (offscreen), the real composition, the fake OBS on loopback going away
// and coming back on the same port.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "control_panel/control_panel.hpp"
#include "controls/control_session.hpp"
#include "design_panel/renderer_panel.hpp"
#include "design_presentation/renderer_presentation.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "obs/obs_adapter.hpp"
#include "overlay_server/public_server.hpp"
#include "shell/app.hpp"
#include "support/game_state.hpp"
#include "support/temp_dir.hpp"
#include "window_test_support.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeObs;
using testing::FakeObsModel;
using testing::Fault;
using testing::FaultAction;

const fs::path BUILTIN = fs::path(SOURCE_ROOT) / "server" / "public" / "club" / "broadcast-renderer";
const char* const PASSWORD = "пароль-obs";
const char* const CAMERA = "Камера стола";
const char* const MICROPHONE = "Микрофон ведущего";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A game session that publishes nothing and hands the control session the
// phase the test sets, fresh, every 300 ms as the real one does.
class PhaseGame : public GameLink {
 public:
  void set_state_hook(StateHook hook) override { hook_ = std::move(hook); }
  void start() override {}
  void invalidate() override {}
  void request_re_pair() override {}
  void close() override { timer_.reset(); }
  void feed(std::string phase) {
    phase_ = std::move(phase);
    if (!timer_) {
      timer_ = std::make_unique<QTimer>();
      QObject::connect(timer_.get(), &QTimer::timeout, [this] { offer(); });
      timer_->start(300);
    }
    offer();
  }

 private:
  void offer() {
    const std::int64_t now = wall_ms();
    hook_(testing::GameState().version(++version_).phase(phase_).night_mode("closed").times(now, now).json(), 0);
  }
  StateHook hook_;
  std::string phase_ = "day";
  int version_ = 0;
  std::unique_ptr<QTimer> timer_;
};

// Return typed into a field, as the keyboard delivers it.
void press_return(QWidget* field) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(field, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(field, &release);
}

struct Night {
  bool muted;
  bool cover;
};

class AppReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    window = new MainWindow();
    obs.with_model([](FakeObsModel& m) {
      m.add_input(CAMERA, "v4l2_input");
      m.add_item("Main", CAMERA);
      m.add_input(MICROPHONE, "pulse_input_capture");
      m.program_scene = "Main";
    });
  }
  void TearDown() override {
    app.reset();
    if (window) delete window.data();
  }

  void make_app() {
    App::SessionFactory games = [this](const fs::path&, App::Publish, App::Status) {
      auto made = std::make_unique<PhaseGame>();
      game = made.get();
      return made;
    };
    app = std::make_unique<App>(*window, dir.path(), BUILTIN, games, testing::no_updates(),
                                [](const QString&, const QString&) { return false; });
  }

  const App::Widgets& w() const { return app->widgets(); }
  const controls::ControlPanel::Widgets& c() { return app->control_panel().widgets(); }
  std::string obs_text() const { return w().obs_text->text().toStdString(); }
  std::string control_text() { return c().status->text().toStdString(); }
  bool settle(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return testing::pump_events_until(done, timeout);
  }
  void idle() {
    ASSERT_TRUE(settle([&] { return !app->busy(); })) << obs_text();
  }

  void connect(FakeObs& to, const std::string& password = PASSWORD) {
    w().port->setText(QString::number(to.port()));
    w().password->setText(QString::fromStdString(password));
    w().connect->click();
    idle();
    ASSERT_EQ(obs_text(), "OBS подключён. Выберите сцену");
  }
  void prepare_cards(const std::string& scene = "Main") {
    w().scenes->setCurrentIndex(w().scenes->findText(QString::fromStdString(scene)));
    w().prepare->click();
    idle();
    ASSERT_EQ(obs_text().rfind("Плашки подтверждены OBS", 0), 0u) << obs_text();
  }
  void prepare_control() {
    c().discover->click();
    ASSERT_TRUE(settle([&] { return c().microphones->count() > 0; })) << control_text();
    c().cameras->setCurrentText(QString::fromUtf8(CAMERA));
    c().microphones->setCurrentText(QString::fromUtf8(MICROPHONE));
    c().prepare->click();
    ASSERT_TRUE(settle([&] {
      return control_text() == "Ручной. Управление подготовлено. Режим Ручной; эфир сохранён";
    })) << control_text();
  }
  Night night_in_obs() {
    return obs.with_model([](FakeObsModel& m) {
      bool cover = false;
      for (const auto& item : m.scene("Main")->items) {
        if (item.source.rfind("Velgora — ночь ", 0) == 0) cover = item.enabled;
      }
      return Night{m.input(MICROPHONE)->muted, cover};
    });
  }
  bool cards_visible() {
    const std::string name = app->obs().input_name();
    return obs.with_model([&](FakeObsModel& m) {
      for (const auto& item : m.scene("Main")->items) {
        if (item.source == name) return item.enabled;
      }
      return false;
    });
  }
  void show_cards_in_obs() {
    const std::string name = app->obs().input_name();
    obs.with_model([&](FakeObsModel& m) {
      for (auto& item : m.scene("Main")->items) {
        if (item.source == name) item.enabled = true;
      }
    });
  }
  void auto_night() {
    game->feed("night");
    c().auto_on->click();
    ASSERT_TRUE(settle([&] { return control_text() == "Авто. OBS подтвердил ночь"; })) << control_text();
    ASSERT_TRUE(night_in_obs().muted && night_in_obs().cover);
  }
  // OBS killed and started again on the same port and password, showing
  // what it saved: the sources, but visibility and mute as at the save.
  void obs_restarts(const FakeObsModel& saved) {
    obs.go_down();
    ASSERT_TRUE(settle([&] { return obs_text() == App::LOST_TEXT; }, 5s)) << obs_text();
    EXPECT_EQ(control_text(), std::string("Ручной. ") + App::LOST_CONTROL);
    obs.come_back(saved);
  }

  testing::TempDir dir;
  FakeObs obs{std::string(PASSWORD)};
  QPointer<MainWindow> window;
  std::unique_ptr<App> app;
  PhaseGame* game = nullptr;
};

// What the OBS started again shows of the night it was killed in.
enum class Saved { Nothing, Night, CoverOnly };

struct RestartCase {
  const char* name;
  Saved saved;
  bool by_hand;  // the operator connects and prepares again himself
  const char* control_text;
};

class AppObsRestart : public AppReconnect, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(AppObsRestart, ComesBackWithEverythingButAutoAndOnePressBringsThePhase) {
  make_app();
  connect(obs);
  prepare_cards();
  show_cards_in_obs();
  prepare_control();
  auto_night();
  FakeObsModel saved = obs.with_model([](FakeObsModel& m) { return m; });
  // What OBS saved otherwise was from before the night: the night screen
  // exists (made at the prepare, a structural change), hidden, the sound on.
  if (GetParam().saved != Saved::Night) saved.input(MICROPHONE)->muted = false;
  if (GetParam().saved == Saved::Nothing) {
    for (auto& item : saved.scene("Main")->items) {
      if (item.source.rfind("Velgora — ночь ", 0) == 0) item.enabled = false;
    }
  }
  obs_restarts(saved);
  obs.clear_requests();

  if (GetParam().by_hand) {
    connect(obs);
    prepare_cards();
    c().prepare->click();
  }
  const std::string back = std::string("Ручной. ") + GetParam().control_text;
  ASSERT_TRUE(settle([&] { return control_text() == back; }, 15s)) << control_text();
  if (!GetParam().by_hand) {
    EXPECT_EQ(obs_text(), App::BACK_CARDS);
    EXPECT_EQ(w().scenes->currentText().toStdString(), "Main");
  }
  EXPECT_FALSE(app->controls().auto_on());
  EXPECT_FALSE(app->reconnecting());
  EXPECT_TRUE(cards_visible()) << "the cards' visibility is read back, never changed";
  EXPECT_EQ(obs.count("SetSceneItemEnabled"), 0) << "nothing in OBS changes until Auto";
  EXPECT_EQ(obs.count("SetInputMute"), 0);
  EXPECT_EQ(night_in_obs().muted, GetParam().saved == Saved::Night);

  // One press of Auto brings the game's phase, and the next day and night follow.
  c().auto_on->click();
  ASSERT_TRUE(settle([&] { return control_text() == "Авто. OBS подтвердил ночь"; })) << control_text();
  EXPECT_TRUE(night_in_obs().muted && night_in_obs().cover);
  game->feed("day");
  ASSERT_TRUE(settle([&] { return control_text() == "Авто. OBS подтвердил день"; })) << control_text();
  EXPECT_FALSE(night_in_obs().muted || night_in_obs().cover);
  game->feed("night");
  ASSERT_TRUE(settle([&] { return control_text() == "Авто. OBS подтвердил ночь"; })) << control_text();
  EXPECT_TRUE(night_in_obs().muted && night_in_obs().cover);
}

const char* const AT_DAY =
    "OBS перезапущен и вернулся днём: ночь в OBS не сохранилась. Авто выключено; «Включить Авто» вернёт фазу игры";

INSTANTIATE_TEST_SUITE_P(
    Restarts, AppObsRestart,
    ::testing::Values(
        RestartCase{"NightNotSaved", Saved::Nothing, false, AT_DAY},
        RestartCase{"NightSaved", Saved::Night, false,
                    "OBS снова подключён; управление подготовлено. Авто выключено до вашей команды"},
        RestartCase{"PartOfTheNightSaved", Saved::CoverOnly, false,
                    "OBS перезапущен; принято то, что OBS показывает сейчас. Авто выключено; «Включить Авто» вернёт "
                    "фазу игры"},
        RestartCase{"NightNotSavedByHand", Saved::Nothing, true, AT_DAY}),
    [](const auto& info) { return std::string(info.param.name); });

// Accept times of the fake's connections, sampled while the event loop runs.
std::vector<std::chrono::steady_clock::time_point> accepts_during(FakeObs& obs, std::chrono::milliseconds span,
                                                                  const std::function<void()>& each = {}) {
  std::vector<std::chrono::steady_clock::time_point> at;
  int seen = obs.connections_accepted();
  testing::pump_events_until(
      [&] {
        if (each) each();
        const int now = obs.connections_accepted();
        for (; seen < now; ++seen) at.push_back(std::chrono::steady_clock::now());
        return false;
      },
      span);
  return at;
}

TEST_F(AppReconnect, RetriesEveryThreeSecondsOneAtATimeNeverBesideAnActionUntilThePasswordIsRefused) {
  make_app();
  connect(obs);
  EXPECT_TRUE(w().password->text().isEmpty()) << "the field is cleared as always";
  prepare_cards();
  // Silent: the loss is noticed within 5 s, in Manual with nothing sent.
  obs.set_silent(true);
  ASSERT_TRUE(settle([&] { return obs_text() == App::LOST_TEXT; }, 5s)) << obs_text();
  EXPECT_EQ(control_text(), std::string("Ручной. ") + App::LOST_CONTROL);
  // Every new connection gets a first message other than Hello: each attempt fails.
  obs.set_hello_op(5);
  // An operator's action on the silent connection holds the worker for
  // about 3 s: no attempt starts meanwhile.
  const int before = obs.connections_accepted();
  w().hide->click();
  ASSERT_TRUE(app->busy());
  while (app->busy()) {
    testing::pump_events_for(50ms);
    EXPECT_EQ(obs.connections_accepted(), before);
  }
  const auto at = accepts_during(obs, 10s);
  ASSERT_GE(at.size(), 3u);
  for (std::size_t i = 1; i < at.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count();
    EXPECT_GE(gap, 2700) << "attempt " << i;
    EXPECT_LE(gap, 3400) << "attempt " << i;
  }
  EXPECT_EQ(obs_text(), App::LOST_TEXT);
  EXPECT_TRUE(app->reconnecting());

  // OBS's password was changed: the saved one is refused once, then no more tries.
  obs.set_hello_op(0);
  obs.set_silent(false);
  obs.set_password("новый-пароль");
  ASSERT_TRUE(settle([&] { return obs_text() == App::PASSWORD_REFUSED; }, 5s)) << obs_text();
  EXPECT_FALSE(app->reconnecting());
  EXPECT_TRUE(accepts_during(obs, 7s).empty());
  EXPECT_TRUE(w().password->text().isEmpty()) << "the saved password is never shown";

  // Return in the password field connects, as the button does.
  w().password->setText(QString::fromUtf8("новый-пароль"));
  press_return(w().password);
  ASSERT_TRUE(app->busy());
  idle();
  EXPECT_EQ(obs_text(), "OBS подключён. Выберите сцену");
}

TEST_F(AppReconnect, TheOperatorsConnectTakesOverFromTheAttempts) {
  make_app();
  connect(obs);
  obs.reset_connections();
  obs.go_down();
  ASSERT_TRUE(settle([&] { return obs_text() == App::LOST_TEXT; }, 5s)) << obs_text();
  ASSERT_TRUE(app->reconnecting());
  // The operator's own OBS on another port, typed and connected by hand.
  FakeObs other;
  w().port->setText(QString::number(other.port()));
  w().password->clear();
  press_return(w().port);
  idle();
  EXPECT_EQ(obs_text(), "OBS подключён. Выберите сцену");
  EXPECT_FALSE(app->reconnecting());
  // The first OBS back on its port: nothing goes there any more.
  obs.come_back();
  EXPECT_TRUE(accepts_during(obs, 7s).empty());
  EXPECT_EQ(obs_text(), "OBS подключён. Выберите сцену");
}

TEST_F(AppReconnect, TheLightCheckDropsNoClick) {
  make_app();
  connect(obs);
  prepare_cards();
  // The next light check is answered late; the operator clicks meanwhile.
  const int checks = obs.count("GetVideoSettings");
  obs.add_fault(Fault{"GetVideoSettings", FaultAction::Delay, 0, 1500ms});
  ASSERT_TRUE(settle([&] { return obs.count("GetVideoSettings") > checks; }, 5s));
  w().hide->click();
  ASSERT_TRUE(app->busy()) << "the click was taken";
  idle();
  EXPECT_EQ(obs_text(), "OBS подтвердил: плашки скрыты");
  EXPECT_EQ(obs.count("SetSceneItemEnabled"), 1);
  EXPECT_FALSE(app->obs().lost());
}

}  // namespace
}  // namespace velgora
