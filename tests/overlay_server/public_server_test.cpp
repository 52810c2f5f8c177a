/*
 * Drives PublicServer over loopback sockets and checks what comes back byte by byte. Most tests
 * start from one design written to a temporary folder and served as revision "bundled"; the URL
 * the server reports is then split into a port and a capability prefix, from which requests are
 * built. Four pieces of server state run through the tests: the registered revisions, the active
 * one that url() names, the last published state, and the loaded flag. The order of calls matters
 * for the flag: once a design file has been served, activate_before_load no longer switches.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "common/errors.hpp"
#include "common/json_util.hpp"
#include "design_files.hpp"
#include "overlay_server/public_server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::http_get;
using testing::http_request;
using testing::raw_exchange;
using testing::RawReply;
using testing::split_local_url;
using testing::TempDir;
using testing::with_core;
using testing::write_design;

// The order counts here: tests compare this list as a whole with what handler_headers() returns,
// so a missing, repeated or reordered header fails them.
const std::vector<std::string> HANDLER_HEADERS = {"Content-Type",
                                                  "Cache-Control",
                                                  "X-Content-Type-Options",
                                                  "Content-Security-Policy",
                                                  "Cross-Origin-Resource-Policy",
                                                  "Referrer-Policy"};
// Compared as one string, so even a reordering of the directives fails the table test. Images are
// the one kind of content allowed from other hosts, and only over https.
const std::string CSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' https:; "
    "object-src 'none'; frame-ancestors 'none'";

// The handler's own headers, in the order they came, without those the
// server adds by itself.
std::vector<std::string> handler_headers(const RawReply& reply) {
  // Repeats are kept on purpose: a header sent twice appears twice here and breaks the comparison
  // with HANDLER_HEADERS.
  std::vector<std::string> names;
  for (const auto& name : reply.header_names()) {
    if (std::find(HANDLER_HEADERS.begin(), HANDLER_HEADERS.end(), name) != HANDLER_HEADERS.end()) {
      names.push_back(name);
    }
  }
  return names;
}

// GoogleTest builds a new fixture for each test, so revisions, published state and the loaded flag
// start afresh and no test depends on another having run.
class PublicServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_design(dir, "bundled", "bundled");
    // The design must be on disk before this, because the constructor reads it. No revision name
    // is passed; the default is "bundled", which the paths in the tests rely on.
    server = std::make_unique<PublicServer>(dir.path() / "bundled");
    auto [port, target] = split_local_url(server->url());
    this->port = port;
    // For a target "/abc/bundled/index.html?cardsOnly=1" this leaves "/abc": a leading slash and
    // no trailing one, so a path appended to it has to bring its own slash.
    base = target.substr(0, target.find("/bundled/"));  // "/<capability>"
  }

  RawReply get(const std::string& path) { return http_get(port, base + path); }

  // Declared before the server, so it is destroyed after it: the folder outlives the server that
  // was built from it.
  TempDir dir;
  std::unique_ptr<PublicServer> server;
  std::uint16_t port = 0;
  std::string base;
};

TEST_F(PublicServerTest, UrlHasTheDocumentedShape) {
  const std::string url = server->url();
  ASSERT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port) + "/", 0), 0u);
  // Drops the leading slash. The remaining 32 characters come from a 64-character alphabet that
  // needs no escaping in a URL, which lets tests paste the prefix into a request line as it is.
  const std::string capability = base.substr(1);
  EXPECT_EQ(capability.size(), 32u);
  EXPECT_EQ(capability.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + base + "/bundled/index.html?cardsOnly=1");
}

// One row of the reply table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct ReplyCase {
  const char* name;
  std::string method;
  std::string path;  // appended to the capability prefix unless it starts with '!'
  int status;
  std::string content_type;
  std::string body;  // empty: not checked
};

class ReplyTableTest : public PublicServerTest, public ::testing::WithParamInterface<ReplyCase> {};

// Refusals are held to the same six headers as successful replies, so an error path that skips the
// common header code fails here.
TEST_P(ReplyTableTest, StatusHeadersAndBody) {
  const auto& c = GetParam();
  // With base "/abc", "!/nothing" is sent as "/nothing", while an empty path is sent as "/abc",
  // the capability with no slash after it.
  std::string target = c.path.rfind("!", 0) == 0 ? c.path.substr(1) : base + c.path;
  RawReply reply = http_request(port, c.method, target);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(handler_headers(reply), HANDLER_HEADERS);
  EXPECT_EQ(reply.header("Content-Type"), c.content_type);
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header("Content-Security-Policy"), CSP);
  EXPECT_EQ(reply.header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
  // Nothing names the server.
  const auto names = reply.header_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Server"), 0);
  if (!c.body.empty()) {
    EXPECT_EQ(reply.body, c.body);
  }
}

// The rows also fix the order of the checks. A POST outside the capability gets 405, not 403, so
// the method is judged before the capability; a right capability with an unknown revision or name
// gets 404. Query and fragment are cut off before the name is looked up, but dot segments and
// percent escapes are left as they are and so match no file.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyTableTest,
    ::testing::Values(
        ReplyCase{"index", "GET", "/bundled/index.html?cardsOnly=1", 200, "text/html; charset=utf-8",
                  "<!doctype html><title>bundled</title>"},
        ReplyCase{"script", "GET", "/bundled/graphic.js", 200, "application/javascript", "// js bundled"},
        ReplyCase{"module", "GET", "/bundled/card-model.mjs", 200, "application/javascript", ""},
        ReplyCase{"style", "GET", "/bundled/graphic.css#frag", 200, "text/css", "/* css bundled */"},
        ReplyCase{"state", "GET", "/bundled/state", 200, "application/json", ""},
        ReplyCase{"no_capability", "GET", "!/bundled/index.html", 403, "application/json", "{}"},
        ReplyCase{"root", "GET", "!/", 403, "application/json", "{}"},
        ReplyCase{"capability_without_slash", "GET", "", 403, "application/json", "{}"},
        ReplyCase{"unregistered_revision", "GET", "/other/index.html", 404, "application/json", "{}"},
        ReplyCase{"empty_revision", "GET", "//index.html", 404, "application/json", "{}"},
        ReplyCase{"revision_without_slash", "GET", "/bundled", 404, "application/json", "{}"},
        ReplyCase{"revision_with_empty_name", "GET", "/bundled/", 404, "application/json", "{}"},
        ReplyCase{"unknown_name", "GET", "/bundled/assets/logo.png", 404, "application/json", "{}"},
        ReplyCase{"dot_segments_not_resolved", "GET", "/bundled/./index.html", 404, "application/json", "{}"},
        ReplyCase{"dotdot_not_resolved", "GET", "/other/../bundled/index.html", 404, "application/json", "{}"},
        ReplyCase{"percent_not_decoded", "GET", "/bundled/index%2Ehtml", 404, "application/json", "{}"},
        ReplyCase{"post_state", "POST", "/bundled/state", 405, "application/json", "{}"},
        ReplyCase{"post_anywhere", "POST", "!/nothing", 405, "application/json", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A page whose own name was rebound to the loopback address sends that name
// as its Host: it gets the wrong capability's answer, whatever it asks for.
TEST_F(PublicServerTest, OnlyTheProgramsOwnHostIsServed) {
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string right = "Host: " + own + "\r\n";
  // The reference answer: right Host, wrong capability. The replies below must carry the same
  // header values, so that a caller with a foreign Host cannot tell whether its capability was
  // right.
  const RawReply wrong_capability = http_get(port, "/nothing");
  struct Row {
    const char* name;
    std::string host_lines;
  };
  for (const Row& row : std::vector<Row>{
           {"none", ""},
           {"localhost", "Host: localhost:" + std::to_string(port) + "\r\n"},
           {"rebound name", "Host: cards.attacker.test:" + std::to_string(port) + "\r\n"},
           {"no port", "Host: 127.0.0.1\r\n"},
           {"other port", "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n"},
           {"port with a zero", "Host: 127.0.0.1:0" + std::to_string(port) + "\r\n"},
           {"trailing dot", "Host: 127.0.0.1.:" + std::to_string(port) + "\r\n"},
           {"ipv6 loopback", "Host: [::1]:" + std::to_string(port) + "\r\n"},
           {"empty", "Host: \r\n"},
           {"two hosts", right + "Host: evil.test\r\n"},
           {"the right one twice", right + right},
       }) {
    for (const std::string path : {"/bundled/index.html", "/bundled/state", "/bundled/graphic.js"}) {
      const RawReply reply =
          raw_exchange(port, "GET " + base + path + " HTTP/1.1\r\n" + row.host_lines + "Connection: close\r\n\r\n", 2s);
      EXPECT_EQ(reply.status, 403) << row.name << path;
      EXPECT_EQ(reply.body, "{}") << row.name;
      EXPECT_EQ(handler_headers(reply), HANDLER_HEADERS) << row.name;
      for (const auto& name : HANDLER_HEADERS) {
        EXPECT_EQ(reply.header(name), wrong_capability.header(name)) << row.name << " " << name;
      }
    }
    // A POST with the right Host would get 405. The 403 here shows that the Host is checked before
    // the method.
    const RawReply post = raw_exchange(
        port, "POST " + base + "/bundled/state HTTP/1.1\r\n" + row.host_lines + "Content-Length: 0\r\n\r\n", 2s);
    EXPECT_EQ(post.status, 403) << row.name;
  }
  EXPECT_FALSE(server->loaded()) << "no design file went out";
  // The control for the rows above: the same handwritten request with the right Host succeeds, so
  // the refusals came from the Host lines and not from the form of the request.
  const RawReply own_host =
      raw_exchange(port, "GET " + base + "/bundled/state HTTP/1.1\r\n" + right + "Connection: close\r\n\r\n", 2s);
  EXPECT_EQ(own_host.status, 200);
}

TEST_F(PublicServerTest, CapabilityDifferingInOneCharacterIsForbidden) {
  std::string wrong = base;
  // Index 0 is the slash, so this changes the fifth character of the capability. Choosing between
  // 'A' and 'B' guarantees a difference whatever character was drawn.
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(http_get(port, wrong + "/bundled/index.html").status, 403);
  // A capability one character short: matching only the beginning is not enough.
  EXPECT_EQ(http_get(port, base.substr(0, base.size() - 1) + "/bundled/index.html").status, 403);
}

// These methods get 501 even with the right capability, unlike POST with its 405. HEAD is among
// them, so a design file cannot be probed without being fetched.
TEST_F(PublicServerTest, OtherMethodsAreRefusedByTheServer) {
  for (const char* method : {"PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"}) {
    RawReply reply = http_request(port, method, base + "/bundled/index.html");
    EXPECT_EQ(reply.status, 501) << method;
  }
  EXPECT_FALSE(server->loaded());
}

TEST_F(PublicServerTest, StateIsServedWithRawUtf8ForEveryRevisionAndQuery) {
  // What a page sees before the first publish: a complete but stale state with no players, not an
  // error.
  EXPECT_EQ(get("/bundled/state").body, R"({"version":0,"phase":"unknown","stale":true,"players":[]})");

  // OrderedJson keeps the order of insertion, which is what allows the reply to be compared with a
  // literal string below. The keys must therefore be set in this order.
  OrderedJson state = OrderedJson::object();
  state["version"] = 7;
  state["phase"] = "night";
  state["stale"] = false;
  state["players"] = OrderedJson::array({OrderedJson{{"seat", 1}, {"name", "Ёжик «в тумане»"}}});
  server->publish(state);
  const std::string expected =
      "{\"version\":7,\"phase\":\"night\",\"stale\":false,\"players\":[{\"seat\":1,\"name\":\"Ёжик «в тумане»\"}]}";

  // The state belongs to the server, not to a revision: a design registered after the publish
  // serves the same state at once.
  write_design(dir, "second", "second");
  server->register_design(dir.path() / "second", "second", std::nullopt);
  for (const std::string path : {"/bundled/state", "/bundled/state?cardsOnly=1", "/second/state"}) {
    RawReply reply = get(path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, expected) << path;
  }
  EXPECT_EQ(*server->state(), state);
  EXPECT_FALSE(server->loaded()) << "the state resource must not count as a load";
}

TEST_F(PublicServerTest, ADesignRegisteredFromVerifiedBytesServesThoseBytes) {
  std::map<std::string, std::string> files = {{"index.html", "<p>проверено</p>"},
                                              {"graphic.js", "js"},
                                              {"graphic.css", "css"},
                                              {"card-model.mjs", "mjs"},
                                              {"assets/logo.png", "png"}};
  // The registration goes through without any of these files being on disk, and returns the same
  // address that url_for() gives later.
  EXPECT_EQ(server->register_files(files, "20261007.1"), server->url_for("20261007.1"));
  const RawReply reply = get("/20261007.1/index.html");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<p>проверено</p>");
  EXPECT_EQ(get("/20261007.1/assets/logo.png").body, "png");
  // The same rules as a design read from a folder.
  files.erase("graphic.css");
  // A core file is missing. Each refused set has a revision name of its own, so the exception
  // cannot come from a clash with the revision registered above.
  EXPECT_THROW(server->register_files(files, "20261007.2"), InvalidValue);
  files["graphic.css"] = "css";
  // The core is complete again, so only the name outside assets/ can cause the refusal.
  files["../escape.png"] = "x";
  EXPECT_THROW(server->register_files(files, "20261007.3"), InvalidValue);
}

TEST_F(PublicServerTest, LoadedFlipsOnTheFirstDesignFileOnly) {
  get("/bundled/state");
  get("/bundled/missing.js");
  get("/other/index.html");
  // The path names a real design file, but the refused POST must not count as a load any more than
  // the state or the 404 replies before it.
  http_request(port, "POST", base + "/bundled/index.html");
  EXPECT_FALSE(server->loaded());
  EXPECT_EQ(get("/bundled/graphic.css").status, 200);
  EXPECT_TRUE(server->loaded());
}

// activate_before_load runs the callback and switches only if it returns normally. After a load it
// returns false and does not run the callback at all.
TEST_F(PublicServerTest, ActivateBeforeLoadCommitsAndSwitchesOnlyBeforeALoad) {
  write_design(dir, "next", "next");
  server->register_design(dir.path() / "next", "next", std::nullopt);
  const std::string before = server->url();

  // A failing commit leaves the active revision as it was.
  EXPECT_THROW(server->activate_before_load("next", [] { throw IoError("disk full"); }), IoError);
  // The callback's exception reaches the caller, and the switch must not have happened yet.
  // Switching before the commit would leave url() naming a revision that was never committed.
  EXPECT_EQ(server->url(), before);

  int commits = 0;
  EXPECT_TRUE(server->activate_before_load("next", [&] { ++commits; }));
  EXPECT_EQ(commits, 1);
  const std::string after = server->url();
  EXPECT_EQ(after, server->url_for("next"));
  // Both sides are cut just before the revision, leaving scheme, port and capability: activation
  // changes only the last part of the address.
  EXPECT_EQ(after.substr(0, after.find("/next/")), before.substr(0, before.find("/bundled/")));

  // This request is also what flips the loaded flag, and so makes the next activation return
  // false.
  EXPECT_EQ(get("/next/index.html").body, "<!doctype html><title>next</title>");
  EXPECT_FALSE(server->activate_before_load("bundled", [&] { ++commits; }));
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(server->url(), after);
}

TEST_F(PublicServerTest, ActivateNeedsARegisteredRevision) {
  try {
    server->activate("nowhere");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Оформление не подготовлено");
  }
  write_design(dir, "b", "b");
  server->register_design(dir.path() / "b", "b", std::nullopt);
  // Activation only changes what url() names. The earlier revision stays registered, so the switch
  // back below needs no new registration.
  server->activate("b");
  EXPECT_EQ(server->url(), server->url_for("b"));
  server->activate("bundled");
  EXPECT_EQ(server->url(), server->url_for("bundled"));
}

TEST_F(PublicServerTest, EightRevisionsAtMostAndIdenticalReRegistrationIsFree) {
  // "bundled" already takes one of the eight places, so r1 to r7 fill the rest.
  for (int i = 1; i < 8; ++i) {
    std::string name = std::string("r").append(std::to_string(i));
    write_design(dir, name, name);
    EXPECT_EQ(server->register_design(dir.path() / name, name, std::nullopt), server->url_for(name));
  }
  // The same content again, even from another folder, changes nothing.
  write_design(dir, "copy", "r3");
  // All eight places are taken at this point, so the check for identical content has to come
  // before the check for a free place.
  EXPECT_NO_THROW(server->register_design(dir.path() / "copy", "r3", std::nullopt));
  EXPECT_NO_THROW(server->register_design(dir.path() / "bundled", "bundled", std::nullopt));

  write_design(dir, "ninth", "ninth");
  try {
    server->register_design(dir.path() / "ninth", "ninth", std::nullopt);
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Для следующего оформления перезапустите программу в паузе; скачивать её заново не нужно");
  }
  // The state path answers for any registered revision, so a 404 on it proves that the refused one
  // was not kept.
  EXPECT_EQ(get("/ninth/state").status, 404);
}

TEST_F(PublicServerTest, SameRevisionWithOtherContentIsRefused) {
  write_design(dir, "changed", "changed");
  dir.write("extra/assets/logo.png", "png");
  write_design(dir, "extra", "bundled");
  // Two ways to differ under one name: "changed" has the same file names with other bytes, "extra"
  // has the same core bytes plus one asset. Both must be refused, because pages may already have
  // the first content open.
  for (auto [folder, files] : std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>>{
           {"changed", std::nullopt}, {"extra", with_core({"assets/logo.png"})}}) {
    try {
      server->register_design(dir.path() / folder, "bundled", files);
      FAIL() << folder;
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "Открытая версия оформления уже существует");
    }
  }
  EXPECT_EQ(get("/bundled/graphic.js").body, "// js bundled");
  EXPECT_EQ(get("/bundled/assets/logo.png").status, 404);
}

