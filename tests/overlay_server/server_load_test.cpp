// The overlay server under hostile local load: any program on the computer can
// open connections to its port. Everything here runs against the real server
// on real loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "design_files.hpp"
#include "overlay_server/public_server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#ifdef OVERLAY_SERVER_CHILD
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace velgora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using testing::raw_exchange;
using testing::RawReply;
using testing::split_local_url;
using testing::TempDir;
using testing::with_core;
using testing::write_design;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// A connected client that sends nothing unless told. A small receive buffer
// makes a large reply stall in the server's write.
tcp::socket open_client(asio::io_context& context, std::uint16_t port, int receive_buffer = 0) {
  tcp::socket socket(context);
  socket.open(tcp::v4());
  if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  socket.connect(loopback(port));
  return socket;
}

std::string get_request(std::uint16_t port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// A GET that must be answered completely within `within`.
RawReply fetch(std::uint16_t port, const std::string& target, milliseconds within = 1s) {
  return raw_exchange(port, get_request(port, target), within);
}

struct Received {
  std::string bytes;
  boost::system::error_code error;  // the failure that ended the reading; empty for a clean end
  bool ended = false;               // the server closed (cleanly or not) before the deadline

  int status() const { return bytes.size() >= 12 ? std::stoi(bytes.substr(9, 3)) : 0; }
  std::string body() const {
    auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : bytes.substr(end + 4);
  }
};

// Reads whatever the server sends until it closes or `within` has passed.
Received read_to_end(tcp::socket& socket, milliseconds within) {
  Received received;
  socket.non_blocking(true);
  auto deadline = steady_clock::now() + within;
  char chunk[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    received.bytes.append(chunk, n);
    if (ec == asio::error::would_block) {
      if (steady_clock::now() >= deadline) return received;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (ec) {
      received.ended = true;
      if (ec != asio::error::eof) received.error = ec;
      return received;
    }
  }
}

// After the end of the stream was read: a reset that came behind it shows on
// the next read, which a clean close answers with the end of the stream again.
boost::system::error_code reset_after_end(tcp::socket& socket) {
  std::this_thread::sleep_for(100ms);
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof ? boost::system::error_code() : ec;
}

bool closed_by_server(tcp::socket& socket, milliseconds within) { return read_to_end(socket, within).ended; }

// Clients that send a request one byte a second, as a slow attacker would.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, int count, std::string request) : request_(std::move(request)) {
    for (int i = 0; i < count; ++i) sockets_.push_back(open_client(context_, port));
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() { stop(); }

  // Stops sending; the sockets stay open.
  void stop() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<tcp::socket>& sockets() { return sockets_; }

 private:
  void run() {
    std::unique_lock guard(lock_);
    for (char c : request_) {
      for (auto& socket : sockets_) {
        boost::system::error_code ignored;
        socket.send(asio::buffer(&c, 1), 0, ignored);
      }
      if (wake_.wait_for(guard, 1s, [this] { return stop_; })) return;
    }
  }

  asio::io_context context_;
  std::vector<tcp::socket> sockets_;
  std::string request_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

class ServerUnderLoad : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    write_design(dir, "bundled", "bundled");
    dir.write("bundled/assets/big.png", std::string(6 << 20, 'x'));
    server = std::make_unique<PublicServer>(dir.path() / "bundled", "bundled", with_core({"assets/big.png"}),
                                            std::move(options));
    auto [port, target] = split_local_url(server->url());
    this->port = port;
    base = target.substr(0, target.find("/bundled/"));  // "/<capability>"
  }

  TempDir dir;
  std::unique_ptr<PublicServer> server;
  std::uint16_t port = 0;
  std::string base;
  asio::io_context context;
};

TEST_F(ServerUnderLoad, ThePageLoadsWhileOthersHoldHundredsOfConnections) {
  start();
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(open_client(context, port));
  Tricklers slow(port, 30, get_request(port, base + "/bundled/index.html"));
  for (int round = 0; round < 5; ++round) {
    RawReply page = fetch(port, base + "/bundled/index.html?cardsOnly=1");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<!doctype html><title>bundled</title>");
    EXPECT_EQ(fetch(port, base + "/bundled/state").status, 200);
    std::this_thread::sleep_for(250ms);  // the page's own poll interval
  }
}

