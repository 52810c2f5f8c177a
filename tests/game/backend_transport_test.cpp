/*
 * Drives the game service's HTTP client against a fake service and checks what it sends, how
 * replies and failures come back, and how long a request may take. Most tests script a reply for a
 * path, send one request to the fake's origin, then look at the result or exception and at the
 * requests the fake recorded. The timing tests rely on gaps: the scripted delay is far longer than
 * the time allowed, so an early end can only be the client's own doing. The tests at the end need
 * no fake service: they cover which origins are accepted, a credential store that fails, and a TLS
 * server whose certificate must be refused.
 */
#include "game/backend_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "fakes/game/fake_game_service.hpp"
#include "game_test_support.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

using testing::FakeGameService;
using testing::ScopedAccount;
using testing::ScriptedReply;

// Lower-cases the names, since HTTP header names ignore case, and drops order and repeats. Tests
// compare the whole set, so one header too many fails them just as a missing one does. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::set<std::string> header_names(const testing::RecordedHttpRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
  }
  return names;
}

// Gives each test its own started service and its own account. Clients are made by `transport`
// inside the test, after SetUp, because the origin is asked of the running service and the
// constructor already reads the stored token.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { service.start(); }
  BackendTransport transport(const std::string& suffix = "") {
    return BackendTransport(service.origin() + suffix, account.name, account.store);
  }
  FakeGameService service;
  ScopedAccount account;
};

// With "///" after the origin, joining the path naively would ask for "////v1/broadcast/pairings";
// the recorded target must have the single slash of the path itself.
TEST_F(TransportTest, TrailingSlashesGoAndPathsAppendUnchanged) {
  auto client = transport("///");
  EXPECT_EQ(client.url(), service.origin());
  client.request("/v1/broadcast/pairings", Json::object(), false);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/v1/broadcast/pairings");
}

// Passing a body makes the request a POST, and the last argument, false, sends it without a token.
// The empty object goes out as the two bytes "{}", not as an empty body.
TEST_F(TransportTest, PostCarriesTheJsonBodyAndOnlyOurHeaders) {
  auto client = transport();
  const Json reply = client.request("/v1/broadcast/pairings", Json::object(), false);
  EXPECT_TRUE(reply.contains("code"));
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(header_names(request), (std::set<std::string>{"host", "content-type", "content-length"}));
}

// With no body given the request is a GET, and it is authenticated by default. The exact header
// set also shows that no Content-Length is sent for the absent body.
TEST_F(TransportTest, GetHasNoBodyButTheContentTypeAndTheBearer) {
  service.allow_token("tok-1", "g1");
  service.set_document("g1", Json{{"gameId", "g1"}});
  auto client = transport();
  client.set_token("tok-1");
  EXPECT_EQ(client.request("/v1/broadcast/games/g1/state"), (Json{{"gameId", "g1"}}));
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(header_names(request), (std::set<std::string>{"host", "content-type", "authorization"}));
}

TEST_F(TransportTest, UnauthenticatedRequestsCarryNoBearerEvenWithAToken) {
  auto client = transport();
  client.set_token("tok-1");
  client.request("/v1/broadcast/pairings", Json::object(), false);
  EXPECT_FALSE(service.requests().at(0).has_header("Authorization"));
}

// A missing token and an empty one count the same: the device is not paired. `set_token` replaces
// whatever the constructor read, so the outcome does not hang on the account's stored token.
TEST_F(TransportTest, NoTokenFailsBeforeAnythingIsSent) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto client = transport();
    client.set_token(token);
    try {
      client.request("/v1/broadcast/games/g1/state");
      FAIL() << "sent without a token";
    } catch (const OperationFailed& error) {
      EXPECT_STREQ(error.what(), "device_not_paired");
    }
  }
  EXPECT_TRUE(service.requests().empty());
}

