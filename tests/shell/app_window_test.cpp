// The operator window on real widgets (offscreen), with the real overlay
// server, OBS adapter and game session, against the fake OBS and the fake
// game service on loopback.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include "common/errors.hpp"
#include "fakes/game/fake_game_service.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "game/backend_transport.hpp"
#include "game/credential_store.hpp"
#include "game/graphics_session.hpp"
#include "obs/obs_adapter.hpp"
#include "overlay_server/public_server.hpp"
#include "shell/app.hpp"
#include "shell_core/instance_lock.hpp"
#include "shell_core/window_rules.hpp"
#include "support/game_state.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "window_test_support.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGameService;
using testing::FakeObs;
using testing::Fault;
using testing::FaultAction;
using testing::MemoryStore;

using testing::TempDir;

// The window's own steps are waited for 8 s unless a case says otherwise.
bool settle(const std::function<bool()>& done, std::chrono::milliseconds timeout = 8s) {
  // Runs this thread's event loop while it waits, since widget updates and queued completions need
  // it. The result tells whether `done` held in time.
  return testing::pump_events_until(done, timeout);
}

const fs::path BUILTIN = fs::path(SOURCE_ROOT) / "server" / "public" / "club" / "broadcast-renderer";
const std::string GAME = "7001";
const std::string TOKEN = "window-test-token";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Three seats, the first speaking; `age_ms` old by the wall clock.
Json document(int version, std::int64_t age_ms) {
  Json players = Json::array();
  for (int seat = 1; seat <= 3; ++seat) {
    players.push_back(testing::PlayerState(seat).speaking(seat == 1).role("Мирный").json());
  }
  // The clock is read once, so the two times differ by exactly `age_ms`: for 20000 the second is
  // now minus 20000, with no drift between two readings.
  const std::int64_t now = wall_ms();
  return testing::GameState()
      .game(GAME)
      .version(version)
      .times(now, now - age_ms)
      .phase("day")
      .roles_visible(true)
      .players(players)
      .json();
}

// SetUp makes the window but not the App, so a test can first prepare its fakes and then call
// make_app. The tests drive the real buttons and read the result back from the labels, the
// server's state and the fakes' request logs.
class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    window = new MainWindow();
  }

  void TearDown() override {
    // The App works on a reference to the window, so it has to go first. The window is deleted
    // only if it still exists: after a quit it may already be gone, and the QPointer is then null.
    app.reset();
    if (window) delete window.data();
  }

  void make_app(bool real_questions = false) {
    // The real session gets a transport aimed at the fake service. The credential store belongs to
    // the fixture, so it lives longer than the App.
    App::SessionFactory factory = [this](const fs::path& root, App::Publish publish, App::Status status) {
      auto transport = std::make_shared<BackendTransport>(service.origin(), GraphicsSession::ACCOUNT, store);
      return game_link(std::make_unique<GraphicsSession>(root, std::move(publish), std::move(status), transport));
    };
    // The lambda captures `this`, so `answer` is read when a question is asked; a test can change
    // it halfway through. The titles are kept in the order of asking.
    App::Ask ask = [this](const QString& title, const QString&) {
      asked.push_back(title);
      return answer;
    };
    // An empty Ask leaves the App to open its own message boxes, which then have to be answered
    // from a timer, as read_box does.
    app = std::make_unique<App>(*window, dir.path(), BUILTIN, factory, testing::no_updates(&update_requests),
                                real_questions ? App::Ask() : ask);
  }

  const App::Widgets& w() const { return app->widgets(); }
  std::string obs_text() const { return w().obs_text->text().toStdString(); }

  // Types the fake OBS's port and password and connects; waits for the end.
  void connect(FakeObs& obs, const std::string& password = "") {
    w().port->setText(QString::number(obs.port()));
    w().password->setText(QString::fromStdString(password));
    w().connect->click();
    // A failed ASSERT in a helper leaves the helper alone, not the calling test, so the status
    // text is printed here to show what the window said.
    ASSERT_TRUE(settle([&] { return !app->busy(); })) << obs_text();
  }

  void pair_with_roster(std::int64_t age_ms) {
    // The approval and the document are both in place before the events are pumped, so the session
    // finds them whenever it next asks.
    service.approve_pairings(GAME, TOKEN);
    service.set_document(GAME, document(5, age_ms), age_ms == 0);
    ASSERT_TRUE(settle([&] { return has_roster_now(); }, 10s));
  }

  bool has_roster_now() {
    // The snapshot is held in a local while it is read. An empty `players` array counts as no
    // roster, just like a missing one.
    auto state = app->server().state();
    return state->contains("players") && !(*state)["players"].empty();
  }

  TempDir dir;
  FakeGameService service;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // A QPointer turns null when the window is destroyed, which lets the tests check for destruction
  // and keeps TearDown from deleting twice.
  QPointer<MainWindow> window;
  std::unique_ptr<App> app;
  bool answer = true;
  std::vector<QString> asked;
  int update_requests = 0;
};

