// The cards the way the program makes them: the fake game service holds the
// game, the real game session polls it (every 0.5 s, through the real
// transport) and publishes to the real overlay server, which serves the
// built-in page. Prints the page's URL, then puts one game document per line
// of stdin at the service and answers "ok <ms since the epoch>" the moment
// the service holds it (or "error <reason>"); ends when stdin closes.
#include <chrono>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>

#include "common/atomic_file.hpp"
#include "common/json_util.hpp"
#include "fakes/game/fake_game_service.hpp"
#include "game/backend_transport.hpp"
#include "game/graphics_session.hpp"
#include "overlay_server/public_server.hpp"
#include "support/memory_credentials.hpp"
#include "support/temp_dir.hpp"

using namespace velgora;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: service_page_host <design folder>\n";
    return 2;
  }
  const std::string game = "bench-game";
  const std::string token = "bench-device-token";
  try {
    testing::FakeGameService service;
    service.start();
    service.allow_token(token, game);

    testing::TempDir root;
    write_file_atomic(root.path() / "game.json", dump_utf8(Json{{"gameId", game}}));
    auto store = std::make_shared<testing::MemoryStore>();
    store->save_token(GraphicsSession::ACCOUNT, token);
    auto transport = std::make_shared<BackendTransport>(service.origin(), GraphicsSession::ACCOUNT, store);

    PublicServer server(argv[1]);
    GraphicsSession session(
        root.path(), [&server](OrderedJson state) { server.publish(std::move(state)); }, [](const std::string&) {},
        transport);
    session.start();
    std::cout << server.url() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      try {
        // Stamped at every reply, so the session always takes it as fresh.
        service.set_document(game, parse_json(line), true);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::cout << "ok " << std::fixed << std::setprecision(3)
                  << std::chrono::duration<double, std::milli>(now).count() << std::endl;
      } catch (const std::exception& error) {
        std::cout << "error " << error.what() << std::endl;
      }
    }
    session.close();
    server.close();
    service.stop();
  } catch (const std::exception& error) {
    std::cerr << "service_page_host: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