// The CR LF would end the Authorization line and make the rest of the token a header of its own.
// The client must refuse it before sending, so the service has recorded nothing.
TEST_F(TransportTest, ATokenWithALineBreakIsNeverSent) {
  auto client = transport();
  client.set_token("tok\r\nX-Injected: 1");
  EXPECT_THROW(client.request("/v1/broadcast/games/g1/state"), ParseError);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(TransportTest, StatusesOutside2xxCarryTheirCode) {
  for (int status : {301, 302, 400, 401, 403, 404, 500, 503}) {
    ScriptedReply reply;
    reply.status = status;
    // The redirect target is on the same service, so following it would leave a recorded request.
    // Both methods are counted below because a client may turn a redirected POST into a GET.
    reply.headers = {{"Location", service.origin() + "/v1/elsewhere"}};
    service.script("POST", "/v1/x", reply);
    auto client = transport();
    try {
      client.request("/v1/x", Json::object(), false);
      FAIL() << status;
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(error.status(), status);
    }
  }
  // Redirects were not followed: nothing asked for the other place.
  EXPECT_EQ(service.count("POST", "/v1/elsewhere") + service.count("GET", "/v1/elsewhere"), 0u);
}

// Covers a page of HTML, an empty body and JSON that breaks off. All must surface as ParseError,
// the program's own type, so callers need not know the JSON library's exceptions.
TEST_F(TransportTest, RepliesThatAreNotJsonFailToParse) {
  for (const std::string body : {"<html>oops</html>", "", "{\"a\":"}) {
    ScriptedReply reply;
    reply.body = body;
    reply.content_type = "text/html";
    service.script("POST", "/v1/x", reply);
    EXPECT_THROW(transport().request("/v1/x", Json::object(), false), ParseError) << body;
  }
}

// A reply of exactly the bound is read whole; one byte more fails as too
// large, however the reply is framed.
TEST_F(TransportTest, RepliesAboveTheBoundFailWhateverTheirFraming) {
  struct Framing {
    const char* name;
    bool chunked;
    bool close_delimited;
  };
  // A JSON string of exactly the bound: two quotes and MAX_REPLY_BYTES - 2 letters.
  const std::string at_bound = "\"" + std::string(BackendTransport::MAX_REPLY_BYTES - 2, 'a') + "\"";
  for (const Framing framing : {Framing{"with a length", false, false}, Framing{"without a length", false, true},
                                Framing{"chunked", true, false}}) {
    for (const bool above : {false, true}) {
      ScriptedReply reply;
      // The extra byte is a space after the value, which JSON allows. The longer reply therefore
      // still parses, and only the size check can turn it down.
      reply.body = above ? at_bound + " " : at_bound;
      reply.chunked = framing.chunked;
      reply.close_delimited = framing.close_delimited;
      service.script("POST", "/v1/x", reply);
      try {
        const Json parsed = transport().request("/v1/x", Json::object(), false);
        EXPECT_FALSE(above) << framing.name;
        EXPECT_EQ(parsed.get_ref<const std::string&>().size(), BackendTransport::MAX_REPLY_BYTES - 2) << framing.name;
      } catch (const TimeoutError& error) {
        // A timeout fails the row even for the reply above the bound: being too slow must not pass
        // for being refused.
        ADD_FAILURE() << framing.name << ": " << error.what();
      } catch (const IoError& error) {
        EXPECT_TRUE(above) << framing.name << ": " << error.what();
        EXPECT_STREQ(error.what(), "game service reply too large") << framing.name;
      }
    }
  }
}

// A declared length above the bound is refused at the reply's head: a body
// that would take hours to arrive is never waited for.
TEST_F(TransportTest, ADeclaredLengthAboveTheBoundIsRefusedAtTheHead) {
  ScriptedReply reply;
  reply.body = std::string(BackendTransport::MAX_REPLY_BYTES + 1, ' ');
  // One byte per millisecond keeps every single wait short. A client that read on before checking
  // the length would run into its overall deadline, and the timeout handler below reports that as
  // a failure.
  reply.trickle = std::chrono::milliseconds(1);
  service.script("POST", "/v1/x", reply);
  try {
    transport().request("/v1/x", Json::object(), false);
    FAIL() << "a reply above the bound was taken";
  } catch (const TimeoutError& error) {
    FAIL() << "waited for the body: " << error.what();
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "game service reply too large");
  }
}