TEST_F(AppWindow, StartsWithItsTextsAndTheBulletMask) {
  make_app();
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Velgora — только плашки"));
  EXPECT_EQ(window->minimumSize(), QSize(680, 660));
  EXPECT_EQ(w().port->text(), "4455");
  EXPECT_EQ(obs_text(), "OBS пока не подключён");
  EXPECT_EQ(w().password->echoMode(), QLineEdit::Password);
  // 0x2022 is the Unicode bullet. The mask character comes from the style, so it is asked of the
  // entry's own style.
  EXPECT_EQ(w().password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter), 0x2022);
  EXPECT_EQ(w().scenes->count(), 0);
  EXPECT_FALSE(w().scenes->isEditable());
}

TEST_F(AppWindow, ConnectFillsTheScenesAndClearsPasswordAndChoice) {
  FakeObs obs("secret");
  make_app();
  connect(obs, "secret");
  EXPECT_EQ(obs_text(), "OBS подключён. Выберите сцену");
  EXPECT_TRUE(w().password->text().isEmpty());
  // A combo box selects its first item by itself when it is filled. Index -1 shows that this was
  // undone, so the operator has to pick a scene knowingly.
  EXPECT_EQ(w().scenes->currentIndex(), -1);
  EXPECT_TRUE(w().scenes->currentText().isEmpty());
  QStringList names;
  for (int i = 0; i < w().scenes->count(); ++i) names << w().scenes->itemText(i);
  EXPECT_EQ(names, (QStringList{"Main", QString::fromUtf8("Игра")}));
}

// One row per way to fail. `name` becomes part of the test's name, so it may hold only letters,
// digits and underscores.
struct BadConnect {
  const char* name;
  std::string port;  // "{port}" is replaced by the fake's port
  std::string password;
  std::string expected;
};

class AppWindowBadConnect : public AppWindow, public ::testing::WithParamInterface<BadConnect> {};

TEST_P(AppWindowBadConnect, EachGetsItsOwnTextAndTheWindowGoesOn) {
  const auto& c = GetParam();
  FakeObs obs("secret");
  make_app();
  std::string port = c.port;
  // The fake's port is known only at run time, so the row carries a placeholder of 6 characters;
  // with the fake on port 40123, "{port}" becomes "40123".
  if (auto at = port.find("{port}"); at != std::string::npos) port.replace(at, 6, std::to_string(obs.port()));
  if (port == "{closed}") {
    // A port where nothing listens: OBS not running.
    auto [closed_port, ignored] = testing::split_local_url(PublicServer(BUILTIN).url());
    // The server that owned this port was a temporary and ended with the statement above, so the
    // number is a valid one with no listener behind it.
    port = std::to_string(closed_port);
  }
  w().port->setText(QString::fromStdString(port));
  w().password->setText(QString::fromStdString(c.password));
  w().connect->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), c.expected);
  // The window still works: a right connect follows.
  connect(obs, "secret");
  EXPECT_EQ(obs_text(), "OBS подключён. Выберите сцену");
}