TEST_F(PublicServerTest, CompositionMustHoldTheCoreAndOnlyAssets) {
  // These files exist on disk, so the refusals below are about the names listed and not about a
  // file that cannot be read.
  dir.write("bad/assets/logo.png", "png");
  dir.write("bad/assets/Logo.png", "png");
  dir.write("bad/notes.txt", "x");
  write_design(dir, "bad", "bad");
  // In turn: an empty list, a core without card-model.mjs, a capital letter in an asset name, a
  // file outside assets/, and a path that leaves assets/ through dot segments.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"index.html", "graphic.js", "graphic.css"},
      with_core({"assets/Logo.png"}),
      with_core({"notes.txt"}),
      with_core({"assets/../index.html"}),
  };
  for (const auto& files : cases) {
    try {
      server->register_design(dir.path() / "bad", "bad", files);
      FAIL() << files.size();
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "Недопустимый состав оформления");
    }
  }
  // A missing core file on disk is a file-system failure, and nothing is kept.
  dir.write("gap/index.html", "x");
  EXPECT_THROW(server->register_design(dir.path() / "gap", "gap", std::nullopt), IoError);
  EXPECT_EQ(get("/gap/state").status, 404);
}

TEST_F(PublicServerTest, AssetsAreServedWithTheirTypes) {
  write_design(dir, "full", "full");
  // The length is given because the bytes include a zero: built from the bare literal, the string
  // would stop after four bytes instead of six.
  dir.write("full/assets/logo.png", std::string("\x89PNG\0\1", 6));
  dir.write("full/assets/font.woff2", "wOF2");
  dir.write("full/assets/mark.svg", "<svg/>");
  // logo.png is listed twice, and the repeat is accepted rather than treated as a bad composition.
  server->register_design(dir.path() / "full", "full",
                          with_core({"assets/logo.png", "assets/font.woff2", "assets/mark.svg", "assets/logo.png"}));
  RawReply png = get("/full/assets/logo.png");
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.body, std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(get("/full/assets/font.woff2").header("Content-Type"), "font/woff2");
  EXPECT_EQ(get("/full/assets/mark.svg").header("Content-Type"), "image/svg+xml");
  // Assets belong to their own revision; registering "full" adds nothing to "bundled".
  EXPECT_EQ(get("/bundled/assets/logo.png").status, 404);
}

