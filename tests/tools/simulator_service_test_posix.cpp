// The simulator as a development run meets it: every pairing code waits its
// delay, the game's version keeps growing across a restart of the simulator,
// each design release looks different from the game's own colours, and
// --help lists the options.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/json_util.hpp"
#include "design/renderer_release.hpp"
#include "support/raw_http.hpp"

extern char** environ;

namespace velgora {
namespace {

using namespace std::chrono_literals;

// Binding to port 0 lets the system pick a free port. The acceptor closes on return, which leaves
// the number for the simulator to bind.
std::uint16_t idle_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The simulator on `port` with `extra` arguments; stopped with SIGTERM.
class Running {
 public:
  Running(std::uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> words = {VELGORA_SIMULATOR, "--port", std::to_string(port)};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of `words`, so `words` must be complete before this loop and
    // unchanged until the spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VELGORA_SIMULATOR, nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn");
    }
  }
  ~Running() { stop(); }
  void stop() {
    // 0 means nothing is running. Without this check a second stop would call kill with pid 0,
    // which signals the test's own process group.
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the process is gone, so a simulator started next on the same port does not meet
    // the old one.
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// Turns the runtime_error of a failed exchange into an empty result, so callers can poll a
// simulator that is still starting.
std::optional<testing::RawReply> exchange(std::uint16_t port, const std::string& method, const std::string& target,
                                          const std::string& body = "") {
  try {
    return testing::http_request(port, method, target, body);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // not listening (yet or any more)
  }
}

// The limit is checked only between calls of `ok`, so a slow last call can overrun it. A limit of
// zero returns false without calling `ok`.
bool comes_within(std::chrono::milliseconds limit, const std::function<bool()>& ok) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Code {
  std::string id;
  std::string poll;
};

// Asks again until the simulator answers with 200, so this also serves as the wait for its start.
// With no reply at all the case is marked failed and an empty code comes back.
Code new_code(std::uint16_t port) {
  std::optional<testing::RawReply> reply;
  EXPECT_TRUE(comes_within(10s, [&] {
    reply = exchange(port, "POST", "/v1/broadcast/pairings", R"({"deviceName":"test"})");
    return reply && reply->status == 200;
  }));
  if (!reply) return {};
  Json body = parse_json(reply->body);
  return {body["pairingId"], body["pollToken"]};
}

bool approved(std::uint16_t port, const Code& code) {
  auto reply = exchange(port, "POST", "/v1/broadcast/pairings/poll",
                        Json{{"pairingId", code.id}, {"pollToken", code.poll}}.dump());
  // No reply, another status and a missing "approved" field all count as not yet approved.
  return reply && reply->status == 200 && parse_json(reply->body).value("approved", false);
}

TEST(SimulatorPairing, EveryCodeWaitsItsDelayNotOnlyTheFirst) {
  const std::uint16_t port = idle_port();
  Running simulator(port, {"--approve-after", "2"});
  // The second round uses the same process, so a delay counted from the program's start rather
  // than from each code would have run out by then.
  for (int round = 1; round <= 2; ++round) {
    const Code code = new_code(port);
    const auto shown = std::chrono::steady_clock::now();
    EXPECT_FALSE(approved(port, code)) << "code " << round << " was approved at once";
    ASSERT_TRUE(comes_within(6s, [&] { return approved(port, code); })) << "code " << round << " was never approved";
    // The clock starts only after the code's reply has arrived, so the measured wait can fall a
    // little short of 2 s; 1500 ms leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - shown, 1500ms) << "code " << round;
  }
}

// Gives -1 when no good reply comes within the limit, which the caller's check for at least 0
// catches. The request is written out by hand because http_request has no way to add the
// Authorization header.
std::int64_t current_version(std::uint16_t port) {
  std::int64_t version = -1;
  comes_within(10s, [&] {
    testing::RawReply reply;
    try {
      reply = testing::raw_exchange(port,
                                    "GET /v1/broadcast/games/7001/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Authorization: Bearer sim-device-token\r\nConnection: close\r\n\r\n");
    } catch (const std::runtime_error&) {
      return false;
    }
    if (reply.status != 200) return false;
    version = parse_json(reply.body)["broadcastVersion"].get<std::int64_t>();
    return true;
  });
  return version;
}

TEST(SimulatorGame, TheVersionKeepsGrowingAcrossARestart) {
  // A program still running against a restarted service keeps every document
  // whose version is not below the last one it took.
  const std::uint16_t port = idle_port();
  std::int64_t before = -1;
  {
    Running simulator(port, {"--approve", "--evening"});
    ASSERT_GE(current_version(port), 0);
    // Gives the version time to climb, so that a count begun anew would show. The end of this
    // block stops the first simulator before the second takes the port.
    std::this_thread::sleep_for(1500ms);
    before = current_version(port);
  }
  Running again(port, {"--approve", "--evening"});
  const std::int64_t after = current_version(port);
  EXPECT_GT(after, before);
}

// The look a design release gives the page beyond what the game's data set
// (the page writes the game's accent and card colours over the stylesheet's
// own): the release's addition to graphic.css without those declarations.
std::set<std::string> own_look(const std::string& css, const std::string& builtin) {
  EXPECT_EQ(css.rfind(builtin, 0), 0u) << "a release starts from the built-in stylesheet";
  // The check above does not end the function, and substr throws when its start lies past the end;
  // the smaller size keeps a short sheet from doing that.
  const std::string added = css.substr(std::min(builtin.size(), css.size()));
  // Matches a name, a colon and a value up to the semicolon. From "--accent: #123456; color: red;"
  // the result keeps only "color:red". A selector such as "a:hover {" does not match, since a
  // value may not run into a brace.
  static const std::regex declaration(R"(([-a-z]+)\s*:\s*([^;{}]+);)");
  static const std::set<std::string> set_by_game = {"--accent", "--accent-rgb", "--card", "--card-rgb"};
  // As a set, neither the order of declarations nor repeats make two looks differ.
  std::set<std::string> look;
  for (auto it = std::sregex_iterator(added.begin(), added.end(), declaration); it != std::sregex_iterator(); ++it) {
    if (!set_by_game.count((*it)[1])) look.insert((*it)[1].str() + ":" + (*it)[2].str());
  }
  return look;
}

TEST(SimulatorDesignLook, EachReleaseShowsALookOfItsOwnThatTheGameDoesNotOverride) {
  const std::uint16_t port = idle_port();
  Running simulator(port, {"--approve", "--design-after", "0", "--design-every", "0.02"});
  const std::string builtin =
      read_file(std::filesystem::path(SOURCE_ROOT) / "server/public/club/broadcast-renderer/graphic.css");
  std::vector<std::set<std::string>> looks;
  std::set<std::string> revisions;
  comes_within(30s, [&] {
    auto reply = exchange(port, "GET", "/broadcast/design/current.json");
    if (!reply || reply->status != 200) return false;
    Json value = manifest(ManifestBytes{reply->body});
    const std::string revision = value["revision"];
    // Each revision is taken once. It is noted before its archive is fetched, so one whose
    // download fails is passed over and the next is awaited.
    if (!revisions.insert(revision).second) return false;
    auto archive = exchange(port, "GET", value["bundle"]["url"].get<std::string>());
    if (!archive || archive->status != 200) return false;
    looks.push_back(own_look(unpack(value, archive->body).at("graphic.css"), builtin));
    return looks.size() >= 3;
  });
  ASSERT_GE(looks.size(), 3u) << "three releases were not published";
  for (std::size_t i = 0; i < looks.size(); ++i) {
    EXPECT_FALSE(looks[i].empty()) << "release " << i + 1 << " differs only in what the game's colours override";
    if (i > 0) {
      // Only neighbours are compared; the first and third release may look alike.
      EXPECT_NE(looks[i], looks[i - 1]) << "releases " << i << " and " << i + 1 << " look the same";
    }
  }
}

TEST(SimulatorHelp, ListsEveryOption) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {VELGORA_SIMULATOR, "--help", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, VELGORA_SIMULATOR, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The test must drop its own write end, or the read loop below would never see the end of the
  // output.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // Reads to the end before waiting for the exit: a child blocked on a full pipe would never
  // finish, and waitpid would hang.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The space after "--approve" keeps the line for "--approve-after" from matching in its place.
  // The last four are console words, not command line options.
  for (const char* option : {"--port", "--approve ", "--approve-after", "--design-after", "--design-every", "--evening",
                             "down", "garbage", "trickle", "design-down"}) {
    // Each option on a line of its own, with words after it.
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n  ") + option + "[^\n]*\\S[^\n]*"))) << option << "\n"
                                                                                                       << text;
  }
}

}  // namespace
}  // namespace velgora
