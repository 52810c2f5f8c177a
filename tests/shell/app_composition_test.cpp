// The whole composition on real widgets (offscreen): the three tabs over the
// real design store, overlay server, OBS adapter, control session and design
// presentation, with an offline game session and update checker that record
// what is asked of them, and the fake OBS where OBS must answer.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "control_panel/control_panel.hpp"
#include "controls/control_session.hpp"
#include "design/renderer_release.hpp"
#include "design/renderer_store.hpp"
#include "design_panel/renderer_panel.hpp"
#include "design_presentation/renderer_presentation.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "obs/obs_adapter.hpp"
#include "overlay_server/public_server.hpp"
#include "shell/app.hpp"
#include "support/raw_http.hpp"
#include "support/release_maker.hpp"
#include "support/temp_dir.hpp"
#include "window_test_support.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path BUILTIN = fs::path(SOURCE_ROOT) / "server" / "public" / "club" / "broadcast-renderer";
// Expected on both status lines when an apply fails with an error that has no text of its own for
// the operator.
const char* const OBS_DOWN = "OBS недоступен. Проверьте порт и пароль и подключитесь заново";

// What the composition did to its stand-ins, in order.
struct Log {
  std::mutex lock;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard guard(lock);
    steps.push_back(std::move(step));
  }
  // Returns a copy taken under the lock, so a test can erase from its list without touching the
  // log.
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return steps;
  }
};

// Offline game session that keeps the callbacks it is handed and logs each call the composition
// makes. Nothing happens in it by itself: a test reaches the hooks through `hook()` and `fail()`.
class RecordingGame : public GameLink {
 public:
  RecordingGame(Log& log, Publish publish, Status status)
      : log_(log), publish_(std::move(publish)), status_(std::move(status)) {}
  void set_state_hook(StateHook hook) override { hook_ = std::move(hook); }
  // Has to be set before `fail()` runs, since calling an empty std::function throws, and there
  // that would happen on a thread that catches nothing.
  void set_failure_hook(std::function<void(std::exception_ptr)> hook) override { failure_ = std::move(hook); }
  void start() override {
    log_.add("game.start");
    // Reports a pairing text at once, so the start-up test can wait for a game line that begins
    // with "Код" without any network.
    status_("Код подключения: 123456");
  }
  void invalidate() override {
    log_.add("game.invalidate");
    // Invalidating puts the server's initial state in place of whatever was published last, so the
    // publish callback must still be usable at this point of a shutdown.
    publish_(PublicServer::initial_state());
  }
  void request_re_pair() override { log_.add("game.re_pair"); }
  // The step's text records whether the window was still visible. Tests that expect a plain
  // "game.close" therefore also check that the window was hidden or destroyed before the session
  // was closed.
  void close() override { log_.add(window && window->isVisible() ? "game.close (window shown)" : "game.close"); }
  const StateHook& hook() const { return hook_; }
  // Ends the session for good from a thread of its own, as a failed read of
  // the stored token does.
  void fail(std::exception_ptr error) {
    // Joined before returning, so the hook has run to its end when `fail()` comes back. The test
    // calls this from the UI thread, so a hook that waited for that thread would deadlock; what
    // the program does about the failure is awaited afterwards by pumping events.
    std::thread([this, error] { failure_(error); }).join();
  }
  // Filled in by `make_app()` once the App is built, and null before that. As a QPointer it also
  // turns null when the window is destroyed, which the check in `close()` relies on.
  QPointer<MainWindow> window;

 private:
  Log& log_;
  Publish publish_;
  Status status_;
  StateHook hook_;
  std::function<void(std::exception_ptr)> failure_;
};

// Update checker that finds nothing by itself. Tests announce releases by putting a RendererNote
// on the app's queue instead.
class RecordingUpdates : public UpdatesLink {
 public:
  explicit RecordingUpdates(Log& log) : log_(log) {}
  void start() override { log_.add("updates.start"); }
  void request_check() override { log_.add("updates.check"); }
  void close() override { log_.add("updates.close"); }

 private:
  Log& log_;
};

// A release made from the built-in design with one line more in its style sheet.
testing::Made release(const fs::path& scratch, int serial) {
  const fs::path folder = testing::builtin_with(BUILTIN, scratch / ("release-" + std::to_string(serial)),
                                                "\n/* release " + std::to_string(serial) + " */\n");
  return testing::make_release(folder, "20261214." + std::to_string(serial), serial);
}