TEST_F(PublicServerTest, FilesAreReadOnceAtRegistration) {
  // The server was built in SetUp, so this write comes after its read. Open pages keep getting the
  // bytes that were registered.
  dir.write("bundled/graphic.js", "// changed on disk");
  EXPECT_EQ(get("/bundled/graphic.js").body, "// js bundled");
}

TEST(PublicServerSize, ExactlyTheLimitIsAcceptedOneByteMoreIsNot) {
  TempDir dir;
  write_design(dir, "d", "d");
  // The limit covers the whole design, so the core files are measured first and the asset is sized
  // to fill what remains.
  std::uintmax_t core = 0;
  for (const char* name : {"index.html", "graphic.js", "graphic.css", "card-model.mjs"}) {
    core += fs::file_size(dir.path() / "d" / name);
  }
  const std::uintmax_t limit = 8388608;
  // The total is core + (limit - core), exactly 8388608 bytes, which must still be accepted.
  dir.write("d/assets/big.png", std::string(limit - core, 'x'));
  PublicServer server(dir.path() / "d", "exact", with_core({"assets/big.png"}));
  auto [port, target] = split_local_url(server.url());
  std::string prefix = target.substr(0, target.find("/exact/"));
  RawReply big = http_get(port, prefix + "/exact/assets/big.png");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), limit - core);

  // One byte more in total. The asset alone is still under the limit, so only a check on the sum
  // can refuse it. The core is written with the same content as in "d" to keep its size equal.
  dir.write("e/assets/big.png", std::string(limit - core + 1, 'x'));
  write_design(dir, "e", "d");
  try {
    server.register_design(dir.path() / "e", "over", with_core({"assets/big.png"}));
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Оформление слишком большое");
  }
  // The constructor applies the same limit as a later registration.
  EXPECT_THROW(PublicServer(dir.path() / "e", "over", with_core({"assets/big.png"})), InvalidValue);
}

