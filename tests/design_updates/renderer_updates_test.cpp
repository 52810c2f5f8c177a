// The design update checker against the local design site over real sockets
// and TLS, with a real design store in a temporary storage root: every fault
// of the site, the serial rules, the cache, closing during a download and a
// burst of check requests.
#include "design/renderer_updates.hpp"

#include <gtest/gtest.h>

#ifdef __linux__
#include <pthread.h>
#endif

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "design_site_test.hpp"
#include "fakes/design_site/design_site.hpp"
#include "support/release_maker.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesignSite;
using testing::Made;
using testing::SiteReply;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Drives download directly and RendererUpdates through whole checks, with the site's replies made
// slow, cut short, redirected or too large. A case puts a reply or publishes a release, runs the
// call under outcome_of and compares the kind and text of the failure, then often what the site
// was asked for and what the store holds. The fixture shares its store with each checker, so a
// case can fill the cache before a check and inspect it afterwards. Cases with a running thread
// collect notices under a mutex and end the thread by closing or destroying the checker.
const std::string STOPPED = "Загрузка оформления остановлена";
// The expected messages are compared as whole strings, so a reworded message fails the rows that
// name it.
const std::string FORBIDDEN = "Недопустимый источник оформления";
const std::string MOVED = "Адрес обновления оформления изменился";
const std::string UNAVAILABLE = "Обновление оформления недоступно";
const std::string TOO_LARGE = "Обновление оформления слишком большое";

// Short bounds, so the time-based faults end quickly; still roomy for a TLS
// handshake under a sanitizer on a loaded machine.
constexpr auto STEP = 1000ms;
// Ends a transfer that keeps moving: data arriving every 100 ms never uses up STEP, so only this
// bound can stop it.
constexpr auto DEADLINE = 2000ms;

// A release of a small design whose bytes depend on `seed`.
Made make_release(const TempDir& dir, const std::string& revision, std::int64_t serial, const std::string& seed) {
  // The seed is part of the folder name too, so "five" and "five again" under one revision get
  // separate source folders.
  return testing::make_release(testing::small_design(dir, "design-" + revision + "-" + seed, seed), revision, serial);
}

// Lists direct children only, as a set, so two snapshots compare equal whatever order the folder
// is read in. The folder must exist, or directory_iterator throws; a change inside a release
// folder does not show.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// What the failure was: its kind and, for the kinds that carry one, its text.
struct Outcome {
  // One of ok, invalid, interrupted, status, timeout, io, parse or other.
  std::string kind;
  // The message for invalid, interrupted and other, and the code in digits for status. It stays
  // empty for timeout, io and parse, whose wording is not compared.
  std::string text;
};

// Runs body and sorts what it throws by type; a body that returns gives ok. Handlers are tried
// from top to bottom, so std::exception must stay last, and a new handler for a derived type must
// stand before that of its base.
template <class Body>
Outcome outcome_of(Body body) {
  try {
    body();
    return {"ok", ""};
  } catch (const InvalidValue& e) {
    return {"invalid", e.what()};
  } catch (const Interrupted& e) {
    // The text of an Interrupted is optional; value_or lets a missing one be compared like any
    // other string.
    return {"interrupted", e.text().value_or("")};
  } catch (const HttpStatusError& e) {
    // Keeping the code as text lets 404 and 500 share one kind and still be told apart.
    return {"status", std::to_string(e.status())};
  } catch (const TimeoutError&) {
    return {"timeout", ""};
  } catch (const IoError&) {
    return {"io", ""};
  } catch (const ParseError&) {
    return {"parse", ""};
  } catch (const std::exception& e) {
    return {"other", e.what()};
  }
}

class Updates : public testing::DesignSiteTest {
 protected:
  void SetUp() override {
    // The base must run: it starts the TLS site whose origin and authority file the helpers below
    // read.
    DesignSiteTest::SetUp();
    // The store gets no keys, so the releases in these cases install without signatures.
    store = std::make_shared<RendererStore>(root.path(), VELGORA_BUILTIN_DESIGN);
  }

  DownloadOptions options(std::chrono::milliseconds deadline = DEADLINE) const {
    // Keeps the site's origin and authority and shortens only the two time bounds.
    DownloadOptions o = site_options();
    o.step = STEP;
    o.deadline = deadline;
    return o;
  }

  RendererUpdates::Fetch fetch(std::chrono::milliseconds deadline = DEADLINE) const {
    // fetch_with copies the options into the callable, so passing a temporary here leaves nothing
    // dangling.
    return fetch_with(options(deadline));
  }

  // Makes a checker without starting its thread: a case calls check() for one run on its own
  // thread, or start() for the background one. through replaces the real download where a case has
  // to hold or fail a fetch; otherwise the short-bounded fetch() is used.
  std::unique_ptr<RendererUpdates> checker(RendererUpdates::Notify notify = {},
                                           std::optional<RendererUpdates::Fetch> through = std::nullopt) const {
    return std::make_unique<RendererUpdates>(store, std::move(notify), through ? *through : fetch(),
                                             RendererUpdates::INTERVAL, site.origin());
  }

  // The site is keyed by path, so a reply put under /broadcast/design/a.zip answers url("a.zip").
  std::string url(const std::string& name) const { return site.origin() + "/broadcast/design/" + name; }

  // How many archives the site was asked for.
  int archive_requests() const {
    int count = 0;
    for (const std::string& target : targets()) {
      // The length is tested first because size() - 4 would wrap around for a shorter target.
      // Requests for current.json do not count.
      if (target.size() > 4 && target.compare(target.size() - 4, 4, ".zip") == 0) ++count;
    }
    return count;
  }