// The composition's store accepts releases signed with this test's own key.
const ed25519::Seed& test_seed() {
  // One random seed for the whole process: the keys handed to the stores and the signatures made
  // by the tests have to come from the same seed, or every install with `test_keys()` would be
  // refused.
  static const ed25519::Seed seed = ed25519::random_seed();
  return seed;
}
DesignKeys test_keys() { return {ed25519::public_key(test_seed())}; }
std::string signed_by_test(const Json& manifest) { return sign_manifest(test_seed(), manifest); }

class AppComposition : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held through a QPointer because closing the program may destroy the window before the test
    // ends; TearDown deletes it only if it is still there.
    window = new MainWindow();
    fs::create_directories(root.path() / "storage");
  }
  void TearDown() override {
    app.reset();
    if (window) delete window.data();
  }

  void make_app(App::Ask ask = {}, ErrorBox error_box = {}) {
    if (!ask) ask = [](const QString&, const QString&) { return false; };
    App::SessionFactory games = [this](const fs::path&, App::Publish publish, App::Status status) {
      auto made = std::make_unique<RecordingGame>(log, std::move(publish), std::move(status));
      // Borrowed pointer: the app owns the session, so `game` must not be used after
      // `app.reset()`.
      game = made.get();
      return made;
    };
    App::UpdatesFactory updates = [this](std::shared_ptr<RendererStore>, RendererUpdates::Notify) {
      return std::make_unique<RecordingUpdates>(log);
    };
    // The test's public key goes to the app's own store, which makes releases signed by
    // `signed_by_test()` acceptable to it.
    app = std::make_unique<App>(*window, storage(), BUILTIN, games, updates, ask, error_box, test_keys());
    game->window = window;
  }

  fs::path storage() const { return root.path() / "storage"; }
  std::string control_status() { return app->control_panel().widgets().status->text().toStdString(); }
  std::string design_status() { return app->renderer_panel().widgets().status->text().toStdString(); }
  // The design tab's status without the line a pending design adds.
  std::string design_line() {
    // A pending design adds its text after a line feed, so cutting there leaves the status proper.
    // Without a line feed find() gives npos and the whole text is returned.
    const std::string status = design_status();
    return status.substr(0, status.find('\n'));
  }
  std::string obs_text() { return app->widgets().obs_text->text().toStdString(); }
  bool settle(const std::function<bool()>& done, std::chrono::milliseconds timeout = 8s) {
    // Results of background work reach the widgets through the event loop, so waiting has to pump
    // events; a plain sleep on this thread would never see them. A false result means the time ran
    // out.
    return testing::pump_events_until(done, timeout);
  }
  // The page fetches its first design file.
  void load_page() {
    // Once this request is answered, a prepared design no longer switches by itself and waits for
    // the apply button. A failed ASSERT here leaves just this helper, not the test that called it.
    auto [port, target] = testing::split_local_url(app->server().url());
    ASSERT_EQ(testing::http_get(port, target).status, 200);
    ASSERT_TRUE(app->server().loaded());
  }
  Release install(int serial) {
    // Puts a signed release into the app's store without activating or announcing it. The caller
    // then sends the notice, or passes the release to the presentation itself.
    auto [value, archive] = release(root.path() / "scratch", serial);
    return app->parts().store().install(value, archive, signed_by_test(value));
  }

  testing::TempDir root;
  QPointer<MainWindow> window;
  std::unique_ptr<App> app;
  Log log;
  RecordingGame* game = nullptr;
};