TEST(PublicServerLifecycle, ConstructorRefusesABadDesignBeforeListening) {
  TempDir dir;
  dir.write("d/index.html", "x");
  // Only index.html exists, so reading the core fails as a file error. Below, the files are
  // complete but the list is not, and that is an invalid value instead.
  EXPECT_THROW(PublicServer(dir.path() / "d"), IoError);
  write_design(dir, "d", "d");
  EXPECT_THROW(PublicServer(dir.path() / "d", "bundled", std::vector<std::string>{"index.html"}), InvalidValue);
}

TEST(PublicServerLifecycle, StartedOnVerifiedBytesItServesThemAndHoldsThatRevisionOnly) {
  std::map<std::string, std::string> files = {
      {"index.html", "<p>кэш</p>"}, {"graphic.js", "js"}, {"graphic.css", "css"}, {"card-model.mjs", "mjs"}};
  PublicServer server(files, "cached");
  EXPECT_EQ(server.url(), server.url_for("cached"));
  auto [port, target] = split_local_url(server.url());
  EXPECT_EQ(http_get(port, target).body, "<p>кэш</p>");
  // The revision name given to the constructor replaces the default one, so "bundled" is unknown
  // here.
  EXPECT_EQ(http_get(port, target.substr(0, target.find("/cached/")) + "/bundled/state").status, 404);
  // Seven designs more fit beside it; the next one asks for a restart.
  TempDir dir;
  for (int i = 1; i < 8; ++i) {
    const std::string name = std::string("r").append(std::to_string(i));
    write_design(dir, name, name);
    EXPECT_NO_THROW(server.register_design(dir.path() / name, name, std::nullopt)) << name;
  }
  write_design(dir, "ninth", "ninth");
  EXPECT_THROW(server.register_design(dir.path() / "ninth", "ninth", std::nullopt), InvalidValue);

  files.erase("card-model.mjs");
  // Starting from bytes follows the same composition rule as starting from a folder: without
  // card-model.mjs there is no server.
  EXPECT_THROW(PublicServer(files, "incomplete"), InvalidValue);
}

