// The local game-service simulator: the game service's calls on 127.0.0.1
// over HTTP, with a scripted ten-player game. Pairing codes are approved when
// typed into this console, at once with --approve, or each some seconds after
// it was handed out with --approve-after SECONDS. It also publishes the design
// site of a development build: a first design release at start and a newer
// one --design-after MINUTES later (3 by default), and with --design-every
// MINUTES a further one every so often after that. Each is signed with the
// design key made for this build folder, or with the secret key file given by
// --design-key FILE (another build's, say); --design-key "" publishes unsigned
// releases.
//
// --evening plays a compressed club evening instead of the one game: a new
// game with another roster every pass of the script, the speaking mark and the
// fouls changing at every half-second, and a line for every change of phase
// ("simulator: game G night at <Unix ms>").
//
// Faults for a while, typed into the console (or written to its standard
// input) as "<fault> SECONDS": "down" (the service refuses connections),
// "garbage" (the game state answers a web page), "trickle" (every reply a byte
// at a time), "design-down" (the design manifest answers 503).
#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "common/random.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_release.hpp"
#include "fakes/game/fake_game_service.hpp"
#include "game_script.hpp"

namespace {

std::atomic<bool> stop_requested{false};

const std::set<std::string> FAULTS = {"down", "garbage", "trickle", "design-down"};

// The look of a design release: its colour and the corners of its cards.
struct Look {
  std::string colour;
  std::string colour_rgb;
  std::string radius;
};
// The first release's, then the newer releases' in turn.
const Look FIRST_LOOK = {"#ffc24b", "255, 194, 75", "16px"};
const std::vector<Look> LOOKS = {
    {"#b48cff", "180, 140, 255", "4px"}, {"#ff8c69", "255, 140, 105", "26px"}, {"#6cc6ff", "108, 198, 255", "10px"}};

void on_signal(int) { stop_requested = true; }

const char* const USAGE =
    "usage: velgora-simulator [--port N] [--approve | --approve-after SECONDS] [--design-after MINUTES]\n"
    "                         [--design-every MINUTES] [--design-key FILE] [--evening]\n"
    "\n"
    "The game service of a development build on 127.0.0.1, with a scripted game.\n"
    "\n"
    "  --port N                 listen on 127.0.0.1:N (47800, the development build's game service)\n"
    "  --approve                approve every pairing code at once\n"
    "  --approve-after SECONDS  approve each pairing code SECONDS after it was handed out\n"
    "                           (without either, type the code shown by the program into this console)\n"
    "  --design-after MINUTES   publish a newer design release MINUTES after start (3; 0 at once)\n"
    "  --design-every MINUTES   and a further one every MINUTES after that (may be a fraction)\n"
    "  --design-key FILE        sign the design releases with this secret key file (\"\" for unsigned)\n"
    "  --evening                a compressed club evening: a new game with another roster every pass\n"
    "  --help                   print this text\n"
    "\n"
    "Faults, typed into the console as \"<fault> SECONDS\":\n"
    "  down          the service refuses connections\n"
    "  garbage       the game state answers a web page\n"
    "  trickle       every reply comes a byte at a time\n"
    "  design-down   the design manifest answers 503\n";

// A club artwork picture, drawn here so the simulator needs no files.
std::string artwork_jpeg(const QString& caption, QColor top, QColor bottom) {
  QImage image(1280, 720, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, 0, 720);
  gradient.setColorAt(0, top);
  gradient.setColorAt(1, bottom);
  painter.fillRect(image.rect(), gradient);
  painter.setPen(QColor("#80edc3"));
  QFont font(QStringLiteral("DejaVu Sans"), 64);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(image.rect(), Qt::AlignCenter, caption);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG", 85);
  return bytes.toStdString();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Today's date as a design revision prefix, "YYYYMMDD".
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &now);
#else
  gmtime_r(&now, &parts);
#endif
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &parts);
  return text;
}

