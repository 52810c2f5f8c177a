/*
 * Runs ArtworkCache against a fake game service over plain http and TLS, after checking as a pure
 * rule which URLs name a cover. The fixture owns the storage folder, the service, the timings, the
 * clock and the journal; start() has to come before make_cache(), because it sets the origin and
 * authority file that the cache is built from. Tests reach the cache in two ways: download() does
 * the whole fetch on the calling thread and throws on refusal, while request() answers at once and
 * leaves the work to a background thread. For the second way a test polls request() or the journal
 * until the result shows. Row tables supply replies, delays and files found on disk, and the
 * checks then look at the answer, the folder and the requests the service recorded.
 */
#include "controls/artwork_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "fakes/game/fake_game_service.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace velgora::controls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velgora::testing::FakeGameService;
using velgora::testing::ScriptedReply;
using velgora::testing::TempDir;
using SteadyTime = std::chrono::steady_clock::time_point;

// Thirty-six characters, the length a cover's folder segment must have: the URL table drops one
// character for its short row and uses 36 capital letters for its upper-case row.
const std::string SEGMENT = "0b5e7c2a-1f3d-4e6a-9c8b-7d2e1f0a3b4c";
// Sixty-four lower-case hex digits. The first is '9' because the percent-encoded row spells it as
// %39, which would decode to this same digest and must still be refused.
const std::string HEX = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Defined after SEGMENT and HEX on purpose: namespace constants in one source file are initialised
// in order of definition, so an earlier place would join strings that are not built yet.
const std::string COVER = "/assets/broadcast-covers/" + SEGMENT + "/" + HEX + ".jpg";

// Bytes that pass as a JPEG: the start-of-image marker and the next marker's
// first byte, then filler that differs with `seed`.
std::string jpeg(std::size_t size, char seed = 'a') {
  // Byte i (after the marker) is seed + i % 13. Built by doubling one period,
  // since the tables make several 8-MiB images in every test process and a
  // byte-by-byte loop takes seconds under the sanitizers.
  std::string filler;
  // Starts at 3 so that the formula gives each byte its position in the finished image: with seed
  // 'a', byte 3 is 'd'. The period is 13 long, so appending whole copies keeps the pattern in
  // step.
  for (std::size_t i = 3; i < 3 + 13; ++i) filler += static_cast<char>(seed + i % 13);
  while (filler.size() < size) filler += filler;
  std::string bytes = std::string("\xFF\xD8\xFF", 3) + filler;
  // The filler overshoots and is cut here. For size 30 it grows 13, 26, 52, which makes 55 bytes
  // with the marker before the cut. A size below 3 would cut into the marker itself.
  bytes.resize(size);
  return bytes;
}

// A cover path ends in 64 digest characters and the four of ".jpg", so the digest starts 68 from
// the end. The path must be at least that long; the value is the digest of the bytes given to
// add_cover.
std::string digest_of(const std::string& path) { return path.substr(path.size() - 68, 64); }

// Reads in binary so that stored pictures compare byte for byte. A file that cannot be opened
// gives an empty string rather than an exception, which then shows up as a failed comparison.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls every 5 ms on the test's own thread and returns as soon as the predicate holds. Many
// predicates here call request(), so a poll is also a fresh request to the cache, not just a look
// at it.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep, and
  // a zero timeout still gets one check.
  return predicate();
}

// Download threads alive in this process, seen by the name the platform
// keeps (its first 15 bytes), or -1 where threads cannot be listed.
int artwork_threads() {
#ifdef __linux__
  int count = 0;
  std::error_code error;
  // Uses the error-code forms because threads can end while the folder is being walked. An error
  // stops the walk with the count so far, and a thread gone before its name is read leaves an
  // empty name that does not match.
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    // The full name is cut to the same 15 bytes before comparing; a longer THREAD_NAME would
    // otherwise never match and every count would be 0.
    if (name == std::string(ArtworkCache::THREAD_NAME).substr(0, 15)) ++count;
  }
  return count;
#else
  // Callers check for a negative value first and then leave out their thread checks, so -1 is not
  // mistaken for a count.
  return -1;
#endif
}

// What the journal heard, and whether it heard anything after close returned.
struct Journal {
  // Guards `events`, which the cache can append to while the test thread is counting. The two
  // flags are atomics and stay outside the lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  // Set by the test after close() has returned, so that events arriving while close() is still
  // running are not held against the cache.
  std::atomic<bool> closed{false};
  std::atomic<bool> called_after_close{false};