TEST_F(ServerUnderLoad, TheLongestWaitingClientMakesRoomNotTheNewcomer) {
  ServerOptions options;
  options.max_connections = 6;
  options.io_timeout = 20s;
  start(options);

  // A reply in progress to a client that reads slowly is not what gets dropped.
  tcp::socket reader = open_client(context, port, 4096);
  asio::write(reader, asio::buffer(get_request(port, base + "/bundled/assets/big.png")));
  std::this_thread::sleep_for(200ms);

  std::vector<tcp::socket> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(open_client(context, port));
  std::this_thread::sleep_for(100ms);  // all six are open now

  EXPECT_EQ(fetch(port, base + "/bundled/state").status, 200);
  EXPECT_TRUE(closed_by_server(idle[0], 1s));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closed_by_server(idle[i], 50ms)) << i;

  // Many more newcomers: each is served while the oldest waiting ones go.
  for (int i = 0; i < 20; ++i) idle.push_back(open_client(context, port));
  EXPECT_EQ(fetch(port, base + "/bundled/index.html").status, 200);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(closed_by_server(idle[i], 1s)) << i;
  EXPECT_FALSE(closed_by_server(idle.back(), 50ms));

  Received big = read_to_end(reader, 10s);
  EXPECT_TRUE(big.ended);
  EXPECT_FALSE(big.error) << big.error.message();
  EXPECT_EQ(big.status(), 200);
  EXPECT_EQ(big.body().size(), std::size_t(6 << 20)) << "the slow reader got its whole reply";
}

TEST_F(ServerUnderLoad, CloseIsQuickWithSlowClientsAttachedAndClosesThem) {
  start();  // the program's own 5-s timeouts: close must not wait for them
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(open_client(context, port));
  std::vector<tcp::socket> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(open_client(context, port, 4096));
    asio::write(readers.back(), asio::buffer(get_request(port, base + "/bundled/assets/big.png")));
  }
  Tricklers slow(port, 5, get_request(port, base + "/bundled/state"));
  std::this_thread::sleep_for(300ms);

  auto started = steady_clock::now();
  server->close();
  EXPECT_LT(steady_clock::now() - started, 1s);

  // Closed by the server itself, not when the object goes.
  slow.stop();
  for (auto& socket : idle) EXPECT_TRUE(closed_by_server(socket, 1s));
  for (auto& socket : slow.sockets()) EXPECT_TRUE(closed_by_server(socket, 1s));
  for (auto& socket : readers) EXPECT_TRUE(closed_by_server(socket, 5s));
  EXPECT_THROW(fetch(port, base + "/bundled/state"), std::runtime_error);
}