// Text that is no number and text that is a number outside the port range get different answers:
// "44a55" and blanks ask for a number, while 70000 and 0 are read as numbers and then refused as
// ports.
INSTANTIATE_TEST_SUITE_P(Table, AppWindowBadConnect,
                         ::testing::Values(BadConnect{"not_numeric", "44a55", "secret", "Укажите числовой порт OBS"},
                                           BadConnect{"empty", "  ", "secret", "Укажите числовой порт OBS"},
                                           BadConnect{"out_of_range", "70000", "secret", "Неверный порт OBS"},
                                           BadConnect{"zero", "0", "secret", "Неверный порт OBS"},
                                           BadConnect{"wrong_password", "{port}", "wrong", "Не удалось войти в OBS"},
                                           BadConnect{"obs_not_running", "{closed}", "secret", OBS_UNAVAILABLE_TEXT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppWindow, ASecondClickWhileAnActionRunsIsDropped) {
  FakeObs obs;
  // The delayed answer to GetVersion keeps the first action running for 1.5 s, long enough for the
  // further clicks to fall inside it.
  obs.add_fault(Fault{"GetVersion", FaultAction::Delay, 0, 1500ms, 0ms});
  make_app();
  w().port->setText(QString::number(obs.port()));
  w().connect->click();
  // Checked without pumping events: the click itself must mark the window busy, or a second click
  // could slip in before the worker starts.
  EXPECT_TRUE(app->busy());
  EXPECT_EQ(obs_text(), CHECKING_OBS_TEXT);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  // Three different buttons are pressed, since the rule covers the whole window and not just the
  // button that began the action.
  w().connect->click();
  w().prepare->click();
  w().hide->click();
  EXPECT_EQ(obs_text(), CHECKING_OBS_TEXT);
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), "OBS подключён. Выберите сцену");
  // Events are pumped once more after the action ends, so a click that had been queued instead of
  // dropped would get its turn before the counts are read.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
  EXPECT_EQ(obs.connections_accepted(), 1);
  EXPECT_EQ(obs.count("SetSceneItemEnabled"), 0);
  EXPECT_EQ(obs.count("CreateInput"), 0);
}

TEST_F(AppWindow, PrepareWithoutASceneAsksForOne) {
  FakeObs obs;
  make_app();
  connect(obs);
  // Connecting left the scene choice at -1, so this click has no scene to work on.
  w().prepare->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), "Выберите существующую сцену");
  EXPECT_EQ(obs.count("CreateInput"), 0);
}

TEST_F(AppWindow, ShowBeforeAnyRosterSendsNothing) {
  FakeObs obs;
  make_app();
  connect(obs);
  // Connecting sends requests of its own. Clearing them makes an empty list mean that the click on
  // `show` sent nothing.
  obs.clear_requests();
  w().show->click();
  EXPECT_EQ(obs_text(), "Состав ещё не получен. Откройте игру на телефоне и дождитесь состава");
  // The refusal is decided inside the click, before any work is handed over, so neither check
  // needs to wait.
  EXPECT_FALSE(app->busy());
  QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
  EXPECT_TRUE(obs.requests().empty());
}