TEST_F(AppComposition, StartsThreeTabsWiredInOrderAndStopsInOrder) {
  make_app();
  auto* notebook = app->widgets().notebook;
  ASSERT_EQ(notebook->count(), 3);
  EXPECT_EQ(notebook->tabText(0), QString::fromUtf8("Плашки"));
  EXPECT_EQ(notebook->tabText(1), QString::fromUtf8("Камера и микрофон"));
  EXPECT_EQ(notebook->tabText(2), QString::fromUtf8("Оформление"));
  // Both are started by the constructor, the game session before the update checker.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"game.start", "updates.start"}));
  ASSERT_TRUE(game && game->hook()) << "the game's states reach the control session";
  EXPECT_EQ(app->renderer_panel().widgets().current->text().toStdString(),
            std::string("Текущее оформление: ") + RendererStore::BUILTIN_REVISION);
  ASSERT_TRUE(settle([&] { return app->widgets().game_text->text().startsWith(QString::fromUtf8("Код")); }));

  app->renderer_panel().widgets().check->click();
  EXPECT_EQ(log.all().back(), "updates.check");

  ASSERT_TRUE(window->isVisible());
  // A marker that separates the start-up steps from those of the shutdown.
  log.add("shutdown");
  app->shutdown();
  auto steps = log.all();
  // Drops everything up to and including the marker. From "game.start", "updates.start",
  // "updates.check", "shutdown", "updates.close" and so on, just the steps after "shutdown"
  // remain.
  steps.erase(steps.begin(), std::find(steps.begin(), steps.end(), "shutdown") + 1);
  // The order matters: the updates stop first, then the published game state is reset, and the
  // session closes last, with the window no longer visible.
  EXPECT_EQ(steps, (std::vector<std::string>{"updates.close", "game.invalidate", "game.close"}));
  EXPECT_TRUE(app->closing());
  EXPECT_FALSE(app->controls().auto_on());
}

// The stored token is read once the window is up; when that read fails the
// operator gets the start-up error box with the store's code, and the program
// ends in the quit button's order.
TEST_F(AppComposition, AFailedReadOfTheStoredTokenShowsTheStartUpBoxAndEndsInOrder) {
  std::vector<std::string> boxes;
  make_app({}, [&](const std::string& text) {
    boxes.push_back(text);
    log.add("error box");
  });
  ASSERT_TRUE(window->isVisible());
  log.add("failed");
  game->fail(std::make_exception_ptr(OperationFailed("secret_service_read_failed")));
  ASSERT_TRUE(settle([&] { return app->closing(); }));
  EXPECT_EQ(boxes, std::vector<std::string>{"secret_service_read_failed"});
  auto steps = log.all();
  steps.erase(steps.begin(), std::find(steps.begin(), steps.end(), "failed") + 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"error box", "updates.close", "game.invalidate", "game.close"}));
  // The window may be hidden or already destroyed by now; both count as gone.
  EXPECT_FALSE(window && window->isVisible());
}

struct Hook {
  const char* name;
  std::function<void(App&)> act;
  // The text that must follow "Ручной. " on the control tab's status line.
  const char* reason;
};

TEST_F(AppComposition, OperatorActionsPutTheControlSessionInManualWithTheirReason) {
  const std::vector<Hook> hooks = {
      {"connect with a port that is no number",
       [](App& a) {
         // Not a number, so no connection can be tried, yet the click must still take the control
         // session out of automatic mode.
         a.widgets().port->setText("44x5");
         a.widgets().connect->click();
       },
       App::RECONNECT_REASON},
      {"a scene chosen", [](App& a) { a.widgets().scenes->activated(0); }, App::SCENE_REASON},
      {"prepare", [](App& a) { a.widgets().prepare->click(); }, App::PREPARE_REASON},
      {"re-pair declined", [](App& a) { a.widgets().repair->click(); }, App::REPAIR_REASON},
  };
  make_app();
  // Gives the scene row an index 0 to choose. That row emits activated() itself, because Qt sends
  // this signal for a user's choice and not for a change made by code.
  app->widgets().scenes->addItem("Main");
  // The rows share one app, so from the second row on the session is already in manual. Waiting
  // for the row's own reason shows that each action replaces the reason of the one before.
  for (const Hook& hook : hooks) {
    SCOPED_TRACE(hook.name);
    hook.act(*app);
    const std::string expected = std::string("Ручной. ") + hook.reason;
    EXPECT_TRUE(settle([&] { return control_status() == expected; })) << control_status();
    EXPECT_FALSE(app->controls().auto_on());
    // Lets the row's background action finish, so the next click does not meet a busy program.
    settle([&] { return !app->busy(); });
  }
  const auto steps = log.all();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "game.re_pair"), 0) << "the question was declined";
}

TEST_F(AppComposition, ANonNumericPortStillShowsItsOwnText) {
  make_app();
  app->widgets().port->setText("порт");
  app->widgets().connect->click();
  // Checked without pumping events: text that is no number is refused within the click itself and
  // no background action starts, as the busy check below confirms.
  EXPECT_EQ(obs_text(), "Укажите числовой порт OBS");
  EXPECT_FALSE(app->busy());
}