// Publishes a design release made from the built-in design with a look of
// its own, so a development run can see the design tab at work. The page
// takes its accent colours from the game's data, over the stylesheet's, so
// a release marks itself with what the game does not set: a frame round
// every card and the title in the release's colour, and its own corners.
void publish_design(velgora::testing::FakeGameService& service, const std::filesystem::path& scratch, int serial,
                    const Look& look, const std::string& secret) {
  namespace fs = std::filesystem;
  const fs::path builtin = fs::path(SOURCE_ROOT) / "server/public/club/broadcast-renderer";
  const fs::path folder = scratch / ("release-" + std::to_string(serial));
  fs::create_directories(folder);
  for (std::string_view name : velgora::CORE) {
    std::string bytes = velgora::read_file(builtin / name);
    if (name == "graphic.css") {
      bytes += "\n/* Release " + std::to_string(serial) + " of the simulator. */\n:root {\n  --accent: " + look.colour +
               ";\n  --accent-rgb: " + look.colour_rgb + ";\n  --radius: " + look.radius +
               ";\n}\n.card {\n  outline: 3px solid " + look.colour +
               ";\n  outline-offset: -3px;\n}\n.title-bar {\n  border-left-color: " + look.colour +
               ";\n}\n.title {\n  color: " + look.colour + ";\n}\n";
    }
    velgora::write_file_atomic(folder / name, bytes);
  }
  // The serial grows with the date too, so a store filled on an earlier day
  // never meets the same serial with other bytes.
  const std::string date = today();
  const std::string revision = date + "." + std::to_string(serial);
  const std::int64_t days = static_cast<std::int64_t>(std::time(nullptr)) / 86400;
  auto [manifest, archive] = velgora::bundle(folder, revision, days * 1000 + serial);
  service.publish(manifest["bundle"]["url"].get<std::string>(), archive, "application/zip");
  service.publish("/broadcast/design/current.json", velgora::canonical(manifest), "application/json");
  // Signed with the design key the development build pins; a build without
  // one asks for no signature.
  if (!secret.empty()) {
    const velgora::ed25519::Seed seed = velgora::parse_secret_key(velgora::read_file(secret, 65));
    service.publish("/broadcast/design/current.json.sig", velgora::sign_manifest(seed, manifest), "text/plain");
  }
  std::cout << "simulator: design " << revision << " published" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 47800;
  bool approve_now = false;
  int approve_after = -1;
  int design_after = 3;
  double design_every = 0;
  bool evening = false;
  std::string design_key = VELGORA_DESIGN_SECRET_KEY;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--approve") {
      approve_now = true;
    } else if (arg == "--approve-after" && i + 1 < argc) {
      approve_after = std::stoi(argv[++i]);
    } else if (arg == "--design-after" && i + 1 < argc) {
      design_after = std::stoi(argv[++i]);
    } else if (arg == "--design-every" && i + 1 < argc) {
      design_every = std::stod(argv[++i]);
    } else if (arg == "--design-key" && i + 1 < argc) {
      design_key = argv[++i];
    } else if (arg == "--evening") {
      evening = true;
    } else if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      return 0;
    } else {
      std::cerr << USAGE;
      return 2;
    }
  }
  // Pictures only; no window.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);

  const std::string game_id = "7001";
  const std::string token = "sim-device-token";
  velgora::testing::FakeGameService service;
  std::string standby = service.add_cover(artwork_jpeg(QStringLiteral("Velgora · перерыв"), "#1d2b44", "#0b111c"));
  std::string night = service.add_cover(artwork_jpeg(QStringLiteral("Velgora · ночь"), "#0b0f1a", "#000000"));
  velgora::GameScript script(game_id, standby, night);
  try {
    service.start(port);
  } catch (const std::exception& e) {
    std::cerr << "simulator: cannot listen on 127.0.0.1:" << port << ": " << e.what() << "\n";
    return 1;
  }
  service.allow_token(token, game_id);
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("velgora-simulator-" + velgora::uuid4());
  bool newer_published = false;
  try {
    publish_design(service, scratch, 1, FIRST_LOOK, design_key);
  } catch (const std::exception& e) {
    std::cerr << "simulator: no design release: " << e.what() << "\n";
    newer_published = true;
  }
  if (approve_now) service.approve_pairings(game_id, token);
  std::cout << "simulator: game service on " << service.origin() << ", game " << game_id << std::endl;
  if (!approve_now && approve_after < 0) {
    std::cout << "simulator: type the pairing code shown by the program and press Enter" << std::endl;
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  // Lines of the console: fault commands in every mode, pairing codes when
  // the console approves them.
  std::mutex console_mutex;
  std::deque<std::pair<std::string, int>> faults;
  const bool console_approves = !approve_now && approve_after < 0;
  std::thread console([&] {
    std::string line;
    while (!stop_requested && std::getline(std::cin, line)) {
      line.erase(0, line.find_first_not_of(" \t"));
      line.erase(line.find_last_not_of(" \t\r") + 1);
      if (line.empty()) continue;
      std::istringstream words(line);
      std::string fault;
      int seconds = 0;
      if (words >> fault >> seconds && seconds > 0 && FAULTS.count(fault)) {
        std::lock_guard lock(console_mutex);
        faults.emplace_back(fault, seconds);
        continue;
      }
      if (!console_approves) {
        std::cout << "simulator: not a fault: " << line << " (down, garbage, trickle or design-down SECONDS)"
                  << std::endl;
        continue;
      }
      service.approve_pairings(game_id, token);
      std::cout << "simulator: code " << line << " approved for game " << game_id << std::endl;
    }
  });
  console.detach();  // a blocking console read must not hold the exit

  const std::string state_path = "/v1/broadcast/games/" + game_id + "/state";
  const std::string manifest_path = "/broadcast/design/current.json";
  std::map<std::string, std::chrono::steady_clock::time_point> fault_ends;
  auto begin_fault = [&](const std::string& fault, int seconds) {
    fault_ends[fault] = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    if (fault == "down") {
      service.stop();
    } else if (fault == "garbage") {
      service.unscript("GET", state_path);
      velgora::testing::ScriptedReply page;
      page.body = "<html><body>Сервис обслуживается</body></html>";
      page.content_type = "text/html";
      service.script("GET", state_path, page, -1);
    } else if (fault == "trickle") {
      service.set_trickle(std::chrono::milliseconds(250));
    } else if (fault == "design-down") {
      service.unscript("GET", manifest_path);
      velgora::testing::ScriptedReply refusal;
      refusal.status = 503;
      service.script("GET", manifest_path, refusal, -1);
    }
    std::cout << "simulator: fault " << fault << " for " << seconds << " s at " << now_ms() << std::endl;
  };
  auto end_fault = [&](const std::string& fault) {
    if (fault == "down") {
      try {
        service.start(port);
      } catch (const std::exception& e) {
        // The port may not be free again yet; the next pass tries again.
        std::cerr << "simulator: cannot listen again yet: " << e.what() << "\n";
        return false;
      }
    } else if (fault == "garbage") {
      service.unscript("GET", state_path);
    } else if (fault == "trickle") {
      service.set_trickle(std::chrono::milliseconds(0));
    } else if (fault == "design-down") {
      service.unscript("GET", manifest_path);
    }
    std::cout << "simulator: fault " << fault << " over at " << now_ms() << std::endl;
    return true;
  };

  auto started = std::chrono::steady_clock::now();
  std::int64_t step = -1;
  std::string phase_seen;
  int game_seen = -1;
  int next_serial = 2;
  auto next_design = started + std::chrono::minutes(design_after);
  std::int64_t version = 0;
  while (!stop_requested) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(console_mutex);
      for (const auto& [fault, seconds] : faults) begin_fault(fault, seconds);
      faults.clear();
    }
    for (auto it = fault_ends.begin(); it != fault_ends.end();) {
      if (now >= it->second && end_fault(it->first)) {
        it = fault_ends.erase(it);
      } else {
        ++it;
      }
    }
    // Every code waits its delay, the one after "Другая игра / новый код" too,
    // so the program shows each code for that long.
    if (approve_after >= 0 &&
        service.approve_pairings_created_by(now - std::chrono::seconds(approve_after), game_id, token) > 0) {
      std::cout << "simulator: pairing approved for game " << game_id << std::endl;
    }
    if (!newer_published && now >= next_design) {
      try {
        publish_design(service, scratch, next_serial, LOOKS[(next_serial - 2) % LOOKS.size()], design_key);
      } catch (const std::exception& e) {
        std::cerr << "simulator: no newer design release: " << e.what() << "\n";
      }
      ++next_serial;
      newer_published = design_every <= 0;
      next_design = now + std::chrono::milliseconds(static_cast<std::int64_t>(design_every * 60000));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    const std::int64_t due = evening ? elapsed / 500 : elapsed / 1000 / velgora::GameScript::STEP_SECONDS;
    if (due != step) {
      step = due;
      velgora::Json document = evening ? script.evening_document(step, now_ms(), now_ms())
                                       : script.document(static_cast<int>(step), now_ms(), now_ms());
      if (evening) {
        const int game = script.evening_game(step);
        const std::string phase = document["phase"];
        if (phase != phase_seen || game != game_seen) {
          std::cout << "simulator: game " << game << " " << phase << " at " << now_ms() << std::endl;
          phase_seen = phase;
          game_seen = game;
        }
      }
      // The version is the wall clock in milliseconds (and one more than the
      // last should the clock step back), so it keeps growing across the
      // simulator's restarts as a real service's does: a program still
      // running would otherwise drop every document as older than the last.
      version = std::max(version + 1, now_ms());
      document["broadcastVersion"] = version;
      service.set_document(game_id, document, true);
      service.clear_requests();  // the record would otherwise grow all night
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  service.stop();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  std::cout << "simulator: stopped" << std::endl;
  return 0;
}
