// The fake peers of the Windows tests, run on Linux beside Wine: a fake OBS
// with a password, the fake game service over http, over TLS with an
// authority the Wine prefix is told to trust, and over TLS with one it never
// hears of. A control port takes one JSON command a line and answers one JSON
// line, so a test under Wine can arrange the fakes, read what they received,
// and have this Linux process fetch a URL as a client.
//
//   wine_peers CONF   writes CONF (key=value lines) once listening, then
//                     serves until SIGTERM or SIGINT.
// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio.hpp>
// clang-format on
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/json_util.hpp"
#include "common/random.hpp"
#include "fakes/game/fake_game_service.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "support/raw_http.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using velgora::Json;
using velgora::testing::FakeGameService;
using velgora::testing::FakeObs;
using velgora::testing::FakeObsModel;

namespace {

struct Peers {
  std::string obs_password = velgora::base64_url(velgora::secure_random_bytes(12));
  FakeObs obs{obs_password};
  FakeGameService plain;
  FakeGameService trusted;
  FakeGameService untrusted;

  FakeGameService& game(const Json& command) {
    const std::string which = command.value("service", "plain");
    if (which == "trusted") return trusted;
    if (which == "untrusted") return untrusted;
    return plain;
  }

  Json answer(const Json& command) {
    const std::string what = command.at("do").get<std::string>();
    if (what == "game.allow") {
      game(command).allow_token(command.at("token").get<std::string>(), command.at("game").get<std::string>());
      return Json::object();
    }
    if (what == "game.document") {
      game(command).set_document(command.at("game").get<std::string>(), command.at("document"));
      return Json::object();
    }
    if (what == "game.revoke") {
      game(command).revoke_token(command.at("token").get<std::string>(), command.at("status").get<int>());
      return Json::object();
    }
    if (what == "game.requests") {
      Json out = Json::array();
      for (const auto& request : game(command).requests()) {
        Json headers = Json::object();
        for (const auto& [name, value] : request.headers) {
          std::string lower;
          for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          headers[lower] = value;
        }
        out.push_back(
            {{"method", request.method}, {"target", request.target}, {"headers", headers}, {"body", request.body}});
      }
      game(command).clear_requests();
      return out;
    }
    if (what == "obs.input") {
      const std::string name = command.at("name").get<std::string>();
      return obs.with_model([&](FakeObsModel& model) -> Json {
        const auto* input = model.input(name);
        if (!input) return nullptr;
        return {{"kind", input->kind}, {"settings", input->settings}};
      });
    }
    if (what == "obs.items") {
      const std::string scene = command.at("scene").get<std::string>();
      return obs.with_model([&](FakeObsModel& model) -> Json {
        Json out = Json::array();
        for (const auto& item : model.scene(scene)->items) {
          out.push_back({{"id", item.id}, {"source", item.source}, {"enabled", item.enabled}});
        }
        return out;
      });
    }
    if (what == "obs.requests") {
      Json out = Json::array();
      for (const auto& request : obs.requests()) out.push_back(request.type);
      obs.clear_requests();
      return out;
    }
    if (what == "http.get") {
      // This Linux process as the client of a server under Wine.
      const auto reply = velgora::testing::http_get(static_cast<std::uint16_t>(command.at("port").get<int>()),
                                                    command.at("target").get<std::string>());
      Json headers = Json::object();
      for (const auto& [name, value] : reply.headers) headers[name] = value;
      return {{"status", reply.status}, {"headers", headers}, {"body", reply.body}};
    }
    throw std::runtime_error("unknown command " + what);
  }
};

// One connection at a time, one command per line.
void serve_control(Peers& peers, tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code error;
    acceptor.accept(socket, error);
    if (error) return;
    asio::streambuf buffer;
    for (;;) {
      asio::read_until(socket, buffer, '\n', error);
      if (error) break;
      std::istream in(&buffer);
      std::string line;
      std::getline(in, line);
      Json reply;
      try {
        reply = {{"ok", peers.answer(velgora::parse_json(line))}};
      } catch (const std::exception& e) {
        reply = {{"error", e.what()}};
      }
      const std::string text = reply.dump() + "\n";
      asio::write(socket, asio::buffer(text), error);
      if (error) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: wine_peers CONF\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread started below inherits the mask; only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Peers peers;
  peers.plain.start();
  peers.trusted.start_tls();
  peers.untrusted.start_tls();

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread control([&] { serve_control(peers, acceptor); });

  const std::string authority = std::string(argv[1]) + ".authority.pem";
  velgora::write_file_atomic(authority, peers.trusted.ca_certificate());
  std::string conf;
  conf += "control=" + std::to_string(acceptor.local_endpoint().port()) + "\n";
  conf += "obs=" + std::to_string(peers.obs.port()) + "\n";
  conf += "obs_password=" + peers.obs_password + "\n";
  conf += "plain=" + std::to_string(peers.plain.port()) + "\n";
  conf += "trusted=" + std::to_string(peers.trusted.port()) + "\n";
  conf += "untrusted=" + std::to_string(peers.untrusted.port()) + "\n";
  conf += "authority=" + authority + "\n";
  velgora::write_file_atomic(argv[1], conf);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  // A blocking accept cannot be woken portably; the fakes hold nothing that
  // outlives the process.
  std::_Exit(0);
}
