// Runs the overlay server under a low descriptor limit for the exhaustion
// test, which drives it through standard input, one command a line:
//   hog   open /dev/null until the process is out of descriptors; prints how many
//   free  close those again; prints "freed"
//   cpu   prints the process's user and system CPU time so far, in microseconds
// The first line printed is the server's URL; the server closes at end of input.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "overlay_server/public_server.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: overlay_server_child <design folder> <descriptor limit> <io timeout ms>\n";
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(std::atoll(argv[2]));
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::cerr << "setrlimit failed\n";
    return 2;
  }
  velgora::ServerOptions options;
  options.io_timeout = std::chrono::milliseconds(std::atoll(argv[3]));
  velgora::PublicServer server(argv[1], "bundled", std::nullopt, options);
  std::cout << server.url() << std::endl;

  std::vector<int> held;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "hog") {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
      std::cout << held.size() << std::endl;
    } else if (line == "free") {
      for (int fd : held) ::close(fd);
      held.clear();
      std::cout << "freed" << std::endl;
    } else if (line == "cpu") {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      auto micros = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
      std::cout << micros(usage.ru_utime) + micros(usage.ru_stime) << std::endl;
    }
  }
  server.close();
  return 0;
}
