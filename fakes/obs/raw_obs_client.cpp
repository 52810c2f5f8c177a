/*
 * Speaks the client side of the obs-websocket protocol over a blocking loopback connection. The
 * constructor connects, completes the WebSocket handshake and then the Hello, Identify, Identified
 * exchange, so a constructed object is ready for requests. Every request goes through call, which
 * sends one message and reads until its own reply arrives; the other helpers build on it and turn
 * a refused request into an exception.
 */
#include "fakes/obs/raw_obs_client.hpp"

#include "fakes/obs/obs_auth.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace velgora::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct RawObsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  int next_id = 1;

  // Blocks for one whole message, however many frames it came in; a fresh buffer each time keeps
  // messages from running together. Read and parse errors are thrown.
  Json receive() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }
};

RawObsClient::RawObsClient(std::uint16_t port, const std::string& password) : impl_(std::make_unique<Impl>()) {
  auto& socket = impl_->ws.next_layer();
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
#ifdef _WIN32
  // Winsock takes the timeout in milliseconds.
  const DWORD limit = 5000;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
#else
  // Seconds and microseconds: the same five seconds as the 5000 milliseconds above.
  timeval limit{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
#endif
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  impl_->ws.text(true);
  const Json hello = impl_->receive();
  if (hello.at("op") != 0) throw std::runtime_error("no Hello");
  hello_ = hello.value("d", Json::object());
  // Zero subscribes to no event category, so the server has little to send besides replies.
  Json identify = {{"rpcVersion", 1}, {"eventSubscriptions", 0}};
  // Hello carries this object only when the server wants a password; otherwise the password
  // argument goes unused.
  if (hello["d"].contains("authentication")) {
    const Json& auth = hello["d"]["authentication"];
    identify["authentication"] =
        obs_authentication(password, auth.at("salt").get<std::string>(), auth.at("challenge").get<std::string>());
  }
  impl_->ws.write(net::buffer(Json{{"op", 1}, {"d", identify}}.dump()));
  if (impl_->receive().at("op") != 2) throw std::runtime_error("not identified");
}

RawObsClient::~RawObsClient() {
  // The overload with an error code keeps the destructor from throwing; the socket is closed
  // without a WebSocket close handshake.
  beast::error_code ignored;
  impl_->ws.next_layer().close(ignored);
}

// A refusal by the server is returned in the answer, not thrown; only transport or
// malformed-message errors throw.
RawAnswer RawObsClient::call(const std::string& type, const Json& data) {
  const std::string id = "raw-" + std::to_string(impl_->next_id++);
  impl_->ws.write(
      net::buffer(Json{{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}, {"requestData", data}}}}.dump()));
  for (;;) {
    const Json message = impl_->receive();
    // Op 7 is a request response. While waiting for raw-2, an event or a reply to raw-1 is
    // dropped, not queued.
    if (message.at("op") != 7 || message["d"].value("requestId", "") != id) continue;
    const Json& d = message["d"];
    RawAnswer answer;
    answer.ok = d.at("requestStatus").at("result").get<bool>();
    answer.code = d.at("requestStatus").at("code").get<int>();
    answer.has_data = d.contains("responseData");
    if (answer.has_data) answer.data = d["responseData"];
    return answer;
  }
}

Json RawObsClient::must(const std::string& type, const Json& data) {
  RawAnswer answer = call(type, data);
  if (!answer.ok) throw std::runtime_error(type + " failed with " + std::to_string(answer.code));
  return answer.data;
}

Json RawObsClient::input_settings(const std::string& input) { return must("GetInputSettings", {{"inputName", input}}); }

// Returns the first match in list order when a source appears twice. An absent source gives
// nullopt, but a refused request, such as for an unknown scene, throws.
std::optional<Json> RawObsClient::scene_item(const std::string& scene, const std::string& source) {
  const Json list = must("GetSceneItemList", {{"sceneName", scene}});
  for (const Json& item : list.at("sceneItems")) {
    if (item.value("sourceName", "") == source) return item;
  }
  return std::nullopt;
}

}  // namespace velgora::testing