  // Shared because a checker's thread may outlive close; the last case drops this pointer and
  // watches when the thread lets go of its own.
  std::shared_ptr<RendererStore> store;
  // Passed to direct downloads. The checker's fetch is given a flag by its caller instead, so
  // setting this one does not stop a checker.
  std::atomic<bool> stop{false};
};

TEST_F(Updates, DownloadSendsOneGetWithTheTwoHeadersAndReturnsTheBody) {
  SiteReply reply;
  reply.body = "design bytes";
  site.put("/broadcast/design/a.zip", reply);
  // 12 bytes against a limit of 100, so the limit plays no part here.
  EXPECT_EQ(download(url("a.zip"), 100, stop, options()), "design bytes");
  const auto requests = site.requests();
  // An ASSERT, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/broadcast/design/a.zip");
  EXPECT_EQ(requests[0].header("User-Agent"), "Velgora-Renderer/1");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  // Nothing asks for an encoding, so the bytes counted are the bytes sent.
  EXPECT_FALSE(requests[0].header("Accept-Encoding"));
}

// Every fault of the site against download itself, with the limit 1000.
struct FaultRow {
  const char* name;
  // Called inside the test, so each case has its own reply to alter, as the SELF rewrite does.
  std::function<SiteReply()> reply;
  Outcome expected;
  // A stall is told by the bound on one wait, so its deadline is longer.
  std::chrono::milliseconds deadline = DEADLINE;
};

// drip_body and the builders after it start from this reply and change how it is sent or
// announced.
SiteReply body_of(std::size_t size) {
  SiteReply reply;
  reply.body = std::string(size, 'x');
  return reply;
}

SiteReply redirect(int status, const std::string& location) {
  SiteReply reply;
  reply.status = status;
  reply.headers = {{"Location", location}};
  return reply;
}

// Deriving from Updates gives each row a new site, store and stop flag, so no row sees the
// requests of another.
class DownloadFaults : public Updates, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(DownloadFaults, EndWithTheirOutcome) {
  const FaultRow& row = GetParam();
  // Rows are built before any fixture exists, so a row cannot know the site's origin and leaves a
  // placeholder for it.
  SiteReply reply = row.reply();
  for (auto& [name, value] : reply.headers) {
    // A redirect to "SELF" points at the very address asked for.
    if (value == "SELF") value = url("a.zip");
  }
  site.put("/broadcast/design/a.zip", reply);
  const auto began = Clock::now();
  const Outcome got = outcome_of([&] { download(url("a.zip"), 1000, stop, options(row.deadline)); });
  EXPECT_EQ(got.kind, row.expected.kind);
  EXPECT_EQ(got.text, row.expected.text);
  // Nothing waits much past the deadline, whatever the site does.
  EXPECT_LT(Clock::now() - began, row.deadline + 2s);
  // One request in all: the client neither repeats a failed request nor follows a redirect.
  EXPECT_EQ(site.requests().size(), 1u);
}

