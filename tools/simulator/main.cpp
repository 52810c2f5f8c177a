// The local game-service simulator: the game service's calls on 127.0.0.1
// over HTTP, with a scripted ten-player game. Pairing codes are approved when
// typed into this console, at once with --approve, or some seconds after the
// first code was handed out with --approve-after SECONDS.
#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "fakes/game/fake_game_service.hpp"
#include "game_script.hpp"

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested = true; }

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

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 47800;
  bool approve_now = false;
  int approve_after = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--approve") {
      approve_now = true;
    } else if (arg == "--approve-after" && i + 1 < argc) {
      approve_after = std::stoi(argv[++i]);
    } else if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else {
      std::cerr << "usage: velgora-simulator [--port N] [--approve | --approve-after SECONDS]\n";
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
  if (approve_now) service.approve_pairings(game_id, token);
  std::cout << "simulator: game service on " << service.origin() << ", game " << game_id << std::endl;
  if (!approve_now && approve_after < 0) {
    std::cout << "simulator: type the pairing code shown by the program and press Enter" << std::endl;
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  std::thread console([&] {
    if (approve_now || approve_after >= 0) return;
    std::string line;
    while (!stop_requested && std::getline(std::cin, line)) {
      line.erase(0, line.find_first_not_of(" \t"));
      line.erase(line.find_last_not_of(" \t\r") + 1);
      if (line.empty()) continue;
      service.approve_pairings(game_id, token);
      std::cout << "simulator: code " << line << " approved for game " << game_id << std::endl;
    }
  });
  console.detach();  // a blocking console read must not hold the exit

  auto started = std::chrono::steady_clock::now();
  int step = -1;
  std::optional<std::chrono::steady_clock::time_point> first_code;
  while (!stop_requested) {
    if (approve_after >= 0) {
      if (!first_code && service.count("POST", "/v1/broadcast/pairings") > 0) {
        first_code = std::chrono::steady_clock::now();
      }
      if (first_code && std::chrono::steady_clock::now() - *first_code >= std::chrono::seconds(approve_after)) {
        service.approve_pairings(game_id, token);
        std::cout << "simulator: pairing approved for game " << game_id << std::endl;
        approve_after = -1;
        approve_now = true;
      }
    }
    int due = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() /
        velgora::GameScript::STEP_SECONDS);
    if (due != step) {
      step = due;
      service.set_document(game_id, script.document(step, now_ms(), now_ms()), true);
      if (approve_after < 0) service.clear_requests();  // the record would otherwise grow all night
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  service.stop();
  std::cout << "simulator: stopped" << std::endl;
  return 0;
}