TEST_F(AppComposition, AFailedConnectShowsItsTextOnTheCardsAndTheDesignTab) {
  testing::FakeObs obs("secret");
  make_app();
  app->widgets().port->setText(QString::number(obs.port()));
  app->widgets().password->setText("wrong");
  app->widgets().connect->click();
  // The login is tried in the background; both texts are final once the action is over.
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), "Не удалось войти в OBS");
  EXPECT_EQ(design_status(), "Не удалось войти в OBS");
}

TEST_F(AppComposition, NoStatusLineKeepsSayingWhatIsNoLongerTrue) {
  testing::FakeObs obs;
  make_app();
  // The line the design tab has to return to after the connection error is cleared.
  const std::string design_before = design_line();
  // A mistyped port: its text on both lines, until an OBS action succeeds.
  app->widgets().port->setText("0");
  // Port 0 is a number, so unlike letters it passes the form's own check and is refused further
  // on, with a text that shows on both lines.
  app->widgets().connect->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  ASSERT_EQ(design_line(), "Неверный порт OBS");
  app->widgets().port->setText(QString::number(obs.port()));
  app->widgets().connect->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), "OBS подключён. Выберите сцену");
  EXPECT_EQ(design_line(), design_before);

  app->widgets().scenes->setCurrentIndex(0);
  app->widgets().prepare->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  // Kept because both the apply and the rollback below overwrite this line for a while and must
  // then restore exactly this text.
  const std::string prepared = obs_text();
  ASSERT_EQ(prepared, "Плашки подтверждены OBS: скрыты. Покажите их в перерыв");
  // A design applied and rolled back in a pause: the OBS line says again
  // what it said, not that OBS is being checked.
  load_page();
  // The page was loaded just before, so this design stays pending until its button is clicked
  // instead of switching by itself.
  const Release next = install(5);
  app->queue().put(RendererNote{UpdateNotice{RendererUpdates::PREPARED, std::nullopt, next}});
  ASSERT_TRUE(settle([&] { return app->renderer_panel().widgets().apply->isEnabled(); }));
  app->renderer_panel().widgets().apply->click();
  // No events have been pumped since the click, so this is the temporary text the click sets
  // before its action has reported anything.
  EXPECT_EQ(obs_text(), "Проверяем OBS…");
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  ASSERT_EQ(design_line(), design::RendererPresentation::APPLIED);
  EXPECT_EQ(obs_text(), prepared);
  // Waited for separately from the end of the action, since the button's state comes from a read
  // of the store that may arrive later.
  ASSERT_TRUE(settle([&] { return app->renderer_panel().widgets().rollback->isEnabled(); }));
  app->renderer_panel().widgets().rollback->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  ASSERT_EQ(design_line(), design::RendererPresentation::RESTORED);
  EXPECT_EQ(obs_text(), prepared);
}

TEST_F(AppComposition, APreparedDesignSwitchesByItselfOnlyBeforeThePageLoaded) {
  make_app();
  const Release first = install(1);
  // No page has been fetched yet, so this notice alone is enough to switch, with no click.
  app->queue().put(RendererNote{UpdateNotice{RendererUpdates::PREPARED, std::nullopt, first}});
  ASSERT_TRUE(settle([&] { return design_status() == design::RendererPresentation::LOADED_AUTOMATICALLY; }))
      << design_status();
  EXPECT_NE(app->server().url().find(first.digest), std::string::npos);
  EXPECT_EQ(app->obs().renderer_url(), app->server().url()) << "the next preparation uses the new design";
  // The switch used up the pending design, so there is nothing left to apply, while the design
  // before it can be returned to.
  EXPECT_FALSE(app->renderer_panel().widgets().apply->isEnabled());
  EXPECT_TRUE(app->renderer_panel().widgets().rollback->isEnabled());

  load_page();
  const Release second = install(2);
  app->queue().put(RendererNote{UpdateNotice{RendererUpdates::PREPARED, std::nullopt, second}});
  ASSERT_TRUE(settle([&] { return app->renderer_panel().widgets().apply->isEnabled(); }));
  // The notice's own text comes first and the pending design's line second, which is why other
  // checks use `design_line()`.
  EXPECT_EQ(design_status(),
            std::string(RendererUpdates::PREPARED) + "\nГотово оформление 20261214.2" + ". Примените его в паузе");
  EXPECT_NE(app->server().url().find(first.digest), std::string::npos) << "still the first design";

  // Loaded page, OBS not connected: the apply is refused on both lines.
  app->renderer_panel().widgets().apply->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  EXPECT_EQ(obs_text(), design::RendererPresentation::CONNECT_OBS);
  EXPECT_EQ(design_line(), design::RendererPresentation::CONNECT_OBS);
  // A refusal must not use up the pending design: the operator can connect OBS and click again.
  EXPECT_TRUE(app->renderer_panel().widgets().apply->isEnabled()) << "still on offer";
  EXPECT_NE(app->server().url().find(first.digest), std::string::npos);
}

