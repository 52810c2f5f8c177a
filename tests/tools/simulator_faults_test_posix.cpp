// Faults typed into the simulator's console: each holds for its seconds and
// then the service answers as before, with its pairing, token and designs.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/json_util.hpp"
#include "support/raw_http.hpp"

extern char** environ;

namespace velgora {
namespace {

using namespace std::chrono_literals;

std::uint16_t unused_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The simulator with its standard input on a pipe of the test's.
class Simulator {
 public:
  explicit Simulator(std::uint16_t port) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string port_text = std::to_string(port);
    const char* argv[] = {VELGORA_SIMULATOR, "--port", port_text.c_str(), "--approve", "--evening", nullptr};
    const int spawned = posix_spawn(&pid_, VELGORA_SIMULATOR, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    console_ = fds[1];
    if (spawned != 0) throw std::runtime_error("spawn");
  }
  ~Simulator() {
    close(console_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  void type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(console_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  pid_t pid_ = 0;
  int console_ = -1;
};

// Whether `ok` holds for a reply (or for no connection at all) within `limit`.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& ok) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Fault {
  const char* name;
  const char* target;
  // What a GET of the target shows while the fault holds: the status, or 0
  // when no connection is taken.
  int during;
  // Whether the body during the fault is JSON.
  bool json_during;
};

class SimulatorFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(SimulatorFaults, HoldForTheirSecondsAndTheServiceComesBackAsItWas) {
  const Fault fault = GetParam();
  const std::uint16_t port = unused_port();
  Simulator simulator(port);
  const std::string request = std::string("GET ") + fault.target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sim-device-token\r\n"
                              "Connection: close\r\n\r\n";
  auto reply = [&]() -> std::optional<testing::RawReply> {
    try {
      return testing::raw_exchange(port, request, 2s);
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  };
  auto answers_json = [&] {
    auto r = reply();
    return r && r->status == 200 && Json::accept(r->body);
  };
  ASSERT_TRUE(within(10s, answers_json)) << "the simulator never answered";

  simulator.type(std::string(fault.name) + " 3");
  const bool held = within(2s, [&] {
    auto r = reply();
    if (fault.during == 0) return !r.has_value();
    return r && r->status == fault.during && Json::accept(r->body) == fault.json_during;
  });
  EXPECT_TRUE(held) << fault.name << " did not show";
  EXPECT_TRUE(within(6s, answers_json)) << "the service did not come back after " << fault.name;
}

INSTANTIATE_TEST_SUITE_P(Console, SimulatorFaults,
                         ::testing::Values(Fault{"down", "/v1/broadcast/games/7001/state", 0, false},
                                           Fault{"garbage", "/v1/broadcast/games/7001/state", 200, false},
                                           Fault{"design-down", "/broadcast/design/current.json", 503, true}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST(SimulatorFaultsTrickle, EveryReplyComesAByteAtATimeUntilItIsOver) {
  const std::uint16_t port = unused_port();
  Simulator simulator(port);
  ASSERT_TRUE(within(10s, [&] {
    try {
      return testing::http_get(port, "/broadcast/design/current.json").status == 200;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  simulator.type("trickle 3");
  std::this_thread::sleep_for(300ms);
  // The manifest is some hundred bytes: a byte every quarter second does not
  // finish within a second.
  EXPECT_THROW(testing::raw_exchange(port, "GET /broadcast/design/current.json HTTP/1.0\r\n\r\n", 1s),
               std::runtime_error);
  EXPECT_TRUE(within(8s, [&] {
    try {
      return testing::raw_exchange(port, "GET /broadcast/design/current.json HTTP/1.0\r\n\r\n", 1s).status == 200;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
}

}  // namespace
}  // namespace velgora