TEST(PublicServerLifecycle, TwoServersHaveDifferentCapabilitiesAndPorts) {
  TempDir dir;
  write_design(dir, "d", "d");
  PublicServer a(dir.path() / "d");
  PublicServer b(dir.path() / "d");
  EXPECT_NE(a.url(), b.url());
  auto capability = [](const std::string& url) { return url.substr(url.find('/', 8), 33); };
  EXPECT_NE(capability(a.url()), capability(b.url()));
  EXPECT_NE(a.port(), b.port());
}

TEST(PublicServerLifecycle, CloseIsQuickEvenWithIdleClientsAndThenNothingIsServed) {
  TempDir dir;
  write_design(dir, "d", "d");
  PublicServer server(dir.path() / "d");
  boost::asio::io_context context;
  std::vector<boost::asio::ip::tcp::socket> idle;
  // Connected but silent clients: close() has to end these connections itself and not wait for
  // them to speak or leave.
  for (int i = 0; i < 3; ++i) {
    idle.emplace_back(context);
    idle.back().connect({boost::asio::ip::make_address_v4("127.0.0.1"), server.port()});
  }
  auto started = std::chrono::steady_clock::now();
  server.close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // url() still answers after close(), which gives the request below the old port to fail on.
  auto [port, target] = split_local_url(server.url());
  EXPECT_THROW(http_get(port, target), std::runtime_error);
  server.close();  // a second close is harmless
}