TEST_F(AppWindow, PrepareShowAndHideWithAFreshRoster) {
  FakeObs obs;
  make_app();
  // The roster comes first because showing is refused without one. An age of 0 makes it fresh,
  // which leads to the plain confirmation text below.
  pair_with_roster(0);
  connect(obs);
  // Index 1 is the second scene of the fake, "Игра".
  w().scenes->setCurrentIndex(1);
  w().prepare->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), "Плашки подтверждены OBS: скрыты. Покажите их в перерыв");
  // The source points at the overlay server's page.
  auto url = obs.with_model([](testing::FakeObsModel& model) {
    // Inputs without a `url` setting are passed over. If none has one, the empty string fails the
    // comparison with the server's address.
    for (const auto& input : model.inputs) {
      if (input.settings.contains("url")) return input.settings["url"].get<std::string>();
    }
    return std::string();
  });
  EXPECT_EQ(url, app->server().url());

  w().show->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), "OBS подтвердил: плашки включены");
  w().hide->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), "OBS подтвердил: плашки скрыты");
}

TEST_F(AppWindow, ShowingAStaleRosterSaysSoThoughOBSConfirmed) {
  FakeObs obs;
  make_app();
  pair_with_roster(20000);
  // A roster 20000 ms old is still published, but marked stale. Without this check the different
  // text at the end could have another cause.
  EXPECT_TRUE((*app->server().state())["stale"].get<bool>());
  connect(obs);
  w().scenes->setCurrentIndex(0);
  w().prepare->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  w().show->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), "Плашки включены: последний полученный состав, роли и выделение скрыты");
}

TEST_F(AppWindow, AnOBSThatDoesNotAnswerEndsWithTheFixedText) {
  FakeObs obs;
  make_app();
  connect(obs);
  // The fault is added after connecting, so the login succeeds and it is the later action that
  // gets no answer. It names no request type, unlike the GetVersion fault of the second-click
  // test.
  obs.add_fault(Fault{"", FaultAction::Drop, 0, 0ms, 0ms});
  w().scenes->setCurrentIndex(0);
  w().prepare->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }, 10s));
  EXPECT_EQ(obs_text(), OBS_UNAVAILABLE_TEXT);
}

TEST_F(AppWindow, PairingHintFollowsTheGameStatus) {
  make_app();
  ASSERT_TRUE(settle([&] { return w().game_text->text().startsWith(QString::fromUtf8("Код подключения:")); }));
  // The result is ignored on purpose: on a timeout the next line fails and prints the hint
  // actually shown.
  settle([&] { return w().pairing_hint->text().toStdString() == HINT_CODE; }, 2s);
  EXPECT_EQ(w().pairing_hint->text().toStdString(), HINT_CODE);
  pair_with_roster(0);
  ASSERT_TRUE(settle([&] { return w().pairing_hint->text().toStdString() == HINT_ROSTER; }));
  // Another status without a roster picks the waiting hint.
  app->server().publish(PublicServer::initial_state());
  // The state was emptied first because the hint depends on both the status and the roster; with
  // players still published, a status would bring the roster hint again.
  app->queue().put(GameStatus{"Нет связи с Velgora; подключение повторится"});
  settle([&] { return w().pairing_hint->text().toStdString() == HINT_WAITING; }, 2s);
  EXPECT_EQ(w().pairing_hint->text().toStdString(), HINT_WAITING);
}

TEST_F(AppWindow, DecliningEitherQuestionChangesNothing) {
  make_app();
  pair_with_roster(0);
  answer = false;
  // Counted before the clicks, since pairing has already made requests and only an increase would
  // mean a new code.
  std::size_t pairings = service.count("POST", "/v1/broadcast/pairings");
  w().repair->click();
  w().quit->click();
  EXPECT_EQ(asked,
            (std::vector<QString>{QString::fromUtf8("Подключить другую игру?"), QString::fromUtf8("Завершить?")}));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 1500);
  EXPECT_FALSE(app->closing());
  EXPECT_FALSE(window.isNull());
  EXPECT_TRUE(has_roster_now());
  EXPECT_EQ(service.count("POST", "/v1/broadcast/pairings"), pairings);

  // The same button with a yes now clears the roster and asks for a new code, which proves that it
  // was the answer, not a dead button, that kept everything unchanged.
  answer = true;
  w().repair->click();
  ASSERT_TRUE(settle([&] { return !has_roster_now(); }));
  ASSERT_TRUE(settle([&] { return service.count("POST", "/v1/broadcast/pairings") > pairings; }));
}