TEST_F(AppComposition, NoAutomaticSwitchWhileAnActionRunsAndDesignClicksAreDropped) {
  make_app();
  std::atomic<bool> release_worker{false};
  app->submit(
      [&] {
        while (!release_worker) std::this_thread::sleep_for(5ms);
      },
      [] {});
  // The worker loops until `release_worker` is set, so the program stays busy through the notice
  // and the click that follow.
  ASSERT_TRUE(app->busy());
  const Release first = install(1);
  app->queue().put(RendererNote{UpdateNotice{RendererUpdates::PREPARED, std::nullopt, first}});
  ASSERT_TRUE(settle([&] { return app->renderer_panel().widgets().apply->isEnabled(); }));
  // The page has not been loaded, so an idle program would have switched on this notice; the
  // running action is what holds it back.
  EXPECT_EQ(app->server().url().find(first.digest), std::string::npos) << "switched during an action";
  app->renderer_panel().widgets().apply->click();
  release_worker = true;
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  // Time for a click that had been queued instead of dropped to take effect before the checks.
  testing::pump_events_for(300ms);
  EXPECT_TRUE(app->renderer_panel().widgets().apply->isEnabled()) << "the dropped click applied nothing";
  EXPECT_EQ(app->server().url().find(first.digest), std::string::npos);
}

TEST_F(AppComposition, AnApplyThatFailsUnexpectedlyShowsTheFixedTextInBothPlaces) {
  make_app();
  load_page();
  const Release pending = install(3);
  app->queue().put(RendererNote{UpdateNotice{RendererUpdates::PREPARED, std::nullopt, pending}});
  ASSERT_TRUE(settle([&] { return app->renderer_panel().widgets().apply->isEnabled(); }));
  // Its cache folder goes before the click: the verification meets a
  // file-system failure.
  fs::remove_all(pending.directory);
  app->renderer_panel().widgets().apply->click();
  ASSERT_TRUE(settle([&] { return !app->busy(); }));
  // The file-system error's own text must not reach the operator; both lines show the fixed one.
  EXPECT_EQ(obs_text(), OBS_DOWN);
  EXPECT_EQ(design_line(), OBS_DOWN);
}

TEST_F(AppComposition, ACachedReleaseIsServedFromTheStartAsItWasVerified) {
  const testing::Made made = release(root.path() / "scratch", 4);
  Release active;
  {
    // A store of its own in an inner scope plays an earlier run: it leaves an active, signed
    // release on disk and is gone before the app opens the same folder.
    RendererStore store(storage(), BUILTIN, {}, test_keys());
    active = store.install(made.manifest, made.archive, signed_by_test(made.manifest));
    store.activate(active);
  }
  make_app();
  EXPECT_NE(app->server().url().find(active.digest), std::string::npos);
  EXPECT_EQ(app->renderer().active().digest, active.digest);
  EXPECT_EQ(app->renderer_panel().widgets().current->text().toStdString(), "Текущее оформление: 20261214.4");
  auto [port, target] = testing::split_local_url(app->server().url());
  // Keeps the page's folder and swaps the file name: a target "/a/page.html" would become
  // "/a/graphic.css". The sheet is thus asked for under the same revision as the page.
  const std::string css = target.substr(0, target.rfind('/') + 1) + "graphic.css";
  auto reply = testing::http_get(port, css);
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("/* release 4 */"), std::string::npos);
}