  // The callback keeps a plain pointer to this object, so the Journal has to outlive every call
  // the cache makes. With the fixture's journal that holds because caches are locals of the test
  // body and are destroyed before the fixture.
  ArtworkCache::Journal callback() {
    return [this](const std::string& event, const std::string& hash) {
      if (closed) called_after_close = true;
      std::lock_guard lock(mutex);
      events.emplace_back(event, hash);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::size_t count(const std::string& event) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e.first == event;
    return n;
  }
};

// A monotonic clock the test moves by hand.
struct ManualClock {
  // Atomic because the cache can read the clock from its download thread while the test moves it.
  std::atomic<std::int64_t> offset_ms{0};
  // Taken once, so the clock stands still between calls to advance(). A back-off can then be
  // tested to the millisecond, however slowly the machine runs.
  SteadyTime origin = std::chrono::steady_clock::now();
  ArtworkCache::Clock callback() {
    return [this] { return origin + std::chrono::milliseconds(offset_ms.load()); };
  }
  void advance(std::chrono::milliseconds by) { offset_ms += by.count(); }
};

// ---------------------------------------------------------------------------
// Which URLs name an image: a pure rule.

struct UrlRow {
  // Becomes the last part of the test's name, so it must be unique within the table and hold just
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // An absent value stands for no URL at all, which is a separate row from the empty string.
  std::optional<std::string> url;
  std::string backend;
  bool accepted;
};

class AssetHash : public ::testing::TestWithParam<UrlRow> {};

// Accepted rows are compared with HEX itself, so a new accepted row has to carry that digest; a
// refusal has to be an empty optional, not an empty string.
TEST_P(AssetHash, AcceptsOnlyCoverPathsOnTheServiceOrigin) {
  const auto& row = GetParam();
  const auto digest = ArtworkCache::asset_hash(row.url, row.backend);
  if (row.accepted) {
    EXPECT_EQ(digest, std::optional<std::string>(HEX));
  } else {
    EXPECT_EQ(digest, std::nullopt);
  }
}

const std::string B = "https://games.example";

INSTANTIATE_TEST_SUITE_P(
    Rules, AssetHash,
    ::testing::Values(
        UrlRow{"https_cover", B + COVER, B, true},
        UrlRow{"upper_case_scheme", "HTTPS://games.example" + COVER, B, true},
        UrlRow{"bare_question_mark", B + COVER + "?", B, true}, UrlRow{"query", B + COVER + "?v=1", B, false},
        UrlRow{"fragment", B + COVER + "#top", B, false},
        UrlRow{"user_name", "https://user@games.example" + COVER, B, false},
        UrlRow{"password_only", "https://:secret@games.example" + COVER, B, false},
        UrlRow{"user_on_both", "https://u@games.example" + COVER, "https://u@games.example", false},
        UrlRow{"other_port", "https://games.example:8443" + COVER, B, false},
        UrlRow{"default_port_spelled_out", "https://games.example:443" + COVER, B, false},
        UrlRow{"other_host", "https://evil.example" + COVER, B, false},
        UrlRow{"host_in_other_case", "https://Games.example" + COVER, B, false},
        UrlRow{"host_as_prefix", "https://games.example.evil" + COVER, B, false},
        UrlRow{"http_for_https_origin", "http://games.example" + COVER, B, false},
        UrlRow{"http_origin_off_loopback", "http://games.example" + COVER, "http://games.example", false},
        UrlRow{"http_on_localhost", "http://localhost:8080" + COVER, "http://localhost:8080", true},
        UrlRow{"http_on_loopback_address", "http://127.0.0.1:9" + COVER, "http://127.0.0.1:9", true},
        UrlRow{"http_on_loopback_v6", "http://[::1]:9" + COVER, "http://[::1]:9", true},
        UrlRow{"http_on_loopback_lookalike", "http://127.0.0.1.evil:9" + COVER, "http://127.0.0.1.evil:9", false},
        UrlRow{"relative_reference", COVER, B, false},
        UrlRow{"upper_case_digest", B + "/assets/broadcast-covers/" + SEGMENT + "/" + std::string(64, 'A') + ".jpg", B,
               false},
        UrlRow{"upper_case_segment", B + "/assets/broadcast-covers/" + std::string(36, 'A') + "/" + HEX + ".jpg", B,
               false},
        UrlRow{"short_segment", B + "/assets/broadcast-covers/" + SEGMENT.substr(1) + "/" + HEX + ".jpg", B, false},
        UrlRow{"short_digest", B + "/assets/broadcast-covers/" + SEGMENT + "/" + HEX.substr(1) + ".jpg", B, false},
        UrlRow{"percent_encoded_digit", B + "/assets/broadcast-covers/" + SEGMENT + "/%39" + HEX.substr(1) + ".jpg", B,
               false},
        UrlRow{"other_folder", B + "/assets/other-covers/" + SEGMENT + "/" + HEX + ".jpg", B, false},
        UrlRow{"dot_segment", B + "/assets/broadcast-covers/../broadcast-covers/" + SEGMENT + "/" + HEX + ".jpg", B,
               false},
        UrlRow{"extra_folder", B + "/x/assets/broadcast-covers/" + SEGMENT + "/" + HEX + ".jpg", B, false},
        UrlRow{"png", B + "/assets/broadcast-covers/" + SEGMENT + "/" + HEX + ".png", B, false},
        UrlRow{"trailing_newline", B + COVER + "\n", B, false}, UrlRow{"absent", std::nullopt, B, false},
        UrlRow{"empty_backend", B + COVER, "", false}, UrlRow{"empty_url", "", B, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Against the fake game service, over plain http and over TLS.

enum class Link { Loopback, Localhost, Tls };

std::string link_name(const ::testing::TestParamInfo<Link>& info) {
  switch (info.param) {
    case Link::Loopback:
      return "http_127";
    case Link::Localhost:
      return "http_localhost";
    case Link::Tls:
      return "https";
  }
  // Reached just by a value without a case above. Two links both named "unknown" would clash,
  // since parameter names must be unique within a suite.
  return "unknown";
}

ArtworkCache::Timings quick_timings() {
  ArtworkCache::Timings timings;
  // Short enough to keep stalls quick, long enough for 8 MiB through the
  // fake under a sanitizer on a loaded machine.
  timings.socket_timeout = 2000ms;
  // Four times the socket timeout, so a silent service fails as stalled well before the deadline.
  // The deadline is what ends a steady trickle: 4000 bytes at 50 ms each would need 200 s.
  timings.download_deadline = 8000ms;
  // Longer than the default 10-s polls, so a test on the real clock does not get a second attempt
  // by waiting. The back-off tests move a manual clock past it instead.
  timings.back_off = 15000ms;
  // Bounds how long the worker sleeps before it looks at the clock again. Moving the manual clock
  // wakes nobody, so without a short bound an advance would go unnoticed for longer.
  timings.longest_wait = 20ms;
  return timings;
}

// Changes to `timings`, `ca_file` or `manual_clock` count only if made before make_cache(), since
// options() reads them at that moment.
class CacheTest : public ::testing::Test {
 protected:
  void start(Link link = Link::Loopback) {
    if (link == Link::Tls) {
      service.start_tls();
      // The authority's certificate comes from the running service and is written into the test's
      // own folder; through `ca_file` the cache then trusts this service without touching the
      // platform's store.
      ca_file = root.write("authority.pem", service.ca_certificate());
    } else {
      service.start();
    }
    // Localhost reaches the same service on the same port but under another spelling of the
    // origin. URLs must then be built from `origin`, as the cache compares them with the text it
    // was given.
    origin = link == Link::Localhost ? "http://localhost:" + std::to_string(service.port()) : service.origin();
  }

  ArtworkCache::Options options() {
    ArtworkCache::Options options;
    options.timings = timings;
    options.ca_file = ca_file;
    // Without the manual clock the option keeps its default, so just the tests that ask for it run
    // on artificial time.
    if (manual_clock) options.clock = clock.callback();
    return options;
  }

  std::unique_ptr<ArtworkCache> make_cache() {
    return std::make_unique<ArtworkCache>(root.path(), origin, journal.callback(), options());
  }

  fs::path cached(const std::string& digest) const { return root.path() / "artwork-cache" / (digest + ".jpg"); }

  // Looks for ".tmp" anywhere in the name, so a suffix after it is caught too. The folder must
  // exist, or the iterator throws; building a cache creates it.
  std::set<std::string> leftovers() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.path() / "artwork-cache")) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos) names.insert(name);
    }
    return names;
  }

  // The cache's own thread must be gone before the next test starts: it
  // never outlives its close for long.
  void TearDown() override {
    // The test body has returned by now and its local caches are destroyed, so a thread still
    // alive outlived its owner. It would also upset the exact thread counts that later tests in
    // this process make.
    if (artwork_threads() < 0) return;
    EXPECT_TRUE(eventually([] { return artwork_threads() == 0; }, 5s)) << "the download thread outlived its cache";
  }

  // Declared first and so destroyed last, after the service and the journal.
  TempDir root;
  FakeGameService service;
  std::string origin;
  // Empty means the platform's own certificate store; start() fills it for TLS alone.
  fs::path ca_file;
  ArtworkCache::Timings timings = quick_timings();
  bool manual_clock = false;
  ManualClock clock;
  Journal journal;
};