struct Fault {
  const char* name;
  std::function<void()> raise;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class HandlerFaultTest : public ServerUnderLoad, public ::testing::WithParamInterface<Fault> {};

TEST_P(HandlerFaultTest, AFaultInOneReplyDoesNotStopServing) {
  ServerOptions options;
  options.on_request = [raise = GetParam().raise](std::string_view target) {
    if (target.find("/fault") != std::string_view::npos) raise();
  };
  start(options);
  for (int i = 0; i < 3; ++i) {
    RawReply failed = fetch(port, base + "/bundled/fault");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.header("Content-Security-Policy"), "") << "the server's own refusal";
    EXPECT_EQ(fetch(port, base + "/bundled/state").status, 200);
    EXPECT_EQ(fetch(port, base + "/bundled/index.html").status, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, HandlerFaultTest,
                         ::testing::Values(Fault{"out_of_memory", [] { throw std::bad_alloc(); }},
                                           Fault{"runtime_error", [] { throw std::runtime_error("broken"); }},
                                           Fault{"not_an_exception_class", [] { throw 42; }}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BodyCase {
  const char* name;
  std::string method;
  std::string head_fields;          // after the request line, without the blank line
  std::vector<std::string> pieces;  // sent after the head, 100 ms apart
  int status;
  std::string body;
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class RequestBodyTest : public ServerUnderLoad, public ::testing::WithParamInterface<BodyCase> {};

// Closing with unread request bytes makes the kernel reset the connection,
// and the client may lose the reply; so the body is read first.
TEST_P(RequestBodyTest, TheReplyArrivesWholeAndTheConnectionEndsCleanly) {
  const auto& c = GetParam();
  start();
  tcp::socket client = open_client(context, port);
  asio::write(client, asio::buffer(c.method + " " + base + "/bundled/state HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port) + "\r\n" + c.head_fields + "\r\n"));
  for (const auto& piece : c.pieces) {
    std::this_thread::sleep_for(100ms);
    asio::write(client, asio::buffer(piece));
  }
  Received reply = read_to_end(client, 3s);
  EXPECT_TRUE(reply.ended);
  EXPECT_FALSE(reply.error) << reply.error.message();
  EXPECT_EQ(reply.status(), c.status);
  EXPECT_EQ(reply.body(), c.body);
  auto reset = reset_after_end(client);
  EXPECT_FALSE(reset) << reset.message();
}

std::string sized(std::size_t n) { return std::string(n, 'b'); }

INSTANTIATE_TEST_SUITE_P(
    Bodies, RequestBodyTest,
    ::testing::Values(
        BodyCase{"post_large_body", "POST", "Content-Length: 60000\r\n", {sized(60000)}, 405, "{}"},
        BodyCase{"post_exactly_the_bound", "POST", "Content-Length: 65536\r\n", {sized(65536)}, 405, "{}"},
        BodyCase{"post_body_in_slow_pieces",
                 "POST",
                 "Content-Length: 30000\r\n",
                 {sized(10000), sized(10000), sized(10000)},
                 405,
                 "{}"},
        BodyCase{"post_chunked",
                 "POST",
                 "Transfer-Encoding: chunked\r\n",
                 {"4e20\r\n" + sized(20000) + "\r\n", "0\r\n\r\n"},
                 405,
                 "{}"},
        BodyCase{
            "post_waiting_for_continue", "POST", "Content-Length: 60000\r\nExpect: 100-continue\r\n", {}, 405, "{}"},
        BodyCase{"get_with_body",
                 "GET",
                 "Content-Length: 40000\r\n",
                 {sized(40000)},
                 200,
                 R"({"version":0,"phase":"unknown","stale":true,"players":[]})"},
        BodyCase{"put_with_body", "PUT", "Content-Length: 40000\r\n", {sized(40000)}, 501, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerUnderLoad, AnOversizedBodyIsAnsweredAndTheServerGoesOn) {
  start();
  tcp::socket client = open_client(context, port);
  boost::system::error_code ignored;  // the server may close before it has all of it
  asio::write(client,
              asio::buffer("POST " + base + "/bundled/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Length: 1000000\r\n\r\n" + sized(100000)),
              ignored);
  Received reply = read_to_end(client, 3s);
  EXPECT_TRUE(reply.ended);
  if (!reply.bytes.empty()) {
    EXPECT_EQ(reply.status(), 405);
  }
  EXPECT_EQ(fetch(port, base + "/bundled/state").status, 200);
}

TEST_F(ServerUnderLoad, RequestsThatNeverEndAreDroppedAfterTheTimeout) {
  ServerOptions options;
  options.io_timeout = 300ms;
  start(options);
  tcp::socket body_never_comes = open_client(context, port);
  asio::write(body_never_comes, asio::buffer("POST " + base + "/bundled/state HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(port) + "\r\nContent-Length: 10\r\n\r\n12"));
  Tricklers slow(port, 1, get_request(port, base + "/bundled/state"));
  auto started = steady_clock::now();
  EXPECT_TRUE(closed_by_server(body_never_comes, 3s));
  EXPECT_TRUE(closed_by_server(slow.sockets()[0], 3s));
  EXPECT_GE(steady_clock::now() - started, 200ms);
}

// activate_before_load switches only while nothing has been served, and no
// design file can be served while it decides: every reply of a design file
// either came before (and it refuses) or after the switch.
TEST(ServerActivation, NoDesignFileIsServedBetweenTheTestAndTheSwitch) {
  TempDir dir;
  write_design(dir, "old", "old");
  write_design(dir, "next", "next");
  int switched = 0;
  for (int trial = 0; trial < 20; ++trial) {
    PublicServer server(dir.path() / "old", "old");
    server.register_design(dir.path() / "next", "next", std::nullopt);
    auto [port, target] = split_local_url(server.url());
    const std::string old_index = target.substr(0, target.find('?'));

    std::atomic<int> served{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, port = port] {
        while (!stop) {
          if (fetch(port, old_index, 5s).status == 200) ++served;
        }
      });
    }
    // From no head start at all to a few milliseconds, so that some trials
    // switch and some find the page loaded.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * trial));
    int served_at_start = -1;
    int served_at_end = -1;
    bool result = server.activate_before_load("next", [&] {
      served_at_start = served.load();
      std::this_thread::sleep_for(30ms);  // readers keep asking meanwhile
      served_at_end = served.load();
    });
    stop = true;
    for (auto& reader : readers) reader.join();

    if (result) {
      ++switched;
      EXPECT_EQ(served_at_start, 0) << "trial " << trial << ": a design file was served before the switch";
      EXPECT_EQ(served_at_end, 0) << "trial " << trial << ": a design file was served during the switch";
      EXPECT_EQ(server.url(), server.url_for("next"));
    } else {
      EXPECT_EQ(served_at_start, -1) << "commit must not run once the page has loaded";
      EXPECT_GT(served.load(), 0);
      EXPECT_EQ(server.url(), server.url_for("old"));
    }
    EXPECT_TRUE(server.loaded());
  }
  RecordProperty("switched", switched);
}

#ifdef OVERLAY_SERVER_CHILD

// The overlay server in a child process of its own (see server_child.cpp),
// talked to through its standard input and output.
class ChildServer {
 public:
  ChildServer(const fs::path& design, int descriptors, milliseconds io_timeout) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    for (int fd : {in[0], in[1], out[0], out[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {OVERLAY_SERVER_CHILD, design.string(), std::to_string(descriptors),
                                     std::to_string(io_timeout.count())};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int failed = posix_spawn(&pid_, OVERLAY_SERVER_CHILD, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (failed != 0) throw std::runtime_error("cannot start " OVERLAY_SERVER_CHILD);
  }

  ~ChildServer() {
    if (pid_ > 0) finish();
    ::close(from_);
  }

  std::string line(milliseconds within = 5s) {
    auto deadline = steady_clock::now() + within;
    for (;;) {
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      pollfd wait{from_, POLLIN, 0};
      if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) throw std::runtime_error("child is silent");
      char chunk[256];
      auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("child has gone");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string ask(const std::string& command) {
    std::string text = command + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("child does not listen");
    }
    return line();
  }

  // Ends the child by closing its input; its exit status, or -1 when it had
  // to be killed.
  int finish() {
    ::close(to_);
    int status = 0;
    auto deadline = steady_clock::now() + 10s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The server in a child process whose limit is 64 descriptors.
class ServerDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died must fail the test, not end it
    write_design(dir, "d", "d");
    // Started first, so that it inherits none of this test's sockets.
    child = std::make_unique<ChildServer>(dir.path() / "d", 64, 30s);
    auto [port, page] = split_local_url(child->line(20s));
    this->port = port;
    state = page.substr(0, page.find("index.html")) + "state";
  }

  // More idle clients than the limit leaves room for: the longest-waiting
  // ones make room, the newest stay.
  void hold_more_than_the_budget() {
    for (int i = 0; i < 48; ++i) idle.push_back(open_client(context, port));
    EXPECT_TRUE(closed_by_server(idle.front(), 2s));
    EXPECT_FALSE(closed_by_server(idle.back(), 100ms));
  }

  TempDir dir;
  std::unique_ptr<ChildServer> child;
  std::uint16_t port = 0;
  std::string state;
  asio::io_context context;
  std::vector<tcp::socket> idle;
};

TEST_F(ServerDescriptors, TheConnectionBudgetFollowsTheDescriptorLimit) {
  hold_more_than_the_budget();
  EXPECT_EQ(fetch(port, state).status, 200);
  EXPECT_EQ(child->finish(), 0);
}

TEST_F(ServerDescriptors, ServingResumesWhenTheProcessRunsOutOfDescriptors) {
#ifdef VELGORA_UNDEFINED_SANITIZER
  GTEST_SKIP() << "the undefined-behaviour sanitizer checks dynamic types through a pipe, which a process out of "
                  "descriptors cannot open";
#endif
  hold_more_than_the_budget();

  // Out of descriptors while idle clients are held: one of them makes room.
  EXPECT_GT(std::stoi(child->ask("hog")), 0);
  EXPECT_EQ(fetch(port, state).status, 200);

  // Out of descriptors with nobody to drop: the server waits without spinning.
  idle.clear();
  std::this_thread::sleep_for(300ms);  // the server's ends of those close too
  EXPECT_GT(std::stoi(child->ask("hog")), 0);
  long long before = std::stoll(child->ask("cpu"));
  tcp::socket waiting = open_client(context, port);
  asio::write(waiting, asio::buffer(get_request(port, state)));
  std::this_thread::sleep_for(1s);
  long long spent = std::stoll(child->ask("cpu")) - before;
  EXPECT_LT(spent, 300000) << "microseconds of CPU in one second out of descriptors";
  Received nothing_yet = read_to_end(waiting, 0ms);
  EXPECT_EQ(nothing_yet.bytes, "") << "the request cannot have been accepted";
  EXPECT_FALSE(nothing_yet.ended);

  // Descriptors come back: the waiting request is answered.
  EXPECT_EQ(child->ask("free"), "freed");
  Received reply = read_to_end(waiting, 1s);
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.body(), R"({"version":0,"phase":"unknown","stale":true,"players":[]})");
  EXPECT_EQ(child->finish(), 0);
}

#endif

}  // namespace
}  // namespace velgora