// Clients that send nothing, or their request one byte a second, must not
// hold up anybody else.
TEST_F(PublicServerTest, SlowAndIdleClientsDoNotBlockOthers) {
  boost::asio::io_context context;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 20; ++i) {
    idle.emplace_back(context);
    idle.back().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }
  // Read by the trickle thread and written by the test thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    boost::asio::ip::tcp::socket slow(context);
    slow.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    std::string request =
        "GET " + base + "/bundled/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // The flag is looked at before each byte, so the join at the end waits about one second at
    // most, not the length of the whole request.
    for (char c : request) {
      if (stop) break;
      // With an error code a dropped connection just ends the loop. An exception leaving the
      // thread function would terminate the whole test program.
      boost::system::error_code ec;
      boost::asio::write(slow, boost::asio::buffer(&c, 1), ec);
      if (ec) break;
      std::this_thread::sleep_for(1s);
    }
  });
  // Gives the slow client time to connect and send its first byte, so that the requests below
  // compete with it.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 20; ++i) {
    RawReply reply =
        testing::raw_exchange(port,
                              "GET " + base + "/bundled/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nConnection: close\r\n\r\n",
                              2s);
    // Must stay an EXPECT: a failing ASSERT would return before the join, and destroying a
    // joinable thread terminates the program.
    EXPECT_EQ(reply.status, 200);
  }
  stop = true;
  trickle.join();
}