class CacheOverLink : public CacheTest, public ::testing::WithParamInterface<Link> {};

TEST_P(CacheOverLink, FetchesVerifiesAndStoresThenAnswersReady) {
  start(GetParam());
  const std::string image = jpeg(20000);
  const std::string path = service.add_cover(image);
  const std::string digest = digest_of(path);
  auto cache = make_cache();

  EXPECT_EQ(cache->request(origin + path), std::nullopt);  // never ready before the worker verified it
  // The lambda asks again on each poll, and the answer turns into the digest once the worker has
  // stored the picture. The check below for exactly one request shows that repeated asking does
  // not repeat the fetch.
  ASSERT_TRUE(eventually([&] { return cache->request(origin + path) == digest; }));
  EXPECT_EQ(slurp(cached(digest)), image);
  EXPECT_TRUE(leftovers().empty());
  // Waited for rather than read at once, because the journal entry and the ready answer need not
  // appear at the same instant.
  EXPECT_TRUE(eventually([&] { return journal.count("artwork-cached") == 1; }));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, path);
  EXPECT_EQ(requests[0].header("Accept"), "image/jpeg");
  // Nothing of our own beyond Accept: no credentials, no agent, no cookies.
  std::set<std::string> names;
  for (const auto& header : requests[0].headers) names.insert(header.first);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept"}));
}

INSTANTIATE_TEST_SUITE_P(Links, CacheOverLink, ::testing::Values(Link::Loopback, Link::Localhost, Link::Tls),
                         link_name);

TEST_F(CacheTest, TlsFromAnAuthorityNobodyTrustsIsRefused) {
  start(Link::Tls);
  ca_file.clear();  // the platform's store, which never heard of the throwaway authority
  const std::string path = service.add_cover(jpeg(1000));
  auto cache = make_cache();
  EXPECT_THROW(cache->download(origin + path, digest_of(path)), IoError);
  EXPECT_FALSE(fs::exists(cached(digest_of(path))));
  // The handshake fails before any request is sent, so the service has nothing to count.
  EXPECT_EQ(service.count("GET", path), 0u);
}

TEST_F(CacheTest, AFileFromAnEarlierRunIsReadyWithoutAnyRequest) {
  start();
  const std::string image = jpeg(5000);
  const std::string path = service.add_cover(image);
  const std::string digest = digest_of(path);
  // Written before the cache is built, so the constructor meets an existing folder with a picture
  // already in it.
  root.write("artwork-cache/" + digest + ".jpg", image);
  auto cache = make_cache();

  // The file is there, but it is not taken on its name alone: the first answer is still "not
  // ready", and the worker has to check the bytes first.
  EXPECT_EQ(cache->request(origin + path), std::nullopt);
  ASSERT_TRUE(eventually([&] { return cache->request(origin + path) == digest; }));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(eventually([&] { return journal.count("artwork-cached") == 1; }));
}

// ---------------------------------------------------------------------------
// Every refusal of a download, over plain http and TLS: nothing is stored and
// no temporary file stays behind.