// Whatever design the window starts on, it alone takes one of the server's
// eight revisions: seven different designs more can be switched to before
// the next one asks for a restart.
// A cache written by a build without keys (or planted) holds no signature by
// the window's keys: the window starts on the built-in design.
TEST_F(AppComposition, ACachedReleaseWithoutASignatureByTheKeysIsNotServed) {
  const testing::Made made = release(root.path() / "scratch", 4);
  {
    // Built without keys, this store takes a release that has no signature, which the app's store,
    // built with keys, must then not serve.
    RendererStore unsigned_store(storage(), BUILTIN);
    unsigned_store.activate(unsigned_store.install(made.manifest, made.archive));
  }
  make_app();
  EXPECT_TRUE(app->renderer().active().builtin());
  // The unsigned release is not offered as a rollback target either.
  EXPECT_FALSE(app->parts().store().previous());
  EXPECT_EQ(app->renderer_panel().widgets().current->text().toStdString(),
            std::string("Текущее оформление: ") + RendererStore::BUILTIN_REVISION);
}

struct StartRow {
  const char* what;
  bool cached;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
  // raw bytes.
  friend void PrintTo(const StartRow& row, std::ostream* out) { *out << row.what; }
};

// Adds the parameter to the same fixture, so the one test runs from both kinds of start.
class AppCompositionRevisions : public AppComposition, public ::testing::WithParamInterface<StartRow> {};

TEST_P(AppCompositionRevisions, SevenMoreDesignsFitBeforeTheRestart) {
  if (GetParam().cached) {
    const testing::Made made = release(root.path() / "scratch", 1);
    RendererStore store(storage(), BUILTIN, {}, test_keys());
    store.activate(store.install(made.manifest, made.archive, signed_by_test(made.manifest)));
  }
  make_app();
  const Release started = app->renderer().active();
  EXPECT_NE(app->server().url().find(started.digest), std::string::npos) << "the tab names what is served";
  // The state resource answers under every registered revision, and reading
  // it does not count as a page load.
  auto [port, target] = testing::split_local_url(app->server().url_for(app->parts().store().builtin().digest));
  const std::string builtin_state = target.substr(0, target.rfind('/') + 1) + "state";
  // With a cached start the built-in design is not registered with the server, hence 404. It would
  // otherwise take one of the revisions counted below.
  EXPECT_EQ(testing::http_get(port, builtin_state).status, GetParam().cached ? 404 : 200);

  int switched = 0;
  std::string refused;
  // Serials begin at 2 because a cached start already uses 1. Up to eight installs are tried: 2 to
  // 8 should switch, and 9 should be refused, which ends the loop.
  for (int serial = 2; serial <= 9 && refused.empty(); ++serial) {
    const Release next = install(serial);
    try {
      // Called directly and not through the queue, so the refusal arrives here as an exception.
      // The page is never loaded in this test, so each accepted design switches at once.
      const auto state = app->renderer().receive({RendererUpdates::PREPARED, next});
      ASSERT_EQ(state.text, design::RendererPresentation::LOADED_AUTOMATICALLY);
      ++switched;
    } catch (const InvalidValue& e) {
      refused = e.what();
    }
  }
  // With the design the window started on, these seven make eight registered revisions.
  EXPECT_EQ(switched, 7);
  EXPECT_EQ(refused, "Для следующего оформления перезапустите программу в паузе; скачивать её заново не нужно");
}

INSTANTIATE_TEST_SUITE_P(Start, AppCompositionRevisions,
                         ::testing::Values(StartRow{"built-in design", false}, StartRow{"cached release", true}),
                         [](const auto& info) { return info.param.cached ? "Cached" : "BuiltIn"; });

// The moments the design tab's summary is read from the store again, off the
// UI thread.
struct Moment {
  const char* what;
  std::function<void(App&)> act;
  // The design tab's line once the moment has been handled.
  const char* status;
};