TEST(SecondStart, ARefusedStartRaisesAndRestoresTheRunningWindow) {
  TempDir root;
  MainWindow window;
  window.show();
  // The handle has to stay alive for the whole test: it holds the lock that makes the later starts
  // fail.
  InstanceHandle instance = acquire_instance(root.path());
  // Declared last and so destroyed first, while the window and the handle that were passed along
  // with it still exist.
  QObject context;
  raise_on_second_start(window, instance, &context);
  window.showMinimized();
  ASSERT_TRUE(testing::pump_events_until([&] { return window.isMinimized(); }, 2s));
  // Nothing comes of waiting alone.
  testing::pump_events_for(700ms);
  EXPECT_TRUE(window.isMinimized());
  // The refused start is itself the signal: it throws for the second caller and leaves a mark that
  // the running window notices from its event loop.
  EXPECT_THROW(acquire_instance(root.path()), OperationFailed);
  EXPECT_TRUE(testing::pump_events_until([&] { return !window.isMinimized() && window.isVisible(); }, 3s));
  // Each refused start again, also after the operator minimised it anew.
  window.showMinimized();
  ASSERT_TRUE(testing::pump_events_until([&] { return window.isMinimized(); }, 2s));
  // A second round catches a watcher that reacts to the first refused start and then goes quiet.
  EXPECT_THROW(acquire_instance(root.path()), OperationFailed);
  EXPECT_TRUE(testing::pump_events_until([&] { return !window.isMinimized(); }, 3s));
}

TEST_F(AppWindow, TheCloseButtonOnlyMinimises) {
  make_app();
  window->show();
  // close() returns false when the widget refuses the close event, so the window is neither closed
  // nor deleted.
  EXPECT_FALSE(window->close());
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.isNull());
  EXPECT_FALSE(app->closing());
}

TEST_F(AppWindow, AFailingCompletionDoesNotStopTheDrain) {
  make_app();
  // The work does nothing and the completion throws on the window's side. The busy flag must still
  // clear, or each later click would be dropped.
  app->submit([] {}, [] { throw std::runtime_error("completion failed"); });
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  // A message queued after the failure must still reach its label, which shows that the drain goes
  // on running.
  app->queue().put(GameStatus{"Игра подключена"});
  ASSERT_TRUE(settle([&] { return w().game_text->text() == QString::fromUtf8("Игра подключена"); }));
}

// What a modal box showed: its title, text and buttons as read on screen.
struct SeenBox {
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
  // Compares title, text and buttons; the order of the buttons counts too.
  bool operator==(const SeenBox&) const = default;
};

// Reads the modal box that `open` shows, then answers it with its last
// button ("Нет" for a question).
SeenBox read_box(const std::function<void()>& open) {
  SeenBox seen;
  // Set before `open` is called, because `open` returns only once its box is answered. The
  // callback runs in the box's own event loop and can still reach `seen`.
  QTimer::singleShot(200, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // With no box the result stays empty, and the comparison in the caller then fails.
    if (!box) return;
    seen.title = box->windowTitle().toStdString();
    seen.text = box->text().toStdString();
    QList<QAbstractButton*> buttons = box->buttons();
    // box->buttons() need not follow the screen, so the buttons are sorted by their left edge and
    // read from left to right.
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) { return a->x() < b->x(); });
    // A style may add an ampersand for a keyboard shortcut; it is taken out, so "&Да" is read as
    // "Да".
    for (QAbstractButton* button : buttons)
      seen.buttons.push_back(button->text().remove(QLatin1Char('&')).toStdString());
    // button() gives null when the box has no "No" button, as with the error box; the rightmost
    // button is then pressed, because the box must be closed for `open` to return.
    box->button(QMessageBox::No) ? box->button(QMessageBox::No)->click() : buttons.back()->click();
  });
  open();
  return seen;
}