struct Refusal {
  const char* name;
  // Serves the row's reply on the fake; returns the cover path to fetch.
  std::function<std::string(FakeGameService&)> serve;
  const char* failure;  // a part of the failure's internal text
};

// The two texts mark two stages. This one covers the head of the reply, its status and content
// type; INVALID covers the body, its size, first bytes and digest.
const char* const UNEXPECTED = "unexpected public asset response";
const char* const INVALID = "invalid asset size/signature/hash";

ScriptedReply image_reply(std::string body, std::string type = "image/jpeg") {
  ScriptedReply reply;
  reply.body = std::move(body);
  reply.content_type = std::move(type);
  return reply;
}

// A cover whose true bytes are `image` but whose reply is `reply`. The rows
// are copied many times when the tests are registered, so the payloads (some
// of 8 MiB) are shared rather than copied.
std::function<std::string(FakeGameService&)> scripted(ScriptedReply reply, std::string image = jpeg(4000)) {
  // The cover path is derived from `image`, whatever the reply holds. By default both are
  // jpeg(4000), so a row fails just for the detail it changes; the wrong-digest row sends seed 'q'
  // under the path made for seed 'a'.
  auto shared_reply = std::make_shared<const ScriptedReply>(std::move(reply));
  auto shared_image = std::make_shared<const std::string>(std::move(image));
  return [shared_reply, shared_image](FakeGameService& service) {
    const std::string path = service.add_cover(*shared_image);
    service.script("GET", path, *shared_reply, -1);
    return path;
  };
}

std::function<std::string(FakeGameService&)> plain(std::string image) {
  auto shared_image = std::make_shared<const std::string>(std::move(image));
  return [shared_image](FakeGameService& service) { return service.add_cover(*shared_image); };
}

// The same for images of 8 MiB, made when the case runs rather than when the
// tables are registered: every test process registers them, and building
// them there cost seconds per process under the sanitizers.
std::function<std::string(FakeGameService&)> scripted_later(std::function<ScriptedReply()> reply,
                                                            std::function<std::string()> image) {
  // Captures the two makers by value, since the returned function is called long after this one
  // has returned. The large images come into being inside the call, in the test that needs them.
  return [reply, image](FakeGameService& service) {
    const std::string path = service.add_cover(image());
    service.script("GET", path, reply(), -1);
    return path;
  };
}

std::function<std::string(FakeGameService&)> plain_later(std::function<std::string()> image) {
  return [image](FakeGameService& service) { return service.add_cover(image()); };
}

// Takes the reply by value and hands back the changed copy, so a row can be written as a single
// expression and leaves no shared reply altered.
ScriptedReply with(ScriptedReply reply, std::function<void(ScriptedReply&)> change) {
  change(reply);
  return reply;
}

// The expected text also pins the order of checks. The status 500 row has a body over the limit
// yet fails as unexpected, so the head is judged before the size. The rows one byte over the limit
// are served under their own digest, so size alone is wrong; the chunked one announces no length,
// so the excess has to be noticed while reading.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> rows = {
      {"redirect_to_a_real_cover",
       [](FakeGameService& service) {
         // The target is a real cover with different bytes, so following the redirect would find
         // something to fetch. The test would then see a second request.
         const std::string elsewhere = service.add_cover(jpeg(3000, 'k'));
         const std::string path = service.add_cover(jpeg(3000));
         ScriptedReply moved;
         moved.status = 302;
         moved.headers = {{"Location", elsewhere}};
         service.script("GET", path, moved, -1);
         return path;
       },
       UNEXPECTED},
      {"not_found", scripted(with(image_reply("gone"), [](auto& r) { r.status = 404; })), UNEXPECTED},
      {"created_not_ok", scripted(with(image_reply(jpeg(4000)), [](auto& r) { r.status = 201; })), UNEXPECTED},
      {"error_with_a_huge_body",
       scripted_later([] { return with(image_reply(jpeg(ArtworkCache::LIMIT + 10)), [](auto& r) { r.status = 500; }); },
                      [] { return jpeg(4000); }),
       UNEXPECTED},
      {"html", scripted(image_reply(jpeg(4000), "text/html")), UNEXPECTED},
      {"png", scripted(image_reply(jpeg(4000), "image/png")), UNEXPECTED},
      {"jpeg_lookalike_type", scripted(image_reply(jpeg(4000), "image/jpegx")), UNEXPECTED},
      {"empty_type", scripted(image_reply(jpeg(4000), "")), UNEXPECTED},
      {"not_a_jpeg", plain("GIF89a" + std::string(3000, 'x')), INVALID},
      {"start_of_image_alone", plain(std::string("\xFF\xD8\x00", 3) + std::string(3000, 'x')), INVALID},
      {"empty_body", plain(""), INVALID},
      {"wrong_digest", scripted(image_reply(jpeg(4000, 'q'))), INVALID},
      {"one_byte_too_many", plain_later([] { return jpeg(ArtworkCache::LIMIT + 1); }), INVALID},
      {"one_byte_too_many_unannounced",
       scripted_later(
           [] { return with(image_reply(jpeg(ArtworkCache::LIMIT + 1)), [](auto& r) { r.chunked = true; }); },
           [] { return jpeg(ArtworkCache::LIMIT + 1); }),
       INVALID},
      {"stall_before_the_head", scripted(with(image_reply(jpeg(4000)), [](auto& r) { r.delay = 30s; })), "stalled"},
      {"stall_in_the_body", scripted(with(image_reply(jpeg(4000)), [](auto& r) { r.stall_after = 100; })), "stalled"},
      // A byte every 50 ms never trips the 2-s wait, only the whole-download deadline.
      {"trickle_past_the_deadline", scripted(with(image_reply(jpeg(4000)), [](auto& r) { r.trickle = 50ms; })),
       "ran out of time"},
  };
  // Built on the first call and kept for the life of the process, so the reference stays valid for
  // the generator that reads it.
  return rows;
}

