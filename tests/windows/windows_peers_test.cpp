// The core's network code built for Windows (under Wine in CI) against peers
// that run on Linux and are reached over loopback: the OBS client against
// the fake OBS, the game transport against the fake game service over http
// and over TLS (Schannel, with the fixture's throwaway authority imported
// into the system's trusted roots, and with one that is not), and the
// overlay server serving the page and the state to a Linux client.
#include <windows.h>

#include <gtest/gtest.h>

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio.hpp>
// clang-format on
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/json_util.hpp"
#include "common/random.hpp"
#include "common/utf8_path.hpp"
#include "game/backend_transport.hpp"
#include "game/credential_windows.hpp"
#include "obs/obs_adapter.hpp"
#include "overlay_server/public_server.hpp"
#include "support/temp_dir.hpp"
#include "windows_support.hpp"

namespace velgora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using testing::TempDir;

// A path the fixture wrote on Linux, as this program under Wine opens it
// (Wine shows the Linux root as drive Z:).
fs::path host_path(const std::string& text) {
  return text.rfind('/', 0) == 0 ? path_from_utf8("Z:" + text) : path_from_utf8(text);
}

std::string variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD size = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(size < value.size() ? size : 0);
  return utf8_text(fs::path(value));
}

// The fixture's description of the peers, and their control line.
class Peers {
 public:
  Peers() {
    const std::string conf = variable(L"VELGORA_WINE_PEERS_CONF");
    if (conf.empty()) throw std::runtime_error("VELGORA_WINE_PEERS_CONF is not set: run through CTest");
    std::istringstream lines(read_file(host_path(conf)));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port("control")));
  }

  int port(const std::string& name) const { return std::stoi(values_.at(name)); }
  const std::string& value(const std::string& name) const { return values_.at(name); }

  Json command(const Json& what) {
    const std::string line = what.dump() + "\n";
    asio::write(socket_, asio::buffer(line));
    asio::read_until(socket_, buffer_, '\n');
    std::istream in(&buffer_);
    std::string reply;
    std::getline(in, reply);
    Json answer = parse_json(reply);
    if (answer.contains("error")) throw std::runtime_error("peer: " + answer["error"].get<std::string>());
    return answer["ok"];
  }

 private:
  std::map<std::string, std::string> values_;
  asio::io_context io_;
  tcp::socket socket_{io_};
  asio::streambuf buffer_;
};

Peers& peers() {
  static Peers instance;
  return instance;
}

// OBS client against the fake OBS on Linux

// Wider bounds than the Linux suites' quick(): the fake OBS runs on Linux
// and is reached from under Wine.
ObsTimings wine_timings() {
  return ObsTimings{std::chrono::milliseconds(3000), std::chrono::milliseconds(2000), std::chrono::milliseconds(3000),
                    std::chrono::milliseconds(500)};
}

TEST(WindowsObs, ConnectsPreparesAndShowsTheCardsWithReadBack) {
  TempDir dir;
  const fs::path root = dir.path() / path_from_utf8("Пётр") / "Velgora";
  fs::create_directories(root);
  const std::string url = "http://127.0.0.1:9/velgora/abc/index.html";
  ObsAdapter adapter(root, url, {}, wine_timings());
  EXPECT_TRUE(fs::exists(root / "obs-source.json"));
  const std::string name = adapter.identity()["inputName"].get<std::string>();

  EXPECT_EQ(adapter.connect(peers().port("obs"), peers().value("obs_password")),
            (std::vector<std::string>{"Main", "Игра"}));
  EXPECT_TRUE(adapter.connected());
  EXPECT_FALSE(adapter.prepare("Игра"));
  const Json input = peers().command({{"do", "obs.input"}, {"name", name}});
  ASSERT_TRUE(input.is_object()) << "no input " << name;
  EXPECT_EQ(input["kind"], "browser_source");
  EXPECT_EQ(input["settings"]["url"], url);
  EXPECT_EQ(input["settings"]["velgoraGraphicsOwner"], adapter.identity()["owner"]);

  auto our_item = [&] {
    for (const auto& item : peers().command({{"do", "obs.items"}, {"scene", "Игра"}})) {
      if (item["source"] == name) return item;
    }
    return Json();
  };
  EXPECT_EQ(our_item()["enabled"], false);
  adapter.show(true);
  EXPECT_EQ(our_item()["enabled"], true);
  adapter.show(false);
  EXPECT_EQ(our_item()["enabled"], false);
  adapter.close();
  EXPECT_FALSE(adapter.connected());
  // Our objects are gone from nobody's OBS: closing deletes nothing.
  EXPECT_TRUE(peers().command({{"do", "obs.input"}, {"name", name}}).is_object());
}

TEST(WindowsObs, AWrongPasswordIsRefusedWithTheOperatorText) {
  TempDir dir;
  ObsAdapter adapter(dir.path(), "http://127.0.0.1:9/x/index.html", {}, wine_timings());
  EXPECT_FAILS_WITH(adapter.connect(peers().port("obs"), "wrong"), OperationFailed, "Не удалось войти в OBS");
  EXPECT_FALSE(adapter.connected());
}

