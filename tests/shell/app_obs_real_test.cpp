// End to end: the operator window, driven through its buttons, against a real
// OBS (started headless by the test fixture) and the local game-service
// simulator program. What OBS holds is read through an independent connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <boost/asio.hpp>
#include <chrono>
#include <mutex>

#include "fakes/obs/raw_obs_client.hpp"
#include "game/backend_transport.hpp"
#include "game/credential_store.hpp"
#include "game/graphics_session.hpp"
#include "obs_real/obs30_conf.hpp"
#include "overlay_server/public_server.hpp"
#include "shell/app.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "window_test_support.hpp"

extern char** environ;

namespace velgora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::MemoryStore;
using testing::pump_events_for;
using testing::pump_events_until;

const fs::path BUILTIN = fs::path(SOURCE_ROOT) / "server" / "public" / "club" / "broadcast-renderer";

// Binding to port 0 lets the system pick an unused loopback port. The acceptor closes on return,
// which releases the number for the simulator to bind.
std::uint16_t free_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The simulator program, approving every pairing at once.
class Simulator {
 public:
  explicit Simulator(std::uint16_t port) {
    // posix_spawn wants pointers to writable chars, so the arguments live in local strings and
    // arrays. They need to last only until the call returns.
    std::string program = VELGORA_SIMULATOR;
    std::string port_text = std::to_string(port);
    char approve[] = "--approve";
    char port_flag[] = "--port";
    char* argv[] = {program.data(), port_flag, port_text.data(), approve, nullptr};
    // posix_spawn returns the error number itself, so anything but 0 means no child. Throwing here
    // also skips the destructor, which matters because kill with a pid of -1 would signal every
    // process the user may signal.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start the simulator");
    }
  }
  ~Simulator() {
    kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie is left and the process has ended before the test
    // returns.
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The steps build on each other, so an ASSERT ends the test where later steps need the result,
// while an EXPECT lets the remaining checks run.
TEST(OperatorWindowWithRealObs, ConnectPrepareAndShowTheLiveRoster) {
  // Set when this run is for an OBS this machine cannot start.
  if (const char* absent = std::getenv("VELGORA_OBS_ABSENT")) GTEST_SKIP() << absent;
  const char* harness = std::getenv("VELGORA_OBS_HARNESS");
  ASSERT_NE(harness, nullptr) << "run through ctest";
  const testing::ObsServer obs = testing::obs_server_at(fs::path(harness) / "obs-locked");

  const std::uint16_t game_port = free_port();
  Simulator simulator(game_port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(game_port);

  testing::TempDir root;
  auto store = std::make_shared<MemoryStore>();
  // The lambda captures origin and store by reference, so both must outlive the app. They are
  // declared before it and are therefore destroyed after it, even when an ASSERT returns early.
  App::SessionFactory factory = [&](const fs::path& dir, App::Publish publish, App::Status status) {
    auto transport = std::make_shared<BackendTransport>(origin, GraphicsSession::ACCOUNT, store);
    return game_link(std::make_unique<GraphicsSession>(dir, std::move(publish), std::move(status), transport));
  };
  auto* window = new MainWindow();
  auto app = std::make_unique<App>(*window, root.path(), BUILTIN, factory, testing::no_updates(),
                                   [](const QString&, const QString&) { return true; });
  const auto& w = app->widgets();
  auto obs_text = [&] { return w.obs_text->text().toStdString(); };

  w.port->setText(QString::number(obs.port));
  w.password->setText(QString::fromStdString(obs.password));
  w.connect->click();
  // The click only starts the work. The event loop has to run until busy() clears before the
  // status text can be judged.
  ASSERT_TRUE(pump_events_until([&] { return !app->busy(); }, 15s));
  ASSERT_EQ(obs_text(), "OBS подключён. Выберите сцену");
  int scene = w.scenes->findText(QString::fromUtf8("Игра"));
  // findText gives -1 for a missing scene, and selecting index -1 would clear the choice instead
  // of failing.
  ASSERT_GE(scene, 0);
  w.scenes->setCurrentIndex(scene);

  w.prepare->click();
  ASSERT_TRUE(pump_events_until([&] { return !app->busy(); }, 15s));
  ASSERT_EQ(obs_text(), "Плашки подтверждены OBS: скрыты. Покажите их в перерыв");

  // The simulator grants the pairing and its game arrives.
  ASSERT_TRUE(pump_events_until(
      [&] {
        // Holding one state in current makes both checks look at the same roster, and contains
        // comes first because players may not be there yet.
        auto current = app->server().state();
        return current->contains("players") && (*current)["players"].size() == 10;
      },
      20s))
      << w.game_text->text().toStdString();

  w.show->click();
  ASSERT_TRUE(pump_events_until([&] { return !app->busy(); }, 15s));
  EXPECT_EQ(obs_text(), "OBS подтвердил: плашки включены");

  // The input name is taken from the file under the app's root, so the test assumes no fixed name.
  const std::string input = parse_json(testing::slurp(root.path() / "obs-source.json"))["inputName"];
  testing::RawObsClient independent(obs.port, obs.password);
  Json settings = independent.input_settings(input);
  EXPECT_EQ(settings["inputSettings"]["url"], app->server().url());
  auto item = independent.scene_item("Игра", input);
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE((*item)["sceneItemEnabled"].get<bool>());

  // The page the source shows serves the simulator's live roster.
  auto [port, target] = testing::split_local_url(settings["inputSettings"]["url"].get<std::string>());
  // The state sits beside the page: a target of /a/index.html becomes /a/state, and anything after
  // index.html is dropped.
  std::string state_path = target.substr(0, target.find("index.html")) + "state";
  Json page_state = parse_json(testing::http_get(port, state_path).body);
  ASSERT_EQ(page_state["players"].size(), 10u);
  EXPECT_EQ(page_state["players"][0]["displayName"], "Алиса Воронцова");
  EXPECT_EQ(page_state["gameId"], "7001");

  // Events run for 200 ms between shutdown and destruction, so work queued by the shutdown is
  // handled while the app still exists.
  app->shutdown();
  pump_events_for(200ms);
  app.reset();
}

}  // namespace
}  // namespace velgora