// Every text the operator sees on the cards tab and in its boxes, down to
// the dialog buttons, is the program's own Russian text.
TEST_F(AppWindow, EveryVisibleTextIsTheProgramsOwn) {
  make_app(true);
  using Row = std::pair<std::string, std::string>;
  std::vector<Row> seen{{"title", window->windowTitle().toStdString()}};
  auto* tabs = window->findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  seen.emplace_back("tab", tabs->tabText(0).toStdString());
  // Read before the first drain can change a status line.
  for (QWidget* widget : tabs->widget(0)->findChildren<QWidget*>()) {
    // Rows follow the order in which findChildren meets the widgets, so the expected list fixes
    // that order as well. The scene box gives no row: it is none of these three types and, not
    // being editable, has no inner line edit.
    if (auto* label = qobject_cast<QLabel*>(widget)) seen.emplace_back("label", label->text().toStdString());
    if (auto* button = qobject_cast<QPushButton*>(widget)) seen.emplace_back("button", button->text().toStdString());
    if (auto* entry = qobject_cast<QLineEdit*>(widget)) seen.emplace_back("entry", entry->text().toStdString());
  }
  const std::vector<Row> expected{
      {"title", "Velgora — только плашки"},
      {"tab", "Плашки"},
      {"label", "Плашки в ваш работающий OBS"},
      {"label", "OBS и эфир оставьте открытыми. Камера/микрофон — на отдельной вкладке."},
      {"label", "Порт OBS:"},
      {"entry", "4455"},
      {"label", "Пароль WebSocket:"},
      {"entry", ""},
      {"button", "1. Подключить OBS"},
      {"label",
       "В OBS: Инструменты → Настройки obs-websocket → включить сервер.\n"
       "Если он уже настроен, используйте текущие порт и пароль."},
      {"label", "OBS пока не подключён"},
      {"label", "Сцена, в которую добавить плашки:"},
      {"button", "2. Добавить / проверить плашки (сначала скрыты)"},
      {"label", "Подключение к Velgora…"},
      {"label", "Сохранённая привязка восстанавливается автоматически"},
      {"button", "3. Показать в эфире"},
      {"button", "Скрыть"},
      {"button", "Другая игра / новый код"},
      {"label", "Закрытие окна сворачивает программу. Авто выключено до вашей команды."},
      {"button", "Завершить программу"},
  };
  EXPECT_EQ(seen, expected);

  // `open` is a function so that each box appears only when read_box has its timer ready.
  struct BoxRow {
    const char* name;
    std::function<void()> open;
    SeenBox expected;
  };
  const std::vector<BoxRow> boxes{
      {"re-pair question",
       [&] { w().repair->click(); },
       {"Подключить другую игру?", "Текущие карточки будут очищены. Получить новый код?", {"Да", "Нет"}}},
      {"quit question",
       [&] { w().quit->click(); },
       {"Завершить?",
        "Плашки и автоматика остановятся. Текущее состояние микрофона и ночи сохранится. Верните день перед выходом, "
        "если это нужно. OBS и эфир продолжат работать. Завершить?",
        {"Да", "Нет"}}},
      {"start-up error box",
       [] { show_error_box("Плашки уже запущены. Откройте окно программы"); },
       {"Velgora", "Плашки уже запущены. Откройте окно программы", {"ОК"}}},
  };
  // read_box presses "Нет" in both questions, so neither re-pairing nor quitting happens and the
  // same window serves all the rows.
  for (const BoxRow& row : boxes) {
    SeenBox got = read_box(row.open);
    EXPECT_EQ(got, row.expected) << row.name << ": " << got.title << " | " << got.text << " | "
                                 << (got.buttons.empty() ? "" : got.buttons.front());
  }
  // Qt's own texts, such as an entry's context menu, are Russian too.
  std::unique_ptr<QMenu> menu(w().port->createStandardContextMenu());
  // The caller owns the menu made above, hence the unique_ptr. The counter guards against a menu
  // with no entries, for which the loop would check nothing.
  int named = 0;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    ++named;
    const QString name = action->text();
    // One Cyrillic letter is enough, because an entry may also carry a Latin shortcut such as
    // "Ctrl+V" in its text.
    EXPECT_TRUE(std::any_of(name.begin(), name.end(), [](QChar c) { return c.script() == QChar::Script_Cyrillic; }))
        << name.toStdString();
  }
  EXPECT_GT(named, 3);
  // Answering no changed nothing.
  EXPECT_FALSE(app->closing());
  EXPECT_FALSE(window.isNull());
}

