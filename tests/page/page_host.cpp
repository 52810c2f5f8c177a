// Serves a design folder through the real PublicServer for the browser tests
// and the page benchmark. Prints the page's URL, then publishes one JSON state
// per line of stdin and answers "ok" (or "error <reason>"); ends when stdin
// closes.
#include <exception>
#include <iostream>
#include <string>

#include "common/json_util.hpp"
#include "overlay_server/public_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: page_host <design folder>\n";
    return 2;
  }
  try {
    velgora::PublicServer server(argv[1]);
    std::cout << server.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      try {
        server.publish(velgora::parse_ordered_json(line));
        std::cout << "ok" << std::endl;
      } catch (const std::exception& error) {
        std::cout << "error " << error.what() << std::endl;
      }
    }
    server.close();
  } catch (const std::exception& error) {
    std::cerr << "page_host: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