TEST_F(AppComposition, TheRollbackButtonFollowsThePreviousReleaseOnDisk) {
  const std::vector<Moment> moments = {
      {"an update notification arrives",
       [](App& a) {
         a.queue().put(RendererNote{UpdateNotice{RendererUpdates::UP_TO_DATE, "20261214.6", std::nullopt}});
       },
       RendererUpdates::UP_TO_DATE},
      {"a background action fails", [](App& a) { a.submit([] { throw OperationFailed("Сбой действия"); }, [] {}); },
       "Сбой действия"},
  };
  const testing::Made older = release(root.path() / "scratch", 5);
  const testing::Made newer = release(root.path() / "scratch", 6);
  Release previous;
  {
    RendererStore store(storage(), BUILTIN, {}, test_keys());
    previous = store.install(older.manifest, older.archive, signed_by_test(older.manifest));
    store.activate(previous);
    // Activating the newer release second makes the older one the previous release, the one the
    // rollback button depends on.
    store.activate(store.install(newer.manifest, newer.archive, signed_by_test(newer.manifest)));
  }
  make_app();
  QPushButton* rollback = app->renderer_panel().widgets().rollback;
  ASSERT_TRUE(rollback->isEnabled());
  const fs::path sheet = previous.directory / "graphic.css";
  // The sheet's real content, written back in the second round of each moment.
  const std::string intact = read_file(sheet);

  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    // Damage comes first and repair second, so for each moment the button has to go off and then
    // come on again.
    for (const bool damaged : {true, false}) {
      write_file_atomic(sheet, damaged ? "changed" : intact);
      // Both rounds of a moment end in the same text. Clearing the line first makes sure the wait
      // below sees the new text and not one left from the round before.
      app->renderer().set_text("");
      app->renderer_panel().render(app->renderer().state());
      // While another thread holds the store, the tab still takes its text
      // at once; the button follows once the store is free.
      std::promise<void> locked;
      std::promise<void> free;
      // The lock is taken on a thread of its own, so the UI thread stays free to pump events while
      // background reads of the store have to wait.
      std::thread holder([&] {
        std::lock_guard held(app->parts().store().lock());
        locked.set_value();
        free.get_future().wait();
      });
      // The moment must not start before the lock is really held, or the store could be read
      // early.
      locked.get_future().wait();
      moment.act(*app);
      // The result is kept and asserted after the join: a failing ASSERT returns from the test,
      // and destroying a thread that is still joinable ends the process.
      const bool shown = settle([&] { return design_line() == moment.status; });
      const bool before = rollback->isEnabled();
      free.set_value();
      holder.join();
      ASSERT_TRUE(shown) << design_status();
      // The button still shows the previous round: on while the sheet is freshly damaged, off
      // while it is freshly repaired. So its old state equals `damaged`.
      EXPECT_EQ(before, damaged) << "the button changed before the store was read";
      EXPECT_TRUE(settle([&] { return rollback->isEnabled() == !damaged; })) << "damaged " << damaged;
      EXPECT_EQ(design_line(), moment.status);
      EXPECT_EQ(app->renderer_panel().widgets().current->text().toStdString(), "Текущее оформление: 20261214.6");
      // The next round writes to the sheet and takes the lock again, so this round's action must
      // be over first.
      ASSERT_TRUE(settle([&] { return !app->busy(); }));
    }
  }
}

#ifdef __linux__
// Threads of this process whose name begins with `prefix`.
int threads_named(const std::string& prefix) {
  int count = 0;
  // Linux lists each thread of the process as a folder here, with its name in the file "comm".
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // If a thread ends while the list is being read, its name stays empty and does not match the
    // prefix.
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

TEST_F(AppComposition, AFailureAfterThreadsStartedStillStopsThem) {
  // Linux keeps at most 15 characters of a thread's name, so a longer prefix would never match and
  // the test would pass without checking anything.
  const std::string control_thread = std::string(controls::ControlSession::THREAD_NAME).substr(0, 15);
  // Starting from zero makes a count above zero at the end attributable to the failed start.
  ASSERT_EQ(threads_named(control_thread), 0);
  App::SessionFactory failing = [](const fs::path&, App::Publish, App::Status) -> std::unique_ptr<GameLink> {
    throw OperationFailed("session_unavailable");
  };
  // The session factory throws during construction, and C++ runs no destructor for an object whose
  // constructor did not finish. The control thread therefore has to be stopped by the parts
  // already built or by the constructor itself.
  EXPECT_THROW(App(*window, storage(), BUILTIN, failing, testing::no_updates(),
                   [](const QString&, const QString&) { return false; }),
               OperationFailed);
  EXPECT_EQ(threads_named(control_thread), 0) << "the control thread outlived the failed start";
}
#endif

}  // namespace
}  // namespace velgora