// The window outlives an App that failed to build or went without shutdown;
// no drain may then run on the App that is gone (AddressSanitizer sees it).
TEST_F(AppWindow, NoDrainOutlivesItsApp) {
  // The App ends in two ways: by reset while a message is still queued, and by an exception inside
  // its constructor. In the second case its destructor never runs, so whatever was set up on the
  // window by then must be undone in another way.
  for (bool construction_fails : {false, true}) {
    if (construction_fails) {
      // Stands in for a session that cannot be made; the error has to leave the App's constructor
      // unchanged.
      App::SessionFactory failing = [](const fs::path&, App::Publish, App::Status) -> std::unique_ptr<GameLink> {
        throw OperationFailed("session_unavailable");
      };
      EXPECT_THROW(App(*window, dir.path(), BUILTIN, failing, testing::no_updates(),
                       [](const QString&, const QString&) { return false; }),
                   OperationFailed);
    } else {
      make_app();
      // Leaves something to drain, so a drain that outlived the App would really touch it.
      app->queue().put(GameStatus{"Игра подключена"});
      app.reset();
    }
    // processEvents returns as soon as nothing is pending, so it is repeated until 400 ms have
    // passed, to give a leftover timer time to fire.
    const auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(window.isNull()) << construction_fails;
  }
}

TEST_F(AppWindow, QuitStopsEverythingInOrderAndWithinItsBounds) {
  FakeObs obs;
  make_app();
  pair_with_roster(0);
  connect(obs);
  auto [port, target] = testing::split_local_url(app->server().url());
  // The state is served next to the page: a path ending in "/index.html" is turned into the same
  // path ending in "/state".
  std::string state_path = target.substr(0, target.find("index.html")) + "state";

  // An action that holds the worker while quitting: shutdown waits for it.
  obs.add_fault(Fault{"", FaultAction::Delay, 0, 800ms, 0ms});
  w().scenes->setCurrentIndex(0);
  w().prepare->click();
  // Timed around the click alone: the question is answered yes at once and the whole shutdown runs
  // inside the click, so no events need pumping before the checks.
  auto started = std::chrono::steady_clock::now();
  w().quit->click();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(app->closing());
  EXPECT_FALSE(window->isVisible());
  // The invalidated form went out before the server closed: stale, no roles.
  auto last = app->server().state();
  // The roster was published fresh and with visible roles, so the stale mark and the null roles
  // can only come from the shutdown.
  EXPECT_TRUE((*last)["stale"].get<bool>());
  for (const auto& player : (*last)["players"]) EXPECT_TRUE(player["role"].is_null());
  EXPECT_FALSE(app->obs().connected());
  // The state can still be read in the process, but the page's address must no longer answer over
  // HTTP.
  EXPECT_THROW(testing::http_get(port, state_path), std::runtime_error);
  // The window is still there when the click returns, because its own button is being handled; it
  // is deleted later, from the event loop.
  ASSERT_TRUE(settle([&] { return window.isNull(); }, 2s)) << "the window is destroyed";
}

}  // namespace
}  // namespace velgora
