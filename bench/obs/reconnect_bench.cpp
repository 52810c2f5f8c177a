// The time from an OBS listening again after kill -9 to the window having
// the cards prepared again by itself: the real window (offscreen) on a real
// OBS, restarted on the same port, password and saved collection by the
// test harness. Beside it, as its anchor, the same run's operator connect
// and prepare through the window's buttons.
//   reconnect_bench <harness> <state-dir> <rounds>
// OBS_PREFIX names the OBS install the harness started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace {

using namespace velgora;
using Clock = std::chrono::steady_clock;

// Trailing line ends are cut, since the port and pid are parsed from this text and the password is
// typed into the window as it stands. A file that can't be opened yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A plain TCP connect to the loopback port tells whether something accepts there; the probe is
// closed at once and sends nothing.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Pumps Qt events while waiting, because the window under test lives on this thread and would
// stand still if the wait slept. The condition is tested before the first pump and again after
// each one. A condition that is always false turns this into a timed wait with the window alive.
bool until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Stands in for the game side: it drops the state hook, so no game state reaches the window during
// the run.
class NoGame : public GameLink {
 public:
  void set_state_hook(StateHook) override {}
  void start() override {}
  void invalidate() override {}
  void request_re_pair() override {}
  void close() override {}
};

class NoUpdates : public UpdatesLink {
 public:
  void start() override {}
  void request_check() override {}
  void close() override {}
};

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Takes the sorted value at index p/100 * size, capped at the last. With 10 values, p 50 gives
// index 5 (the sixth) and p 95 gives 9.5, cut to 9, the largest. The values must not be empty, or
// size - 1 wraps around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p / 100.0 * values.size()));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: reconnect_bench <harness> <state-dir> <rounds>\n");
    return 2;
  }
  const std::string harness = argv[1];
  const std::string state = argv[2];
  const int rounds = std::atoi(argv[3]);
  const int port = std::stoi(slurp(state + "/port"));
  const std::string password = slurp(state + "/password");
  // mkdtemp writes the final name into this array, so it can't be a string literal.
  char folder[] = "/tmp/velgora-reconnect-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;

  // Qt reads the platform when the application object is built, so this must come first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  auto* window = new MainWindow();
  int failed = 0;
  {
    // The inner block ends the App's life before its folder is removed below.
    App app(
        *window, folder, VELGORA_BUILTIN_DESIGN,
        [](const std::filesystem::path&, App::Publish, App::Status) { return std::make_unique<NoGame>(); },
        [](std::shared_ptr<RendererStore>, RendererUpdates::Notify) { return std::make_unique<NoUpdates>(); },
        [](const QString&, const QString&) { return false; });
    const App::Widgets& w = app.widgets();
    auto said = [&](const char* text) { return w.obs_text->text() == QString::fromUtf8(text); };

    const auto anchor_start = Clock::now();
    w.port->setText(QString::number(port));
    w.password->setText(QString::fromStdString(password));
    w.connect->click();
    // The wait ends at once if the app is not busy, so it relies on the click having marked it
    // busy before returning. The text then tells success from failure.
    if (!until([&] { return !app.busy(); }, std::chrono::seconds(10)) || !said("OBS подключён. Выберите сцену")) {
      std::fprintf(stderr, "connect failed: %s\n", w.obs_text->text().toStdString().c_str());
      return 1;
    }
    w.scenes->setCurrentIndex(w.scenes->findText(QStringLiteral("Main")));
    w.prepare->click();
    if (!until([&] { return !app.busy(); }, std::chrono::seconds(10)) ||
        !w.obs_text->text().startsWith(QString::fromUtf8("Плашки подтверждены OBS"))) {
      std::fprintf(stderr, "prepare failed: %s\n", w.obs_text->text().toStdString().c_str());
      return 1;
    }
    const double anchor = ms_since(anchor_start);

    std::vector<double> back;
    for (int round = 0; round < rounds; ++round) {
      ::kill(std::stoi(slurp(state + "/obs.pid")), SIGKILL);
      if (!until([&] { return said(App::LOST_TEXT); }, std::chrono::seconds(10))) {
        ++failed;
        continue;
      }
      // The trailing ampersand puts the harness in the background; waiting for it here would stop
      // the event loop and the window's own reconnecting with it.
      const std::string restart = "bash '" + harness + "' restart '" + state + "' >/dev/null 2>&1 &";
      if (std::system(restart.c_str()) != 0) return 1;
      // The port is closed until the new OBS listens.
      if (!until([&] { return listening(port); }, std::chrono::seconds(60))) return 1;
      // The clock starts when the probe first gets through, so the figure leaves out how long OBS
      // takes to start.
      const auto listened = Clock::now();
      if (!until([&] { return said(App::BACK_CARDS); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "round %d: %s\n", round, w.obs_text->text().toStdString().c_str());
        ++failed;
        continue;
      }
      back.push_back(ms_since(listened));
      // Let the harness finish its own wait before the next kill.
      until([] { return false; }, std::chrono::seconds(2));
    }
    // With no successful round there is nothing to take a percentile or maximum of.
    if (back.empty()) return 1;
    std::printf("rounds %zu of %d (failed %d)\n", back.size(), rounds, failed);
    std::printf("OBS listening again -> cards prepared again by the window: median %.0f ms, p95 %.0f ms, max %.0f ms\n",
                percentile(back, 50), percentile(back, 95), *std::max_element(back.begin(), back.end()));
    std::printf("anchor, same run: the operator's connect and prepare through the buttons: %.0f ms\n", anchor);
    app.shutdown();
  }
  std::filesystem::remove_all(folder);
  // One failed round makes the exit status 1, even though the figures of the others were printed.
  return failed ? 1 : 0;
}
