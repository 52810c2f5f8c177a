#pragma once

// Where the fixture's OBS with UUIDs is (OBS 30, or OBS 32 for the tests
// prefixed "obs32."), as CMake wrote it into VELGORA_OBS30_CONF: a file of
// key=value lines (state, prefix or root, harness, plugin, version,
// websocket), or one "absent" line saying why there is no such OBS.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace velgora::testing {

inline std::map<std::string, std::string> obs30_conf() {
  const char* path = std::getenv("VELGORA_OBS30_CONF");
  if (!path) throw std::runtime_error("VELGORA_OBS30_CONF is not set; run through ctest");
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::map<std::string, std::string> conf;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

struct Obs30Server {
  std::uint16_t port = 0;
  std::string password;
};

// The fixture's running OBS 30.
inline Obs30Server obs30_server(const std::map<std::string, std::string>& conf) {
  const std::filesystem::path state = conf.at("state");
  return Obs30Server{static_cast<std::uint16_t>(std::stoi(slurp(state / "port"))), slurp(state / "password")};
}

// The environment that makes the harness start this OBS, as shell words.
inline std::string harness_environment(const std::map<std::string, std::string>& conf) {
  const auto quoted = [](const std::string& text) { return "'" + text + "' "; };
  if (conf.count("root")) return "OBS_ROOT=" + quoted(conf.at("root")) + "OBS_SHARE=" + quoted(conf.at("share"));
  return "OBS_PREFIX=" + quoted(conf.at("prefix"));
}

}  // namespace velgora::testing