// Game transport against the fake game service on Linux

// A device token kept in the Credential Manager for one test.
struct StoredToken {
  std::shared_ptr<WindowsCredentialStore> store = std::make_shared<WindowsCredentialStore>();
  std::string account = "velgora-wine-" + base64_url(secure_random_bytes(6));
  std::string token = "tok-" + base64_url(secure_random_bytes(12));
  StoredToken() { store->save_token(account, token); }
  ~StoredToken() {
    try {
      store->delete_token(account);
    } catch (...) {
    }
  }
};

struct ServiceCase {
  const char* name;
  const char* service;  // the fixture's name for it
  const char* scheme;
};

class WindowsTransport : public ::testing::TestWithParam<ServiceCase> {
 protected:
  std::string origin() const {
    return std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(peers().port(GetParam().service));
  }
  Json command(Json what) {
    what["service"] = GetParam().service;
    return peers().command(what);
  }
};

TEST_P(WindowsTransport, TheTokenFromTheCredentialManagerReadsTheGameState) {
  StoredToken stored;
  const std::string game = "g-" + base64_url(secure_random_bytes(6));
  command({{"do", "game.allow"}, {"token", stored.token}, {"game", game}});
  command({{"do", "game.document"}, {"game", game}, {"document", {{"gameId", game}, {"title", "Игра №1"}}}});
  command({{"do", "game.requests"}});  // forget earlier ones

  BackendTransport transport(origin() + "//", stored.account, stored.store);
  EXPECT_EQ(transport.token(), stored.token);
  EXPECT_EQ(transport.request("/v1/broadcast/games/" + game + "/state"),
            (Json{{"gameId", game}, {"title", "Игра №1"}}));
  const Json requests = command({{"do", "game.requests"}});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + stored.token);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");

  const Json pairing = transport.request("/v1/broadcast/pairings", Json::object(), false);
  EXPECT_TRUE(pairing.contains("code"));
  const Json posted = command({{"do", "game.requests"}});
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["method"], "POST");
  EXPECT_EQ(posted[0]["body"], "{}");
  EXPECT_FALSE(posted[0]["headers"].contains("authorization"));

  command({{"do", "game.revoke"}, {"token", stored.token}, {"status", 401}});
  try {
    transport.request("/v1/broadcast/games/" + game + "/state");
    ADD_FAILURE() << "a revoked token was served";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
}

INSTANTIATE_TEST_SUITE_P(Services, WindowsTransport,
                         ::testing::Values(ServiceCase{"http", "plain", "http"},
                                           ServiceCase{"schannel_trusted_authority", "trusted", "https"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsTransportTls, AServerWhoseAuthorityTheSystemDoesNotTrustIsRefusedBeforeAnyRequest) {
  // Windows' Schannel checks the server's chain against the system's roots
  // by itself; Wine's leaves that to the caller, and curl asks it to.
  if (under_wine()) GTEST_SKIP() << "Wine's Schannel does not validate server certificates";
  StoredToken stored;
  peers().command({{"do", "game.requests"}, {"service", "untrusted"}});
  BackendTransport transport("https://127.0.0.1:" + std::to_string(peers().port("untrusted")), stored.account,
                             stored.store);
  EXPECT_THROW(transport.request("/v1/broadcast/pairings", Json::object(), false), IoError);
  EXPECT_TRUE(peers().command({{"do", "game.requests"}, {"service", "untrusted"}}).empty());
}

// Overlay server under Wine, read by a Linux client

TEST(WindowsOverlayServer, ServesThePageAndTheStateToALinuxClient) {
  const fs::path design = host_path(VELGORA_BUILTIN_DESIGN);
  PublicServer server(design);
  OrderedJson state = PublicServer::initial_state();
  state["version"] = 7;
  server.publish(state);
  const std::string url = server.url();
  const std::string folder = url.substr(url.find('/', std::string("http://").size()), std::string::npos);
  const std::string base = folder.substr(0, folder.rfind('/') + 1);

  for (const char* name : {"index.html", "graphic.js", "graphic.css", "card-model.mjs"}) {
    SCOPED_TRACE(name);
    const Json reply = peers().command({{"do", "http.get"}, {"port", server.port()}, {"target", base + name}});
    EXPECT_EQ(reply["status"], 200);
    EXPECT_EQ(reply["body"], read_file(design / name));
  }
  const Json reply = peers().command({{"do", "http.get"}, {"port", server.port()}, {"target", base + "state"}});
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(parse_json(reply["body"].get<std::string>())["version"], 7);
  // Outside the secret path nothing is served.
  const Json outside = peers().command({{"do", "http.get"}, {"port", server.port()}, {"target", "/bundled/state"}});
  EXPECT_EQ(outside["status"], 403);
  server.close();
}

}  // namespace
}  // namespace velgora
