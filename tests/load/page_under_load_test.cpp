// The overlay server as the running program starts it, while the game session
// polls and publishes: however many idle and slow clients hold connections,
// a newcomer still gets the page and the current state, and stopping the
// program closes every one of those connections.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/game/fake_game_service.hpp"
#include "game/graphics_session.hpp"
#include "overlay_server/public_server.hpp"
#include "running_program.hpp"
#include "support/raw_http.hpp"

namespace velgora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using testing::FakeGameService;
using testing::RunningProgram;

const std::string GAME = "load-page-game";
const std::string TOKEN = "load-page-token";

std::string get_request(std::uint16_t port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// Connections held open against one port: idle ones that send nothing, heads
// sent all but their end, and heads sent a byte every so often.
class Crowd {
 public:
  Crowd(std::uint16_t port, const std::string& target, int idle, int unfinished, int trickling)
      : head_(get_request(port, target)) {
    auto open = [&] {
      tcp::socket socket(context_);
      socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
      return socket;
    };
    for (int i = 0; i < idle; ++i) sockets_.push_back(open());
    const std::string unfinished_head = head_.substr(0, head_.size() - 2);
    for (int i = 0; i < unfinished; ++i) {
      sockets_.push_back(open());
      asio::write(sockets_.back(), asio::buffer(unfinished_head));
    }
    const std::size_t first_trickler = sockets_.size();
    for (int i = 0; i < trickling; ++i) sockets_.push_back(open());
    trickler_ = std::thread([this, first_trickler] { trickle(first_trickler); });
  }
  ~Crowd() { stop(); }

  void stop() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (trickler_.joinable()) trickler_.join();
  }

  // How many of the connections the server has ended, looking at each for
  // at most `each`.
  int closed_by_server(milliseconds each) {
    int closed = 0;
    for (auto& socket : sockets_) {
      socket.non_blocking(true);
      const auto deadline = steady_clock::now() + each;
      for (;;) {
        char chunk[4096];
        boost::system::error_code ec;
        socket.read_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block) {
          if (steady_clock::now() >= deadline) break;
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (ec) {
          ++closed;
          break;
        }
      }
    }
    return closed;
  }
  std::size_t size() const { return sockets_.size(); }

 private:
  // One byte of the head every 200 ms to each trickling client: the head is
  // far from its end when the test is over.
  void trickle(std::size_t first) {
    std::unique_lock guard(lock_);
    for (char c : head_) {
      for (std::size_t i = first; i < sockets_.size(); ++i) {
        boost::system::error_code ignored;
        sockets_[i].send(asio::buffer(&c, 1), 0, ignored);
      }
      if (wake_.wait_for(guard, 200ms, [this] { return stop_; })) return;
    }
  }

  asio::io_context context_;
  std::string head_;
  std::vector<tcp::socket> sockets_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread trickler_;
};

TEST(PageUnderLoad, TheProgramsServerKeepsServingThePageAndTheGameWhileHundredsHoldConnections) {
  FakeGameService service;
  service.start();
  service.allow_token(TOKEN, GAME);
  service.set_document(GAME, testing::game_document(GAME, 1), true);
  RunningProgram program(testing::ProgramSetup{service.origin()}, GAME, TOKEN);
  ASSERT_TRUE(program.drain_until([&] { return program.count_game_text(GraphicsSession::CONNECTED_TEXT) > 0; }, 10s));

  auto [port, page] = testing::split_local_url(program.parts().server().url());
  const std::string state = page.substr(0, page.find("index.html")) + "state";
  const std::string page_path = page.substr(0, page.find('?'));

  // Held well inside the server's own 5-s wait for a request, so that only
  // the stop can be what ends them.
  Crowd crowd(port, state, 300, 40, 40);
  int newest_seen = 1;
  for (int round = 2; round <= 7; ++round) {
    // The game moves on; the running session must carry it to the page.
    service.set_document(GAME, testing::game_document(GAME, round), true);
    program.drain_for(250ms);  // the page's own poll interval, with the window draining

    const auto asked = steady_clock::now();
    const testing::RawReply index = testing::raw_exchange(port, get_request(port, page), 2s);
    EXPECT_EQ(index.status, 200) << "round " << round;
    EXPECT_NE(index.body.find("<html"), std::string::npos) << "round " << round;
    const testing::RawReply current = testing::raw_exchange(port, get_request(port, state), 2s);
    ASSERT_EQ(current.status, 200) << "round " << round;
    EXPECT_LT(steady_clock::now() - asked, 2s);

    const Json shown = parse_json(current.body);
    EXPECT_EQ(shown.value("gameId", Json()), Json(GAME));
    ASSERT_TRUE(shown.contains("players"));
    EXPECT_EQ(shown["players"].size(), 2u) << "round " << round;
    const int version = shown.value("version", 0);
    EXPECT_GE(version, newest_seen) << "round " << round;
    newest_seen = std::max(newest_seen, version);
  }
  EXPECT_GE(newest_seen, 4) << "the session stopped publishing under the load";
  EXPECT_EQ(crowd.closed_by_server(0ms), 0) << "a client was dropped while the budget had room";

  crowd.stop();
  EXPECT_LT(program.shut_down(), 8s);
  EXPECT_EQ(crowd.closed_by_server(1s), static_cast<int>(crowd.size())) << "connections left open by the stop";
  EXPECT_THROW(testing::raw_exchange(port, get_request(port, state), 1s), std::runtime_error);
  EXPECT_LT(program.longest_drain(), 100ms) << "over " << program.drains() << " drains";
  RecordProperty("longest_drain_us", std::to_string(program.longest_drain().count()));
}

}  // namespace
}  // namespace velgora