// Uses the default timings. The service stays silent for 8 s, so an end before 6 s cannot be its
// answer; the lower limit of 2.9 s leaves a little slack for the clocks and shows that the client
// did not give up early.
TEST_F(TransportTest, ASilentServerTimesOutAfterThreeSeconds) {
  ScriptedReply reply;
  reply.delay = std::chrono::seconds(8);
  service.script("POST", "/v1/slow", reply);
  auto client = transport();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(client.request("/v1/slow", Json::object(), false), TimeoutError);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

// Each wait is bounded, and so is the whole exchange: a reply trickled a byte
// at a time, each byte well inside the per-wait bound, still ends on time.
TEST_F(TransportTest, TheWholeExchangeHasADeadline) {
  // In milliseconds: 500 for each wait, 1200 for the whole exchange.
  const TransportTimings timings{500, 1200};
  struct Row {
    const char* name;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds trickle;
    // The shortest time the row may take, which tells the two bounds apart. The silent row ends at
    // the 500 ms wait; the trickling row, with a byte every 150 ms, never reaches that bound and
    // must last until about 1200 ms.
    std::chrono::milliseconds at_least;
  };
  for (const Row& row :
       std::vector<Row>{{"silent", std::chrono::seconds(8), {}, std::chrono::milliseconds(450)},
                        {"trickling", {}, std::chrono::milliseconds(150), std::chrono::milliseconds(1150)}}) {
    ScriptedReply reply;
    reply.delay = row.delay;
    // The body comes to 114 bytes, which at 150 ms each would take about 17 s, far beyond the 2.5
    // s allowed below.
    reply.body = Json{{"padding", std::string(100, 'x')}}.dump();
    service.script("POST", "/v1/slow", reply);
    service.set_trickle(row.trickle);
    BackendTransport client(service.origin(), account.name, account.store, timings);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.request("/v1/slow", Json::object(), false), TimeoutError) << row.name;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, row.at_least) << row.name;
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << row.name;
  }
}

// Each step of an exchange over TLS (the handshake, the wait for the reply)
// has the socket timeout of its own, here 2 s: a service slow in two steps,
// each inside it, still answers; one silent for longer in a single step times
// out.
struct StepRow {
  // Also the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::chrono::milliseconds handshake_delay;
  std::chrono::milliseconds head_delay;
  bool answered;
};

// Stands apart from TransportTest, whose SetUp starts the service without TLS; each row here
// starts its own with `start_tls`.
class TransportSteps : public ::testing::TestWithParam<StepRow> {};

TEST_P(TransportSteps, EachStepHasItsOwnBound) {
  const StepRow& row = GetParam();
  FakeGameService service;
  service.start_tls();
  service.set_handshake_delay(row.handshake_delay);
  ScriptedReply reply;
  reply.delay = row.head_delay;
  reply.body = R"({"ok":true})";
  // A GET, as the state poll is: no body going up to mark the request sent.
  service.script("GET", "/v1/slow", reply);
  testing::TempDir dir;
  ScopedAccount account;
  // The 6 s for the whole exchange is longer than any row needs, so only the 2 s bound on a step
  // can end one. The first row takes 1.6 s twice, 3.2 s in all, and would fail if both steps
  // shared one timer. The other two wait 2.6 s in a single step and must time out.
  BackendTransport client(service.origin(), account.name, account.store, TransportTimings{2000, 6000});
  // The service's certificate comes from its own authority, which the system does not know. The
  // client has to be given it before the first request, or the handshake would fail for that
  // reason and not for its timing.
  client.set_ca_file(dir.write("authority.pem", service.ca_certificate()));
  try {
    EXPECT_EQ(client.request("/v1/slow", std::nullopt, false), (Json{{"ok", true}}));
    EXPECT_TRUE(row.answered) << "a silent step was waited out";
  } catch (const TimeoutError& error) {
    EXPECT_FALSE(row.answered) << error.what();
    EXPECT_STREQ(error.what(), "game service request timed out");
  }
}