// Each pause of 100 ms is far inside the 1000 ms step bound, so no single wait fails. The 2000 ms
// deadline ends the download, which is why the row expects interrupted and not timeout.
SiteReply drip_body() {
  SiteReply reply = body_of(200);
  reply.drip = 100ms;
  return reply;
}
// Even at one pause per line, 40 header lines take about 4000 ms, so the deadline passes before
// the body begins and has to cover the head as well.
SiteReply drip_headers() {
  SiteReply reply = body_of(10);
  reply.header_drip = 100ms;
  reply.header_lines = 40;
  return reply;
}
// Sends 10 of 100 bytes and then nothing. A single wait reaches the 1000 ms step bound long before
// the row's 4000 ms deadline, hence timeout.
SiteReply stall() {
  SiteReply reply = body_of(100);
  reply.stall_after = 10;
  return reply;
}
// The connection closes after 50 of 100 bytes, so the client sees an early end and reports io;
// neither time bound is involved.
SiteReply truncated() {
  SiteReply reply = body_of(100);
  reply.stall_after = 50;
  reply.close_after_stall = true;
  return reply;
}
// A 204 response has no body in HTTP, so it gets none. The other codes carry 10 bytes, which must
// not be returned as if they were a design.
SiteReply status(int code) {
  SiteReply reply = body_of(code == 204 ? 0 : 10);
  reply.status = code;
  return reply;
}
// Sets the declared length apart from the real size, so it can be too large, negative or not a
// number. With stall_before_body nothing follows the head, and a client that waited for the body
// would report a timeout in place of the length fault.
SiteReply length(const std::string& value, std::size_t size, bool stall_before_body = false) {
  SiteReply reply = body_of(size);
  reply.content_length = value;
  if (stall_before_body) reply.stall_after = 0;
  return reply;
}
// A chunked body declares no total length, so the limit can be applied only by counting what
// arrives.
SiteReply chunked(std::size_t size) {
  SiteReply reply = body_of(size);
  reply.chunked = true;
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Site, DownloadFaults,
    ::testing::Values(
        FaultRow{"slow_drip_past_deadline", drip_body, {"interrupted", STOPPED}},
        FaultRow{"dripping_headers_past_deadline", drip_headers, {"interrupted", STOPPED}},
        FaultRow{"stall", stall, {"timeout", ""}, 4000ms}, FaultRow{"truncated_body", truncated, {"io", ""}},
        FaultRow{"redirect_301", [] { return redirect(301, "/broadcast/design/b.zip"); }, {"invalid", MOVED}},
        FaultRow{"redirect_302", [] { return redirect(302, "https://127.0.0.1:1/x"); }, {"invalid", MOVED}},
        FaultRow{"redirect_303", [] { return redirect(303, "/broadcast/design/b.zip"); }, {"invalid", MOVED}},
        FaultRow{"redirect_307", [] { return redirect(307, "/broadcast/design/b.zip"); }, {"invalid", MOVED}},
        FaultRow{"redirect_308", [] { return redirect(308, "/broadcast/design/b.zip"); }, {"invalid", MOVED}},
        FaultRow{"redirect_to_itself", [] { return redirect(302, "SELF"); }, {"invalid", MOVED}},
        FaultRow{"redirect_without_location", [] { return status(300); }, {"invalid", MOVED}},
        FaultRow{"status_201", [] { return status(201); }, {"invalid", UNAVAILABLE}},
        FaultRow{"status_204", [] { return status(204); }, {"invalid", UNAVAILABLE}},
        FaultRow{"status_404", [] { return status(404); }, {"status", "404"}},
        FaultRow{"status_500", [] { return status(500); }, {"status", "500"}},
        FaultRow{"exactly_the_limit", [] { return body_of(1000); }, {"ok", ""}},
        FaultRow{"chunked_exactly_the_limit", [] { return chunked(1000); }, {"ok", ""}},
        FaultRow{"unannounced_exactly_the_limit", [] { return length("", 1000); }, {"ok", ""}},
        // The site would stall before the body: a refusal proves the length
        // was judged from the head alone.
        FaultRow{"length_one_past_the_limit", [] { return length("1001", 1001, true); }, {"invalid", TOO_LARGE}},
        FaultRow{"length_far_past_the_limit", [] { return length("99999999999", 1001, true); }, {"invalid", TOO_LARGE}},
        FaultRow{"chunked_one_past_the_limit", [] { return chunked(1001); }, {"invalid", TOO_LARGE}},
        FaultRow{"chunked_far_past_the_limit", [] { return chunked(300000); }, {"invalid", TOO_LARGE}},
        FaultRow{"unannounced_one_past_the_limit", [] { return length("", 1001); }, {"invalid", TOO_LARGE}},
        FaultRow{"length_not_a_number", [] { return length("12abc", 10, true); }, {"parse", ""}},
        FaultRow{"length_negative", [] { return length("-1", 10, true); }, {"parse", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each step of the exchange has a bound of its own, at the product's timings:
// a site slow in two steps, each inside the bound, still delivers, while one
// silent for longer than the bound in a single step fails.
struct StepRow {
  const char* name;
  // Both delays are measured against the product's step bound of 3000 ms, not against STEP.
  std::chrono::milliseconds handshake_delay;
  std::chrono::milliseconds head_delay;
  Outcome expected;
};

class DownloadSteps : public Updates, public ::testing::WithParamInterface<StepRow> {};

// The first row is slow twice, 2000 ms each and 4000 ms together, and succeeds; that works only if
// the bound starts anew for each step. The other two rows are silent for 3500 ms within one step
// and time out.
TEST_P(DownloadSteps, EachStepHasItsOwnBound) {
  const StepRow& row = GetParam();
  SiteReply reply = body_of(100);
  reply.head_delay = row.head_delay;
  site.put("/broadcast/design/a.zip", reply);
  site.set_handshake_delay(row.handshake_delay);
  // Keeps the site's origin and authority but restores the default time bounds that options() has
  // shortened.
  const DownloadOptions product = [&] {
    DownloadOptions o = options();
    o.step = DownloadOptions{}.step;
    o.deadline = DownloadOptions{}.deadline;
    return o;
  }();
  // The delays in the rows are chosen around 3000 ms. With another default they would prove
  // something else, so the case stops here.
  ASSERT_EQ(product.step, 3000ms);
  // The size is checked inside the body, so it is looked at only when the download returns.
  const Outcome got = outcome_of([&] { EXPECT_EQ(download(url("a.zip"), 1000, stop, product).size(), 100u); });
  EXPECT_EQ(got.kind, row.expected.kind);
  EXPECT_EQ(got.text, row.expected.text);
}

INSTANTIATE_TEST_SUITE_P(Site, DownloadSteps,
                         ::testing::Values(StepRow{"slow_handshake_then_slow_head", 2000ms, 2000ms, {"ok", ""}},
                                           StepRow{"silent_handshake", 3500ms, 0ms, {"timeout", ""}},
                                           StepRow{"silent_before_the_head", 0ms, 3500ms, {"timeout", ""}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A body of exactly the limit is accepted, one byte more is refused, with and
// without a declared length, at a limit larger than one read.
TEST_F(Updates, LimitIsExactAcrossManyReads) {
  const std::uintmax_t limit = 200000;
  struct Case {
    std::size_t size;
    bool chunked;
    bool accepted;
  };
  for (const Case& c :
       {Case{200000, false, true}, Case{200001, false, false}, Case{200000, true, true}, Case{200001, true, false}}) {
    SiteReply reply = body_of(c.size);
    reply.chunked = c.chunked;
    // The path is the same on each turn, and the new reply takes the place of the last one.
    site.put("/broadcast/design/big.zip", reply);
    const Outcome got = outcome_of([&] { EXPECT_EQ(download(url("big.zip"), limit, stop, options()).size(), c.size); });
    // The loop has no named rows, so the message tells which of the four combinations failed.
    EXPECT_EQ(got.kind, c.accepted ? "ok" : "invalid") << c.size << " chunked " << c.chunked;
    EXPECT_EQ(got.text, c.accepted ? "" : TOO_LARGE);
  }
}

// These addresses break the rule in different ways: host, folder, missing slash, dot segments
// plain and percent-encoded, query, space and scheme. Three begin with the full origin and go on
// without a slash; in the "@evil.invalid" one the host is by URL syntax the part after the @, so
// comparing prefixes with the bare origin would not be enough.
TEST_F(Updates, AddressesOutsideThePublicationFolderAreRefusedBeforeAnythingIsSent) {
  // Begins with "https", five characters, so "http" + origin.substr(5) names the same host and
  // port over plain http.
  const std::string origin = site.origin();
  for (const std::string& address : {
           "https://127.0.0.2:" + std::to_string(site.origin().size()) + "/broadcast/design/a.zip",
           origin + "/broadcast/other/a.zip",
           origin + "/broadcast/designs/a.zip",
           origin + "/broadcast/design",
           origin + "evil/broadcast/design/a.zip",
           origin + ".evil.invalid/broadcast/design/a.zip",
           origin + "@evil.invalid/broadcast/design/a.zip",
           origin + "/broadcast/design/../secret",
           origin + "/broadcast/design/%2e%2E/secret",
           origin + "/broadcast/design/./a.zip",
           origin + "/broadcast/design/a.zip?x=1",
           origin + "/broadcast/design/a b.zip",
           "http" + origin.substr(5) + "/broadcast/design/a.zip",
       }) {
    const Outcome got = outcome_of([&] { download(address, 1000, stop, options()); });
    EXPECT_EQ(got.kind, "invalid") << address;
    EXPECT_EQ(got.text, FORBIDDEN) << address;
  }
  // Counted once after the loop, so it covers the whole list.
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(Updates, AStopFlagAlreadySetSendsNothing) {
  // Set before the call, so the interruption comes before anything is sent and, unlike a stop in
  // mid-transfer, carries no text.
  stop = true;
  const Outcome got = outcome_of([&] { download(url("a.zip"), 1000, stop, options()); });
  EXPECT_EQ(got.kind, "interrupted");
  EXPECT_EQ(got.text, "");
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(Updates, TheStopFlagEndsARunningDownloadWithinARead) {
  SiteReply reply = body_of(1000);
  // Data every 50 ms keeps the reads returning, which gives the client frequent chances to see the
  // flag.
  reply.drip = 50ms;
  site.put("/broadcast/design/a.zip", reply);
  DownloadOptions slow = options();
  slow.step = 3000ms;
  // Far beyond the 2500 ms asserted below, so an end within that time is due to the flag and not
  // to the deadline.
  slow.deadline = 8000ms;
  // download blocks this thread, so another one sets the flag; the pause lets the transfer begin
  // first.
  std::thread stopper([this] {
    std::this_thread::sleep_for(400ms);
    stop = true;
  });
  const auto began = Clock::now();
  const Outcome got = outcome_of([&] { download(url("a.zip"), 2000, stop, slow); });
  // The thread uses the fixture through this, and destroying a std::thread that is still joinable
  // terminates the program.
  stopper.join();
  EXPECT_EQ(got.kind, "interrupted");
  EXPECT_EQ(got.text, STOPPED);
  EXPECT_LT(Clock::now() - began, 2500ms);
}

// Certificates the client must not accept: another authority, another name.
TEST(DesignSiteTls, UntrustedOrMisnamedCertificatesAreRefused) {
  // Works without the fixture, whose SetUp already starts the site with its default certificate.
  for (const auto certificate : {DesignSite::Certificate::untrusted, DesignSite::Certificate::other_name}) {
    DesignSite site;
    site.start_tls(certificate);
    SiteReply reply;
    reply.body = "never";
    site.put("/broadcast/design/a.zip", reply);
    DownloadOptions o;
    o.origin = site.origin();
    // The authority file is set as in the successful cases, so the failure comes from the
    // certificate served and not from missing trust settings.
    o.ca_file = site.ca_file();
    std::atomic<bool> stop{false};
    const Outcome got = outcome_of([&] { download(site.origin() + "/broadcast/design/a.zip", 100, stop, o); });
    EXPECT_EQ(got.kind, "io");
    // The handshake failed before any request was read.
    EXPECT_TRUE(site.requests().empty());
  }
}

TEST(DesignSiteTls, TheSystemTrustStoreDoesNotKnowTheThrowawayAuthority) {
  DesignSite site;
  site.start_tls();
  DownloadOptions o;
  // ca_file keeps its default here. That is the only difference from options under which this
  // site's downloads succeed.
  o.origin = site.origin();
  std::atomic<bool> stop{false};
  EXPECT_EQ(outcome_of([&] { download(site.origin() + "/broadcast/design/a.zip", 100, stop, o); }).kind, "io");
}

TEST(DesignSitePlain, PlainHttpOnlyForALoopbackOrigin) {
  DesignSite site;
  site.start_plain();
  SiteReply reply;
  reply.body = "plain";
  site.put("/broadcast/design/a.zip", reply);
  std::atomic<bool> stop{false};
  DownloadOptions o;
  o.origin = site.origin();
  EXPECT_EQ(download(site.origin() + "/broadcast/design/a.zip", 100, stop, o), "plain");
  // An http origin off the machine is refused by the client before it
  // resolves or connects.
  o.origin = "http://design.invalid";
  // The address lies inside the origin just set, so the publication rule is met and the scheme is
  // what fails, as io and not as invalid.
  EXPECT_EQ(outcome_of([&] { download("http://design.invalid/broadcast/design/a.zip", 100, stop, o); }).kind, "io");
  // Still the single request of the successful download above.
  EXPECT_EQ(site.requests().size(), 1u);
}

// The checker: faults of the site end the check with their outcome, the
// notification is the fixed failure text, and nothing new is installed.
struct CheckFault {
  const char* name;
  bool manifest;  // the fault is on current.json, not on the archive
  // Receives the published release, so a row can spoil a reply built from the real archive or
  // manifest.
  std::function<SiteReply(const Made&)> reply;
  Outcome expected;
  std::chrono::milliseconds deadline = DEADLINE;
};

class CheckFaults : public Updates, public ::testing::WithParamInterface<CheckFault> {};

TEST_P(CheckFaults, EndWithTheirTextAndInstallNothing) {
  const CheckFault& row = GetParam();
  const Made made = make_release(work, "20261007.8", 8, "eight");
  // Published whole first; the put below then replaces one path only, so the other request is
  // answered normally and the row's fault alone decides the outcome.
  site.publish(made.manifest, made.archive);
  // The archive path is read from the manifest, so it is the same one the checker will ask for.
  const std::string path = row.manifest ? DesignSite::MANIFEST_PATH : made.manifest["bundle"]["url"].get<std::string>();
  site.put(path, row.reply(made));
  const auto before = entries(store->cache());

  // No callback is given: check() runs on this thread, and its exception goes straight to
  // outcome_of.
  auto updates = checker({}, fetch(row.deadline));
  const Outcome got = outcome_of([&] { updates->check(); });
  EXPECT_EQ(got.kind, row.expected.kind);
  EXPECT_EQ(got.text, row.expected.text);
  // A failed check changes neither the cache folder, leftovers included, nor the pending release,
  // nor the selection.
  EXPECT_EQ(entries(store->cache()), before);
  EXPECT_FALSE(updates->pending());
  EXPECT_TRUE(store->current().builtin());
}

// The correct archive reply, for rows that spoil one trait of it.
SiteReply archive(const Made& made) {
  SiteReply reply;
  reply.body = made.archive;
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Site, CheckFaults,
    ::testing::Values(CheckFault{"archive_slow_drip",
                                 false,
                                 [](const Made& m) {
                                   SiteReply r = archive(m);
                                   r.drip = 100ms;
                                   // 16 bytes every 100 ms come to about 320 bytes within the 2000
                                   // ms deadline, so the archive has to be larger than that for
                                   // this row to hold.
                                   r.drip_bytes = 16;
                                   return r;
                                 },
                                 {"interrupted", STOPPED}},
                      CheckFault{"archive_stall",
                                 false,
                                 [](const Made& m) {
                                   SiteReply r = archive(m);
                                   // Silent after 20 bytes: the step bound of 1000 ms ends the
                                   // wait, well inside the 4000 ms deadline of this row.
                                   r.stall_after = 20;
                                   return r;
                                 },
                                 {"timeout", ""},
                                 4000ms},
                      CheckFault{"manifest_dripping_headers",
                                 true,
                                 [](const Made& m) {
                                   SiteReply r;
                                   r.body = m.manifest.dump();
                                   r.header_drip = 100ms;
                                   r.header_lines = 40;
                                   return r;
                                 },
                                 {"interrupted", STOPPED}},
                      CheckFault{"archive_truncated",
                                 false,
                                 [](const Made& m) {
                                   SiteReply r = archive(m);
                                   // Derived from the archive's size, so the cut falls inside it
                                   // however long the zip turns out to be.
                                   r.stall_after = m.archive.size() / 2;
                                   r.close_after_stall = true;
                                   return r;
                                 },
                                 {"io", ""}},
                      CheckFault{"manifest_redirect_to_itself",
                                 true,
                                 [](const Made&) { return redirect(301, DesignSite::MANIFEST_PATH); },
                                 {"invalid", MOVED}},
                      CheckFault{"archive_redirect",
                                 false,
                                 [](const Made&) { return redirect(307, "/broadcast/design/x.zip"); },
                                 {"invalid", MOVED}},
                      CheckFault{
                          "manifest_204", true, [](const Made&) { return status(204); }, {"invalid", UNAVAILABLE}},
                      CheckFault{"archive_201",
                                 false,
                                 [](const Made& m) {
                                   SiteReply r = archive(m);
                                   // The body is the right archive, so the status alone has to
                                   // cause the refusal.
                                   r.status = 201;
                                   return r;
                                 },
                                 {"invalid", UNAVAILABLE}},
                      CheckFault{"manifest_404", true, [](const Made&) { return status(404); }, {"status", "404"}},
                      CheckFault{"archive_500", false, [](const Made&) { return status(500); }, {"status", "500"}},
                      CheckFault{"archive_length_one_past_announced",
                                 false,
                                 [](const Made& m) {
                                   SiteReply r = archive(m);
                                   // The archive's limit is the size announced in the manifest, so
                                   // a declared length one above it is already too much.
                                   r.content_length = std::to_string(m.archive.size() + 1);
                                   // No byte of the body follows, so the refusal has to come from
                                   // the head.
                                   r.stall_after = 0;
                                   return r;
                                 },
                                 {"invalid", TOO_LARGE}},
                      CheckFault{"archive_chunked_one_past_announced",
                                 false,
                                 [](const Made& m) {
                                   SiteReply r = archive(m);
                                   // Here the extra byte is really sent and no length is declared,
                                   // so only counting finds it.
                                   r.body += "x";
                                   r.chunked = true;
                                   return r;
                                 },
                                 {"invalid", TOO_LARGE}},
                      CheckFault{"manifest_past_its_limit",
                                 true,
                                 [](const Made&) { return body_of(MAX_MANIFEST + 1); },
                                 {"invalid", TOO_LARGE}},
                      CheckFault{"archive_digest_differs",
                                 false,
                                 [](const Made& m) {
                                   // Same length, other bytes: the archive no longer matches.
                                   SiteReply r = archive(m);
                                   // XOR with a non-zero value always changes the byte. The length
                                   // stays equal, so the size limit is met and only the content
                                   // differs.
                                   r.body[r.body.size() / 2] ^= 0x55;
                                   return r;
                                 },
                                 {"invalid", "Оформление загружено не полностью"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Updates, AFailedCheckNotifiesTheFixedTextOnly) {
  site.put(DesignSite::MANIFEST_PATH, status(500));
  // Declared before the checker, so they outlive it; its thread uses them by reference in the
  // callback.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<UpdateNotice> notices;
  auto updates = checker([&](const UpdateNotice& notice) {
    std::lock_guard lock(mutex);
    notices.push_back(notice);
    changed.notify_all();
  });
  updates->start();
  // Declared after updates, so on return the mutex is released before the checker is destroyed.
  // Otherwise a callback waiting for it could not finish.
  std::unique_lock lock(mutex);
  // The predicate also covers a notice that arrived before the wait began.
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !notices.empty(); }));
  EXPECT_EQ(notices[0].text, "Нет проверенного обновления. Рабочее оформление сохранено");
  EXPECT_FALSE(notices[0].current);
  EXPECT_FALSE(notices[0].release);
}

// Notices handed over by the checker's thread, and a wait for a count of them.
struct Notices {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex; cases read it through all() and wait_for.
  std::vector<UpdateNotice> seen;

  // The callback keeps a pointer to this object, so a Notices has to outlive the calls made by its
  // checker. The cases declare it before the checker for that reason.
  RendererUpdates::Notify callback() {
    return [this](const UpdateNotice& notice) {
      std::lock_guard lock(mutex);
      seen.push_back(notice);
      changed.notify_all();
    };
  }
  // Returns at once when count is already reached, and false when it is not reached within bound.
  bool wait_for(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return seen.size() >= count; });
  }
  // Returns a copy made under the lock, so a case can go through it while the thread may still add
  // notices.
  std::vector<UpdateNotice> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Installs and activates a release, as an apply would.
Release make_current(RendererStore& store, const Made& made) {
  const Release release = store.install(made.manifest, made.archive);
  store.activate(release);
  return release;
}

TEST_F(Updates, ANewerReleaseIsDownloadedInstalledAndPrepared) {
  const Made eight = make_release(work, "20261007.8", 8, "eight");
  site.publish(eight.manifest, eight.archive);
  auto updates = checker();
  const UpdateNotice notice = updates->check();
  EXPECT_EQ(notice.text, "Подготовлено новое оформление");
  ASSERT_TRUE(notice.release);
  EXPECT_EQ(notice.release->serial, 8);
  EXPECT_EQ(notice.release->revision, "20261007.8");
  // Looking it up by manifest shows that the release is in the store and not merely named in the
  // notice.
  EXPECT_EQ(notice.release->digest, store->cached(eight.manifest).digest);
  // The checker remembers the release it has just reported; the cases with a second check depend
  // on this.
  EXPECT_EQ(updates->pending()->digest, notice.release->digest);
  // Installed, never activated.
  EXPECT_TRUE(store->current().builtin());
  const auto requests = site.requests();
  // Exactly two requests: the manifest, then the archive it names.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/broadcast/design/current.json");
  EXPECT_EQ(requests[1].target, "/broadcast/design/20261007.8.zip");
}

TEST_F(Updates, SerialsAtOrBelowTheCurrentOneAreUpToDateWithoutADownload) {
  // Serial 5 is current. Against it, a published 4 is older, and a published 5 with the same seed
  // is the same release; both count as up to date.
  const Release current = make_current(*store, make_release(work, "20261007.5", 5, "five"));
  for (const Made& published :
       {make_release(work, "20261007.4", 4, "four"), make_release(work, "20261007.5", 5, "five")}) {
    site.publish(published.manifest, published.archive);
    // A new checker on each turn, so nothing remembered from the turn before can affect the
    // answer.
    const UpdateNotice notice = checker()->check();
    EXPECT_EQ(notice.text, "Оформление актуально");
    // The notice names the current revision, not the published one: 20261007.5 even while the site
    // has 20261007.4.
    EXPECT_EQ(notice.current, "20261007.5");
    EXPECT_FALSE(notice.release);
  }
  EXPECT_EQ(archive_requests(), 0);
  EXPECT_EQ(store->current().digest, current.digest);
}

TEST_F(Updates, TheCurrentSerialWithAnotherArchiveFails) {
  make_current(*store, make_release(work, "20261007.5", 5, "five"));
  // The same revision and serial with another seed, so only the bytes differ.
  const Made other = make_release(work, "20261007.5", 5, "five again");
  site.publish(other.manifest, other.archive);
  const auto before = entries(store->cache());
  const Outcome got = outcome_of([&] { checker()->check(); });
  EXPECT_EQ(got.kind, "invalid");
  EXPECT_EQ(got.text, "Версия оформления изменилась без нового номера");
  // The manifest already shows the mismatch, so the check fails before any archive is fetched.
  EXPECT_EQ(archive_requests(), 0);
  EXPECT_EQ(entries(store->cache()), before);
}

TEST_F(Updates, AfterEightIsPreparedTheSiteGoingBackToSevenOffersEightAgain) {
  const Made eight = make_release(work, "20261007.8", 8, "eight");
  const Made seven = make_release(work, "20261007.7", 7, "seven");
  site.publish(eight.manifest, eight.archive);
  auto updates = checker();
  // The dereference relies on this first check having prepared a release.
  const Release prepared = *updates->check().release;
  site.publish(seven.manifest, seven.archive);
  // Forgets the first download, so the zero asserted below speaks for the second check only.
  site.clear_requests();
  // Only the built-in design is current, so 7 would be an update by itself; the prepared 8 is
  // offered because its serial is higher.
  const UpdateNotice notice = updates->check();
  EXPECT_EQ(notice.text, "Подготовлено новое оформление");
  ASSERT_TRUE(notice.release);
  EXPECT_EQ(notice.release->digest, prepared.digest);
  EXPECT_EQ(notice.release->serial, 8);
  EXPECT_EQ(archive_requests(), 0);
  EXPECT_EQ(updates->pending()->serial, 8);
}

// The prepared release is verified again before it is offered again; a
// damaged one is not offered, and the site's release is fetched instead.
TEST_F(Updates, ADamagedPreparedReleaseIsNotOfferedAgain) {
  const Made eight = make_release(work, "20261007.8", 8, "eight");
  const Made seven = make_release(work, "20261007.7", 7, "seven");
  site.publish(eight.manifest, eight.archive);
  auto updates = checker();
  const Release prepared = *updates->check().release;
  // Appends to a file of the installed release without going through the store. The stream is a
  // temporary, closed at the end of the statement, so the change is written before the next check.
  std::ofstream(prepared.directory / "graphic.js", std::ios::app) << "// altered";
  site.publish(seven.manifest, seven.archive);
  const UpdateNotice notice = updates->check();
  ASSERT_TRUE(notice.release);
  EXPECT_EQ(notice.release->serial, 7);
  // The requests were not cleared: one archive is release 8 from the first check, the other
  // release 7 from the second.
  EXPECT_EQ(archive_requests(), 2);
}

TEST_F(Updates, ThePreparedSerialWithOtherBytesFails) {
  const Made eight = make_release(work, "20261007.8", 8, "eight");
  site.publish(eight.manifest, eight.archive);
  auto updates = checker();
  const Release prepared = *updates->check().release;
  const Made other = make_release(work, "20261007.8", 8, "eight again");
  site.publish(other.manifest, other.archive);
  const Outcome got = outcome_of([&] { updates->check(); });
  EXPECT_EQ(got.kind, "invalid");
  EXPECT_EQ(got.text, "Подготовленная версия оформления изменилась без нового номера");
  // The failed check does not disturb what was prepared; the first release 8 stays pending.
  EXPECT_EQ(updates->pending()->digest, prepared.digest);
  // The one download belongs to the first check, so the second failed on the manifest alone.
  EXPECT_EQ(archive_requests(), 1);
}

TEST_F(Updates, ThePreviousSerialWithOtherBytesFails) {
  // Eight applied, then rolled back: eight is the previous release.
  const Release eight = make_current(*store, make_release(work, "20261007.8", 8, "eight"));
  // Afterwards eight has to be the previous release. The next line confirms it, since the case
  // would prove nothing otherwise.
  store->activate(store->builtin(), true);
  ASSERT_EQ(store->previous()->digest, eight.digest);
  const Made other = make_release(work, "20261007.8", 8, "eight again");
  site.publish(other.manifest, other.archive);
  const Outcome got = outcome_of([&] { checker()->check(); });
  EXPECT_EQ(got.kind, "invalid");
  // A reused serial has a text of its own for each release it can collide with: the current, the
  // prepared or the previous one.
  EXPECT_EQ(got.text, "Предыдущая версия оформления изменилась без нового номера");
  EXPECT_EQ(archive_requests(), 0);
}

TEST_F(Updates, AReleaseAlreadyCachedIsOfferedWithoutADownload) {
  // The release the operator rolled back from is still in the cache.
  const Made eight = make_release(work, "20261007.8", 8, "eight");
  const Release cached = make_current(*store, eight);
  store->activate(store->builtin(), true);
  // The built-in design is current after the rollback, so serial 8 counts as newer again and may
  // be offered.
  site.publish(eight.manifest, eight.archive);
  const UpdateNotice notice = checker()->check();
  EXPECT_EQ(notice.text, "Подготовлено новое оформление");
  ASSERT_TRUE(notice.release);
  EXPECT_EQ(notice.release->digest, cached.digest);
  EXPECT_EQ(archive_requests(), 0);
}

TEST_F(Updates, CloseDuringASlowDownloadReturnsWithinItsBoundAndNotifiesNothing) {
  const Made eight = make_release(work, "20261007.8", 8, "eight");
  site.publish(eight.manifest, eight.archive);
  SiteReply slow;
  slow.body = eight.archive;
  slow.drip = 200ms;
  // Replaces only the archive's reply. The manifest still arrives at once, so the checker gets as
  // far as the archive and is held there.
  site.put(eight.manifest["bundle"]["url"].get<std::string>(), slow);
  Notices notices;
  // The product's own bounds: the download would go on for seconds.
  DownloadOptions product = options();
  product.step = 3000ms;
  product.deadline = 8000ms;
  auto updates =
      checker(notices.callback(), [product](const std::string& u, std::uintmax_t limit, const std::atomic<bool>& flag) {
        return download(u, limit, flag, product);
      });
  updates->start();
  // Waits up to 10 seconds for the archive to be asked for; closing sooner would not meet a
  // running download.
  const auto asked = Clock::now() + 10s;
  while (archive_requests() == 0 && Clock::now() < asked) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(archive_requests(), 1);
  // Lets the transfer get some way into the body before close is called.
  std::this_thread::sleep_for(300ms);
  const auto began = Clock::now();
  updates->close();
  // Well below the 8000 ms deadline, so close does not wait for the download to run its course.
  EXPECT_LT(Clock::now() - began, 4500ms);
  // Gives a late notice time to arrive before its absence is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(notices.all().empty());
  EXPECT_FALSE(updates->pending());
}

// A fetch that holds the first manifest request until it is let go.
struct Gate {
  // Guards the fields below, which the checker's thread and the test both use.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // A check asks for the manifest once, so this number is the number of checks begun.
  int manifests = 0;
  // Written only on Linux, by the checker's thread; empty elsewhere.
  std::string thread_name;
};

TEST_F(Updates, ABurstOfRequestsDuringACheckGivesExactlyOneMoreCheck) {
  const Made eight = make_release(work, "20261007.8", 8, "eight");
  site.publish(eight.manifest, eight.archive);
  // The fetch holds its own share, so the gate exists for as long as the checker's thread may use
  // it.
  auto gate = std::make_shared<Gate>();
  auto inner = fetch();
  Notices notices;
  auto updates = checker(notices.callback(),
                         [gate, inner](const std::string& u, std::uintmax_t limit, const std::atomic<bool>& flag) {
                           // Archive requests pass straight through and are not counted.
                           if (u.find("current.json") != std::string::npos) {
                             std::unique_lock lock(gate->mutex);
                             // Counted under the lock. The first request finds 1 and is held; the
                             // second finds 2 and goes on.
                             if (++gate->manifests == 1) {
#ifdef __linux__
                               char name[32] = {};
                               // Read inside the fetch because this code runs on the checker's own
                               // thread. Linux needs room for 16 bytes, and 32 is more than
                               // enough.
                               pthread_getname_np(pthread_self(), name, sizeof name);
                               gate->thread_name = name;
#endif
                               gate->changed.notify_all();
                               // Releases the mutex while it sleeps, so the test can read the
                               // count and later set open.
                               gate->changed.wait(lock, [&] { return gate->open; });
                             }
                           }
                           // Reached after the lock's scope has ended, so the gate is not locked
                           // during the real download.
                           return inner(u, limit, flag);
                         });
  updates->start();
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->manifests == 1; }));
  }
  // The first check is now known to be inside its fetch. Five requests made here must fold into
  // one more run: two checks in all, not six.
  for (int i = 0; i < 5; ++i) updates->request_check();
  {
    std::lock_guard lock(gate->mutex);
    // Set under the mutex, so the held thread cannot miss it between testing the condition and
    // going to sleep.
    gate->open = true;
  }
  gate->changed.notify_all();
  ASSERT_TRUE(notices.wait_for(2, 10s));
  // Room for a third check, which must not come.
  std::this_thread::sleep_for(1s);
  const auto seen = notices.all();
  EXPECT_EQ(seen.size(), 2u);
  // The second check meets release 8 already prepared by the first and offers it again, so both
  // notices read the same.
  for (const auto& notice : seen) EXPECT_EQ(notice.text, "Подготовлено новое оформление");
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->manifests, 2);
#ifdef __linux__
    // Linux keeps the first 15 bytes of a thread's name.
    EXPECT_EQ(gate->thread_name, "broadcast-rende");
#endif
  }
  updates->close();
}

TEST_F(Updates, TheFirstCheckRunsAtStartAndTheNoticeCarriesTheCurrentRevision) {
  const Made five = make_release(work, "20261007.5", 5, "five");
  make_current(*store, five);
  // The site offers the very release that is current, so nothing is prepared and the notice says
  // so.
  site.publish(five.manifest, five.archive);
  Notices notices;
  auto updates = checker(notices.callback());
  updates->start();
  ASSERT_TRUE(notices.wait_for(1, 10s));
  updates->close();
  const auto seen = notices.all();
  // No request_check was made, so this one notice comes from the check that start() runs by
  // itself.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Оформление актуально");
  EXPECT_EQ(seen[0].current, "20261007.5");
}

// A checker destroyed while its thread still waits in a fetch that ignores
// the stop flag: close gives up after its bound, and the thread, ending later,
// touches only what it shares (the store included).
TEST_F(Updates, AThreadThatOutlivesCloseKeepsTheStoreAlive) {
  // Shared with the fetch, so the flag exists for as long as the thread polls it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Observes the store without keeping it alive.
  std::weak_ptr<RendererStore> watch = store;
  Notices notices;
  auto updates = checker(notices.callback(),
                         [release](const std::string&, std::uintmax_t, const std::atomic<bool>&) -> std::string {
                           while (!release->load()) std::this_thread::sleep_for(10ms);
                           throw IoError("gone");
                         });
  updates->start();
  // Lets the thread enter the fetch, where it stays until release is set.
  std::this_thread::sleep_for(100ms);
  const auto began = Clock::now();
  updates.reset();
  EXPECT_LT(Clock::now() - began, 4500ms);
  store.reset();
  // Neither the fixture nor the checker holds the store any more, so it is the thread's share that
  // keeps it.
  EXPECT_FALSE(watch.expired());
  // Lets the fetch throw, after which the thread can end.
  release->store(true);
  // The test has no handle with which to join the thread, so it polls the weak pointer for a
  // limited time.
  const auto until = Clock::now() + 5s;
  while (!watch.expired() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
  // The fetch failed only after the checker was closed, and that failure is not notified either.
  EXPECT_TRUE(notices.all().empty());
}

}  // namespace
}  // namespace velgora