class Refused : public CacheTest, public ::testing::WithParamInterface<std::tuple<Refusal, Link>> {};

TEST_P(Refused, NothingIsStored) {
  const auto& [row, link] = GetParam();
  start(link);
  const std::string path = row.serve(service);
  const std::string digest = digest_of(path);
  auto cache = make_cache();
  try {
    cache->download(origin + path, digest);
    // Records the failure without throwing, so the checks on the folder and the requests below
    // still run.
    ADD_FAILURE() << "the download was accepted";
  } catch (const Failure& failure) {
    // Searches for a part of the text because the rows hold fragments: "stalled" matches "artwork
    // download stalled". An exception that is not a Failure is not caught here and fails the test
    // by itself.
    EXPECT_NE(std::string(failure.what()).find(row.failure), std::string::npos) << failure.what();
  }
  EXPECT_FALSE(fs::exists(cached(digest)));
  EXPECT_TRUE(leftovers().empty());
  // One request for the cover and nothing else: a redirect is never followed.
  const auto requests = service.requests();
  // Must be an ASSERT: with no request recorded, the index below would read past the end.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, path);
}

INSTANTIATE_TEST_SUITE_P(Rows, Refused,
                         ::testing::Combine(::testing::ValuesIn(refusals()),
                                            ::testing::Values(Link::Loopback, Link::Tls)),
                         [](const auto& info) {
                           // Joins the row and the link, as in "html_https", because each row runs
                           // once per link and the names must differ.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  (std::get<1>(info.param) == Link::Tls ? "https" : "http");
                         });

// Each step of a download over TLS (the handshake, the wait for the reply)
// has the socket timeout of its own (2 s in these tests): a service slow in
// two steps, each inside it, still delivers; one silent for longer in a
// single step fails.
struct StepRow {
  const char* name;
  std::chrono::milliseconds handshake_delay;
  std::chrono::milliseconds head_delay;
  bool stored;
};

class DownloadSteps : public CacheTest, public ::testing::WithParamInterface<StepRow> {};

TEST_P(DownloadSteps, EachStepHasItsOwnBound) {
  const StepRow& row = GetParam();
  start(Link::Tls);
  // The rows are chosen around this value, 1600 ms below it and 2600 ms above. If quick_timings()
  // changes, the test stops here instead of passing for the wrong reason. The slow row adds up to
  // 3200 ms, over one timeout but under the 8000-ms deadline.
  ASSERT_EQ(timings.socket_timeout, 2000ms);
  const std::string path = service.add_cover(jpeg(4000));
  const std::string digest = digest_of(path);
  service.set_handshake_delay(row.handshake_delay);
  service.set_delay(row.head_delay);
  auto cache = make_cache();
  try {
    cache->download(origin + path, digest);
    // Reached when download() returned normally, so a row that should time out fails here; the
    // catch below covers the opposite mistake.
    EXPECT_TRUE(row.stored) << "a silent step was waited out";
  } catch (const TimeoutError& error) {
    EXPECT_FALSE(row.stored) << error.what();
    EXPECT_STREQ(error.what(), "artwork download stalled");
  }
  EXPECT_EQ(fs::exists(cached(digest)), row.stored);
}

