#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json_util.hpp"

namespace velgora::testing {

struct RawAnswer {
  bool ok = false;
  int code = 0;
  Json data = Json::object();
  bool has_data = false;  // the answer carried responseData
};

// A minimal obs-websocket 5 client of its own, independent of the program's
// adapter, for checking what an OBS holds. Blocking, with 5-s socket timeouts;
// throws std::runtime_error on any failure.
class RawObsClient {
 public:
  RawObsClient(std::uint16_t port, const std::string& password);
  ~RawObsClient();
  RawObsClient(const RawObsClient&) = delete;
  RawObsClient& operator=(const RawObsClient&) = delete;

  RawAnswer call(const std::string& type, const Json& data = Json::object());
  // Like call, but throws unless OBS reports success.
  Json must(const std::string& type, const Json& data = Json::object());

  // The server's Hello message ("d" of op 0).
  const Json& hello() const { return hello_; }

  // Convenience reads.
  Json input_settings(const std::string& input);
  std::optional<Json> scene_item(const std::string& scene, const std::string& source);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Json hello_;
};

}  // namespace velgora::testing