TEST(PublicServerTimeout, IdleClientIsDroppedAfterTheTimeout) {
  TempDir dir;
  write_design(dir, "d", "d");
  ServerOptions options;
  options.io_timeout = 300ms;
  PublicServer server(dir.path() / "d", "bundled", std::nullopt, options);
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket idle(context);
  idle.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server.port()});
  auto started = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  idle.read_some(boost::asio::buffer(&byte, 1), ec);  // blocks until the server drops us
  // The client sent nothing, so no reply is due. Had the server written even one byte before
  // closing, the read would succeed and this would fail.
  EXPECT_TRUE(ec);
  auto waited = std::chrono::steady_clock::now() - started;
  // With 300 ms set, the accepted wait runs from 200 ms to 3 s. The lower bound is loose because
  // the clock here starts only after the connection is made.
  EXPECT_GE(waited, options.io_timeout - 100ms);
  EXPECT_LT(waited, options.io_timeout * 10);
}

TEST_F(PublicServerTest, AClientThatLeavesMidReplyDoesNotHurtTheServer) {
  write_design(dir, "big", "big");
  // 4194304 bytes: under the design limit, yet large enough that the server is normally still
  // writing when the client leaves.
  dir.write("big/assets/big.png", std::string(4 << 20, 'x'));
  server->register_design(dir.path() / "big", "big", with_core({"assets/big.png"}));
  for (int i = 0; i < 5; ++i) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    std::string request =
        "GET " + base + "/big/assets/big.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    char some[100];
    // Reading the first bytes makes sure the reply has begun before the connection is reset.
    socket.read_some(boost::asio::buffer(some));
    socket.set_option(boost::asio::socket_base::linger(true, 0));  // reset, not a clean close
    socket.close();
  }
  EXPECT_EQ(get("/bundled/state").status, 200);
}

TEST_F(PublicServerTest, MalformedRequestsGetARefusalAndTheServerGoesOn) {
  // Neither of these requests has a Host line, yet the answer is 400 and not 403: a request that
  // cannot be read is refused before its Host is judged.
  EXPECT_EQ(raw_exchange(port, "NOT A REQUEST\r\n\r\n").status, 400);
  EXPECT_EQ(raw_exchange(port, "GET " + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n").status, 400);
  EXPECT_EQ(get("/bundled/state").status, 200);
}

TEST_F(PublicServerTest, ConcurrentPublishAndReadsSeeWholeStates) {
  // Published before the reads start, because the initial state has an empty players array and the
  // comparison below needs a first element.
  server->publish(OrderedJson{{"version", 0}, {"players", {0, 0}}});
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 1; !stop; ++i) {
      // The version and both players carry the same number, so a reply mixing two publishes would
      // show different values.
      OrderedJson state = OrderedJson::object();
      state["version"] = i;
      state["players"] = OrderedJson::array({i, i});
      server->publish(std::move(state));
    }
  });
  for (int i = 0; i < 50; ++i) {
    Json state = parse_json(get("/bundled/state").body);
    EXPECT_EQ(state["players"][0], state["version"]);
  }
  stop = true;
  publisher.join();
}

}  // namespace
}  // namespace velgora