INSTANTIATE_TEST_SUITE_P(Rows, DownloadSteps,
                         ::testing::Values(StepRow{"slow_handshake_then_slow_head", 1600ms, 1600ms, true},
                                           StepRow{"silent_handshake", 2600ms, 0ms, false},
                                           StepRow{"silent_before_the_head", 0ms, 2600ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, NobodyListeningIsAFailure) {
  start();
  const std::string path = service.add_cover(jpeg(1000));
  // Stopped after start() has fixed the origin, so the URL passes every rule and the failure comes
  // from the connection alone. It has to be an IoError, not a timeout.
  service.stop();
  auto cache = make_cache();
  EXPECT_THROW(cache->download(origin + path, digest_of(path)), IoError);
  EXPECT_FALSE(fs::exists(cached(digest_of(path))));
}

// Replies at the edges that must still be stored.
struct Acceptance {
  const char* name;
  std::function<std::string(FakeGameService&)> serve;
};

class Accepted : public CacheTest, public ::testing::WithParamInterface<Acceptance> {};

TEST_P(Accepted, TheImageIsStored) {
  start();
  const std::string path = GetParam().serve(service);
  const std::string digest = digest_of(path);
  auto cache = make_cache();
  // A refusal throws out of the test body and fails the row, so no separate check for success is
  // needed.
  cache->download(origin + path, digest);
  EXPECT_EQ(sha(slurp(cached(digest))), digest);
  EXPECT_TRUE(leftovers().empty());
}

// Counterparts of the refusal table: exactly LIMIT bytes pass where one more fails, and the type
// is compared without case or parameters. The slow row sends 30 bytes at 10 ms each, about 0.3 s,
// far inside the deadline. Three bytes are enough for the signature check.
INSTANTIATE_TEST_SUITE_P(
    Rows, Accepted,
    ::testing::Values(Acceptance{"exactly_the_limit", plain_later([] { return jpeg(ArtworkCache::LIMIT); })},
                      Acceptance{"type_with_parameters_and_capitals",
                                 scripted(image_reply(jpeg(4000), "Image/JPEG; charset=binary"), jpeg(4000))},
                      Acceptance{
                          "unannounced_length",
                          scripted(with(image_reply(jpeg(4000)), [](auto& r) { r.chunked = true; }), jpeg(4000))},
                      Acceptance{"slow_but_inside_the_deadline",
                                 scripted(with(image_reply(jpeg(30)), [](auto& r) { r.trickle = 10ms; }), jpeg(30))},
                      Acceptance{"smallest_jpeg_start", plain(std::string("\xFF\xD8\xFF", 3))}),
    [](const auto& info) { return std::string(info.param.name); });

// URLs off the rules never reach any service, through the worker or directly.
TEST_F(CacheTest, UnacceptableUrlsReachNoService) {
  start();
  const std::string path = service.add_cover(jpeg(2000));
  const std::string digest = digest_of(path);
  const std::string other_port = "http://127.0.0.1:" + std::to_string(service.port() + 1);
  auto cache = make_cache();
  // Every URL carries the cover's real path and the matching digest, so the difference in origin,
  // query, fragment or user is the sole ground for refusal. The localhost one would even reach the
  // same service.
  for (const std::string& url :
       {other_port + path, "http://localhost:" + std::to_string(service.port()) + path, origin + path + "?x=1",
        origin + path + "#f", "https://127.0.0.1:" + std::to_string(service.port()) + path,
        "http://u@127.0.0.1:" + std::to_string(service.port()) + path}) {
    SCOPED_TRACE(url);
    // The two entry points refuse differently: request() just answers "not ready", while
    // download() throws.
    EXPECT_EQ(cache->request(url), std::nullopt);
    EXPECT_THROW(cache->download(url, digest), IoError);
  }
  // A digest that is not the one the URL names is refused as well.
  EXPECT_THROW(cache->download(origin + path, HEX), IoError);
  // Gives a worker started by mistake the time to show itself; without the pause the checks below
  // could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(service.requests().empty());
  if (artwork_threads() >= 0) {
    EXPECT_EQ(artwork_threads(), 0) << "no acceptable request, no thread";
  }
}

// ---------------------------------------------------------------------------
// The worker: budget, back-off, what is already on disk, and closing.

struct BudgetRow {
  const char* name;
  // Files put into the cache folder beforehand. Each holds a single "x", so they count by name
  // even though none is a picture.
  std::vector<std::string> entries;
  bool fetched;
};

// With count 2 and suffix "x.jpg" this gives "image-0x.jpg" and "image-1x.jpg": names that end in
// .jpg without being a digest.
std::vector<std::string> numbered(int count, const std::string& suffix) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("image-" + std::to_string(i) + suffix);
  return names;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Budget : public CacheTest, public ::testing::WithParamInterface<BudgetRow> {};

// The budget is 100 names: with 99 present the new picture is fetched as the hundredth, with 100
// it is not. The mixed row has 114 files, but 15 of them end in .JPG, .jpg.tmp or .jpeg, which
// leaves 99.
TEST_P(Budget, CountsEveryJpgNameAndEvictsNothing) {
  const auto& row = GetParam();
  start();
  const std::string path = service.add_cover(jpeg(3000));
  const std::string digest = digest_of(path);
  for (const auto& name : row.entries) root.write("artwork-cache/" + name, "x");
  auto cache = make_cache();
  cache->request(origin + path);
  // Waits for one event of either kind, so the same line serves both outcomes; the counts below
  // tell them apart. A full folder is noticed before any request goes out.
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.count("artwork-cached"), row.fetched ? 1u : 0u);
  EXPECT_EQ(service.count("GET", path), row.fetched ? 1u : 0u);
  for (const auto& name : row.entries) EXPECT_TRUE(fs::exists(root.path() / "artwork-cache" / name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Rows, Budget,
                         ::testing::Values(BudgetRow{"ninety_nine", numbered(99, ".jpg"), true},
                                           BudgetRow{"a_hundred", numbered(100, ".jpg"), false},
                                           BudgetRow{"a_hundred_of_any_name", numbered(100, "x.jpg"), false},
                                           BudgetRow{"others_do_not_count",
                                                     numbered(99, ".jpg") + numbered(5, ".JPG") +
                                                         numbered(5, ".jpg.tmp") + numbered(5, ".jpeg"),
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, AFailedDigestWaitsOutItsBackOffThenTriesAgain) {
  start();
  manual_clock = true;
  timings.back_off = 15000ms;
  const std::string path = service.add_cover(jpeg(3000));
  // The wrong content type is served twice, after which the service answers with the real cover.
  // That makes the third request the first that can succeed.
  service.script("GET", path, image_reply("missing", "text/plain"), 2);
  auto cache = make_cache();
  cache->request(origin + path);
  ASSERT_TRUE(service.wait_for("GET", path, 1));
  // The failure must be on record before the clock moves. Advancing earlier could let the back-off
  // begin at the later time, and the exact sums below would no longer hold.
  ASSERT_TRUE(eventually([&] { return journal.count("artwork-cache-unavailable") == 1; }));

  // One millisecond short of the 15000. Asking again must not shorten the wait, so the count stays
  // at one.
  clock.advance(14999ms);
  cache->request(origin + path);
  std::this_thread::sleep_for(300ms);  // many of the worker's 20-ms looks
  EXPECT_EQ(service.count("GET", path), 1u);

  // 14999 + 1 = 15000, so the wait is over exactly at its end. No new request() is made here: the
  // worker retries by itself the image still wanted.
  clock.advance(1ms);
  ASSERT_TRUE(service.wait_for("GET", path, 2));
  ASSERT_TRUE(eventually([&] { return journal.count("artwork-cache-unavailable") == 2; }));
  // The second failure started a full back-off of its own at 15000, so the next attempt is due at
  // 30000.
  clock.advance(15000ms);
  ASSERT_TRUE(eventually([&] { return cache->request(origin + path).has_value(); }));
  EXPECT_EQ(service.count("GET", path), 3u);
}

TEST_F(CacheTest, AnUnacceptableRequestClearsTheWantedImage) {
  start();
  manual_clock = true;
  const std::string path = service.add_cover(jpeg(3000));
  service.script("GET", path, image_reply("missing", "text/plain"), 1);
  auto cache = make_cache();
  cache->request(origin + path);
  ASSERT_TRUE(eventually([&] { return journal.count("artwork-cache-unavailable") == 1; }));

  // A refused URL does more than return nothing: it empties the slot that tells the worker what to
  // fetch, so the picture wanted before is no longer retried.
  EXPECT_EQ(cache->request(origin + path + "?other"), std::nullopt);
  // Well past the 15-s back-off, so if the slot were still filled the worker would fetch during
  // the pause that follows.
  clock.advance(60s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.count("GET", path), 1u) << "a cleared slot is not fetched";

  // Asking again fills the slot, and with the back-off already over the fetch can start at once.
  // The scripted failure is used up, so it succeeds.
  ASSERT_TRUE(eventually([&] { return cache->request(origin + path).has_value(); }));
  EXPECT_EQ(service.count("GET", path), 2u);
}

// What a crash or a hand left in the folder: a file that is not what its name
// says is fetched again and replaced; nothing outside the folder is touched.
struct OnDisk {
  const char* name;
  // Gets the cache folder, the digest the cache will look for and a file outside the folder that
  // links can point to. It runs before the cache exists, as leftovers of an earlier run would.
  std::function<void(const fs::path& folder, const std::string& digest, const fs::path& outside)> leave;
};

class LeftOnDisk : public CacheTest, public ::testing::WithParamInterface<OnDisk> {};

TEST_P(LeftOnDisk, IsReplacedByAVerifiedDownload) {
  start();
  const std::string image = jpeg(6000);
  const std::string path = service.add_cover(image);
  const std::string digest = digest_of(path);
  const fs::path folder = root.path() / "artwork-cache";
  fs::create_directories(folder);
  const fs::path outside = root.write("outside.jpg", "precious");
  GetParam().leave(folder, digest, outside);

  auto cache = make_cache();
  ASSERT_TRUE(eventually([&] { return cache->request(origin + path) == digest; }));
  // One fetch shows that the file found was rejected, and that its replacement was then accepted
  // without another.
  EXPECT_EQ(service.count("GET", path), 1u);
  // Tests the name itself, not what it points to. A link left in place with its target overwritten
  // would give the right content below, but the file outside would be changed.
  EXPECT_FALSE(fs::is_symlink(cached(digest)));
  EXPECT_EQ(slurp(cached(digest)), image);
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LeftOnDisk,
    ::testing::Values(OnDisk{"content_not_matching_its_name",
                             [](const fs::path& folder, const std::string& digest, const fs::path&) {
                               // The same length as the real cover but a different seed, so size
                               // and signature fit and just the digest gives it away.
                               std::ofstream(folder / (digest + ".jpg"), std::ios::binary) << jpeg(6000, 'z');
                             }},
                      OnDisk{"larger_than_the_limit",
                             [](const fs::path& folder, const std::string& digest, const fs::path&) {
                               std::ofstream(folder / (digest + ".jpg"), std::ios::binary)
                                   << jpeg(ArtworkCache::LIMIT + 1);
                             }},
                      OnDisk{"link_at_the_name",
                             [](const fs::path& folder, const std::string& digest, const fs::path& outside) {
                               fs::create_symlink(outside, folder / (digest + ".jpg"));
                             }},
                      OnDisk{"temporary_of_a_crash",
                             [](const fs::path& folder, const std::string& digest, const fs::path&) {
                               std::ofstream(folder / (digest + ".tmp"), std::ios::binary) << "half";
                             }},
                      OnDisk{"link_at_the_temporary",
                             [](const fs::path& folder, const std::string& digest, const fs::path& outside) {
                               // A plain write to the temporary name would follow this link and
                               // overwrite the outside file with the picture.
                               fs::create_symlink(outside, folder / (digest + ".tmp"));
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, AStalledDownloadNeverDelaysRequestAndCloseAbortsIt) {
  start();
  // Both limits are raised far beyond the length of the test, so a timeout cannot end the download
  // and close() is what has to.
  timings.socket_timeout = 30s;
  timings.download_deadline = 60s;
  const std::string path = service.add_cover(jpeg(3000));
  service.script("GET", path, with(image_reply(jpeg(3000)), [](auto& r) { r.stall_after = 10; }), -1);
  const std::string other = service.add_cover(jpeg(3000, 'm'));
  auto cache = make_cache();
  cache->request(origin + path);
  // Makes sure the worker is inside the stalled fetch before the timing starts; otherwise the loop
  // could run against an idle worker.
  ASSERT_TRUE(service.wait_for("GET", path, 1));

  // The worker sits in the stalled download; requests are answered at once.
  const auto before = std::chrono::steady_clock::now();
  // Alternates between two acceptable URLs, so the wanted image keeps changing while the worker is
  // busy. The last round, i = 49, asks for `path` again.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(cache->request(origin + (i % 2 ? path : other)), std::nullopt);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  const auto closing = std::chrono::steady_clock::now();
  cache->close();
  // The bound lies far below the 30-s socket timeout, so close() cannot be waiting for the stalled
  // read to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 500ms);
  journal.closed = true;
  if (artwork_threads() >= 0) {
    EXPECT_TRUE(eventually([] { return artwork_threads() == 0; }, 3s)) << "close did not abort the download";
  }
  EXPECT_FALSE(journal.called_after_close);
  EXPECT_EQ(service.count("GET", other), 0u);
}

TEST_F(CacheTest, DestroyingTheCacheMidDownloadLeavesTheThreadNothingFreed) {
  start();
  timings.socket_timeout = 30s;
  timings.download_deadline = 60s;
  const std::string path = service.add_cover(jpeg(3000));
  // 3000 bytes at 200 ms each would take ten minutes, so the cache is certainly destroyed in the
  // middle of the body.
  service.script("GET", path, with(image_reply(jpeg(3000)), [](auto& r) { r.trickle = 200ms; }), -1);
  // The journal's object lives no longer than the cache: a late call into it
  // would read freed memory.
  auto local = std::make_unique<Journal>();
  auto cache = std::make_unique<ArtworkCache>(root.path(), origin, local->callback(), options());
  cache->request(origin + path);
  ASSERT_TRUE(service.wait_for("GET", path, 1));
  std::this_thread::sleep_for(300ms);  // bytes are arriving
  const auto closing = std::chrono::steady_clock::now();
  // Destroying the cache has to act like close(): it returns promptly, even though bytes are still
  // coming in.
  cache.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 500ms);
  // Freed right after the cache and before the thread is known to be gone, so the thread gets the
  // chance to make the late call this test is about.
  local.reset();
  if (artwork_threads() >= 0) {
    EXPECT_TRUE(eventually([] { return artwork_threads() == 0; }, 3s));
  }
  EXPECT_FALSE(fs::exists(cached(digest_of(path))));
}

TEST_F(CacheTest, TheWorkerStartsOnFirstNeedAndNeverAfterClose) {
  if (artwork_threads() < 0) GTEST_SKIP() << "threads cannot be listed here";
  start();
  const std::string path = service.add_cover(jpeg(3000));
  {
    auto cache = make_cache();
    cache->request(std::nullopt);
    // The right path on a foreign host. Like the absent URL before it, it must not be enough to
    // start the worker.
    cache->request("https://elsewhere.example" + path);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(artwork_threads(), 0);
    cache->request(origin + path);
    EXPECT_TRUE(eventually([] { return artwork_threads() == 1; }));
    cache->request(origin + path);
    EXPECT_EQ(artwork_threads(), 1) << "at most one worker in a cache's life";
  }
  // The second half expects exactly zero threads, so the first cache's worker has to be gone
  // before it begins.
  ASSERT_TRUE(eventually([] { return artwork_threads() == 0; }));
  // Drops what the first cache fetched, so the empty list expected at the end speaks for the
  // closed cache alone.
  service.clear_requests();

  // Closed before anything acceptable was asked: no thread, no request, and
  // readiness is still answered from what was verified (nothing here).
  auto cache = make_cache();
  cache->close();
  EXPECT_EQ(cache->request(origin + path), std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(artwork_threads(), 0);
  EXPECT_TRUE(service.requests().empty());
}

// A cache folder replaced by a link: no picture lands outside the storage
// root, and none from there counts as cached.
TEST_F(CacheTest, AFolderReplacedByALinkIsNeitherWrittenNorTaken) {
  start();
  const std::string image = jpeg(3000);
  const std::string path = service.add_cover(image);
  const std::string digest = digest_of(path);
  TempDir outside;
  testing::make_link(outside.path(), root.path() / "artwork-cache");
  // Building the cache over the link succeeds; the refusal comes with the download.
  auto cache = make_cache();
  try {
    cache->download(origin + path, digest);
    ADD_FAILURE() << "a download through a link";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "invalid existing cache");
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Now a correct picture lies behind the link under the right name. The download still has to
  // throw rather than accept it.
  outside.write(digest + ".jpg", image);
  EXPECT_THROW(cache->download(origin + path, digest), IoError);
  // The folder is checked before the network is used, so neither attempt reached the service.
  EXPECT_EQ(service.count("GET", path), 0u);
}

#ifndef _WIN32
TEST_F(CacheTest, TheFolderAndItsPicturesArePrivate) {
  start();
  const std::string path = service.add_cover(jpeg(3000));
  // With the umask cleared, the modes below are those the cache asks for itself; a strict umask
  // could otherwise hide a mode that is too wide.
  const mode_t before = ::umask(0);
  auto cache = make_cache();
  cache->download(origin + path, digest_of(path));
  ::umask(before);
  EXPECT_EQ(fs::status(root.path() / "artwork-cache").permissions() & fs::perms::all, fs::perms(0700));
  // The mask keeps the nine permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(fs::status(cached(digest_of(path))).permissions() & fs::perms::all, fs::perms(0600));
}
#endif

TEST_F(CacheTest, TheFolderIsMadeUnderAnExistingRootOnly) {
  start();
  auto cache = make_cache();
  EXPECT_TRUE(fs::is_directory(root.path() / "artwork-cache"));
  EXPECT_EQ(cache->directory(), root.path() / "artwork-cache");
  // Trailing slashes are dropped from the origin, here two of them, so joining it with a path
  // starting with "/" gives no doubled slash.
  ArtworkCache trailing(root.path(), origin + "//", journal.callback(), options());
  EXPECT_EQ(trailing.backend(), origin);
  // The cache makes its own folder but not the root above it: a missing root is an error when the
  // cache is built, not later at the first download.
  EXPECT_THROW({ ArtworkCache missing(root.path() / "missing", origin, journal.callback(), options()); }, IoError);
}

}  // namespace
}  // namespace velgora::controls
