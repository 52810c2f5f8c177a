#pragma once

// Where a fixture's OBS is. For the OBS with UUIDs (OBS 30, or OBS 32 for
// the tests prefixed "obs32."), CMake writes it into the file that
// VELGORA_OBS30_CONF names: key=value lines (state, prefix or root, harness,
// plugin, version, websocket), or one "absent" line saying why there is no
// such OBS. Each OBS the harness starts keeps its port and password in its
// state folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace velgora::testing {

// The key=value lines of the file that the environment variable `variable`
// names.
inline std::map<std::string, std::string> obs_conf(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path) throw std::runtime_error(std::string(variable) + " is not set; run through ctest");
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::map<std::string, std::string> conf;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

inline std::map<std::string, std::string> obs30_conf() { return obs_conf("VELGORA_OBS30_CONF"); }

struct ObsServer {
  std::uint16_t port = 0;
  std::string password;
};

// The OBS that the harness started with the state folder `state`.
inline ObsServer obs_server_at(const std::filesystem::path& state) {
  return ObsServer{static_cast<std::uint16_t>(std::stoi(slurp(state / "port"))), slurp(state / "password")};
}

// The fixture's running OBS 30.
inline ObsServer obs30_server(const std::map<std::string, std::string>& conf) {
  return obs_server_at(conf.at("state"));
}

// The environment that makes the harness start this OBS, as shell words.
inline std::string harness_environment(const std::map<std::string, std::string>& conf) {
  const auto quoted = [](const std::string& text) { return "'" + text + "' "; };
  if (conf.count("root")) return "OBS_ROOT=" + quoted(conf.at("root")) + "OBS_SHARE=" + quoted(conf.at("share"));
  return "OBS_PREFIX=" + quoted(conf.at("prefix"));
}

}  // namespace velgora::testing