INSTANTIATE_TEST_SUITE_P(Service, TransportSteps,
                         ::testing::Values(StepRow{"slow_handshake_then_slow_head", std::chrono::milliseconds(1600),
                                                   std::chrono::milliseconds(1600), true},
                                           StepRow{"silent_handshake", std::chrono::milliseconds(2600),
                                                   std::chrono::milliseconds(0), false},
                                           StepRow{"silent_before_the_head", std::chrono::milliseconds(0),
                                                   std::chrono::milliseconds(2600), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, AnAbortEndsARequestInFlight) {
  ScriptedReply reply;
  reply.delay = std::chrono::seconds(8);
  service.script("POST", "/v1/slow", reply);
  auto client = transport();
  const auto started = std::chrono::steady_clock::now();
  // The client asks this again and again while it waits; it turns true after 300 ms. The limit of
  // 2.5 s below is under the default 3 s timeout, so the request cannot have ended by that
  // instead.
  client.set_abort([&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300); });
  EXPECT_THROW(client.request("/v1/slow", Json::object(), false), Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

// The token is saved before the client is made and `set_token` is never called, so the bearer on
// the request can only come from the store.
TEST_F(TransportTest, TheConstructorReadsTheStoredToken) {
  account.store->save_token(account.name, "stored-token");
  service.allow_token("stored-token", "g1");
  service.set_document("g1", Json{{"ok", true}});
  auto client = transport();
  ASSERT_EQ(client.token(), std::optional<std::string>("stored-token"));
  client.request("/v1/broadcast/games/g1/state");
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer stored-token");
}

TEST(TransportOrigin, PlainHttpOnlyOnLoopback) {
  ScopedAccount account;
  struct Row {
    std::string origin;
    bool accepted;
  };
  for (const Row& row : std::vector<Row>{{"https://cards.example.org", true},
                                         {"HTTPS://cards.example.org/", true},
                                         {"http://127.0.0.1:47800", true},
                                         {"http://localhost:1", true},
                                         {"http://[::1]:80", true},
                                         {"http://cards.example.org", false},
                                         {"http://127.0.0.2", false},
                                         {"ftp://cards.example.org", false},
                                         {"cards.example.org", false},
                                         {"", false}}) {
    if (row.accepted) {
      EXPECT_NO_THROW(BackendTransport(row.origin, account.name, account.store)) << row.origin;
    } else {
      EXPECT_THROW(BackendTransport(row.origin, account.name, account.store), InvalidValue) << row.origin;
    }
  }
}

class FailingStore : public CredentialStore {
 public:
  std::optional<std::string> read_token(const std::string&) override {
    throw OperationFailed("credential_read_failed");
  }
  void save_token(const std::string&, const std::string&) override {}
  void delete_token(const std::string&) override {}
};

// The origin is a valid one, so the exception can only come from the token read in the
// constructor. A store that fails must not look like a store without a token, which would show up
// only later as "device_not_paired".
TEST(TransportOrigin, AFailedTokenReadReachesTheCaller) {
  try {
    BackendTransport("https://cards.example.org", "graphics-only-device", std::make_shared<FailingStore>());
    FAIL();
  } catch (const OperationFailed& error) {
    EXPECT_STREQ(error.what(), "credential_read_failed");
  }
}

// A TLS server with a certificate no authority signed; the client must refuse it.
TEST(TransportTls, ASelfSignedServerIsRefused) {
  testing::TempDir dir;
  const auto key = dir.path() / "key.pem";
  const auto cert = dir.path() / "cert.pem";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  namespace asio = boost::asio;
  asio::io_context context;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(cert.string());
  tls.use_private_key_file(key.string(), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, read back on the next line. The acceptor listens from
  // here on, so the client may connect before the thread reaches `accept`.
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> handshake_done{false};
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> stream(context, tls);
    boost::system::error_code ec;
    acceptor.accept(stream.lowest_layer(), ec);
    if (ec) return;
    stream.handshake(asio::ssl::stream_base::server, ec);
    handshake_done = !ec;
  });

  ScopedAccount account;
  BackendTransport client("https://127.0.0.1:" + std::to_string(port), account.name, account.store);
  EXPECT_THROW(client.request("/v1/broadcast/pairings", Json::object(), false), IoError);
  // The thread uses locals by reference, so it must end before they go. Joining first also means
  // the flag is final when it is checked: the server must not have seen a completed handshake.
  server.join();
  EXPECT_FALSE(handshake_done);
}

}  // namespace
}  // namespace velgora
