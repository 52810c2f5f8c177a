// Serves the built-in design with a ten-player overlay state on the loopback
// overlay server, writes the state's bytes to the file named by its second
// argument (for the comparison server), prints the state URL and runs until
// standard input closes.
#include <fstream>
#include <iostream>
#include <string>

#include "common/json_util.hpp"
#include "overlay_server/public_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_state_server <design folder> <state copy>\n";
    return 2;
  }
  velgora::PublicServer server(argv[1]);
  velgora::OrderedJson state = velgora::OrderedJson::object();
  state["version"] = 1234;
  state["phase"] = "day";
  state["stale"] = false;
  state["players"] = velgora::OrderedJson::array();
  for (int seat = 1; seat <= 10; ++seat) {
    velgora::OrderedJson player = velgora::OrderedJson::object();
    player["seat"] = seat;
    player["name"] = "Игрок номер " + std::to_string(seat);
    player["role"] = nullptr;
    player["alive"] = true;
    player["fouls"] = seat % 4;
    player["speaking"] = seat == 3;
    player["nominatedBy"] = velgora::OrderedJson::array();
    state["players"].push_back(player);
  }
  std::ofstream(argv[2], std::ios::binary) << velgora::dump_utf8(state);
  server.publish(state);
  std::string url = server.url();
  std::cout << url.substr(0, url.find("index.html")) << "state" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.close();
  return 0;
}
