// The update checker with design keys, against the local design site over
// TLS: the signature is fetched beside the manifest with the same bounds and
// headers and checked before anything else of the manifest counts; every
// refusal leaves the store as it was, with nothing fetched beyond the
// manifest and its signature.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_updates.hpp"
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

const std::string MANIFEST = DesignSite::MANIFEST_PATH;
// The signature path is the manifest path with ".sig" added, so both must be served by the same
// site for a keyed store to accept a release.
const std::string SIGNATURE = MANIFEST + ".sig";

// The revision goes into the design's name, so "20261214.5" gives "design-20261214.5" and two
// releases of one test can share a TempDir under different names. The note is set here, before
// anything signs the manifest, because signed_with signs the manifest as it stands.
Made make_release(const TempDir& dir, const std::string& revision, std::int64_t serial) {
  const std::string name = "design-" + revision;
  Made made = testing::make_release(testing::small_design(dir, name, name), revision, serial);
  // A member the program carries along unchanged: one byte of it changed
  // still makes a valid manifest, but another one.
  made.manifest["note"] = "a";
  return made;
}

// Reduces a check to one string, so a single table column can hold success, a refusal text or an
// HTTP status. The handlers for the specific types come before std::exception because the first
// match wins. The "other: " prefix keeps an unexpected exception from passing as an expected
// message. Any normal return counts as "prepared", so the notice's own text still has to be
// checked.
std::string outcome(const std::function<void()>& body) {
  try {
    body();
    return "prepared";
  } catch (const InvalidValue& e) {
    return e.what();
  } catch (const HttpStatusError& e) {
    return "status " + std::to_string(e.status());
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// Which of the test's keys the store accepts, and what the site serves.
struct Published {
  Json manifest;  // as served
  std::string archive;
  std::optional<SiteReply> signature;  // absent: 404
};

// The seeds are drawn anew for each object, so signatures differ from run to run and no test may
// rely on their value.
struct Keys {
  ed25519::Seed first = ed25519::random_seed();
  ed25519::Seed second = ed25519::random_seed();
  ed25519::Seed other = ed25519::random_seed();
};

SiteReply text(const std::string& body) {
  SiteReply reply;
  reply.body = body;
  reply.content_type = "text/plain";
  return reply;
}

struct Row {
  const char* name;
  bool keyed;  // the store has the first and the second key; else none
  // A function and not a ready value, because the table is built before any fixture exists: the
  // releases, keys and site origin are known only once the test runs.
  std::function<Published(const Made& made, const Made& another, const Keys& keys, const std::string& origin)> serve;
  std::string expected;
};

const std::string TOO_LARGE = "Обновление оформления слишком большое";
const std::string MOVED = "Адрес обновления оформления изменился";

// The valid case that most rows start from: the manifest served is the very one that was signed.
Published signed_with(const Made& made, const ed25519::Seed& seed) {
  return {made.manifest, made.archive, text(sign_manifest(seed, made.manifest))};
}

// A refusing row spoils one thing and leaves the rest valid, so the expected text tells which
// check refused it.
const std::vector<Row> ROWS = {
    {"no_key_asks_for_no_signature", false,
     [](const Made& m, auto&, auto&, auto&) {
       return Published{m.manifest, m.archive, std::nullopt};
     },
     "prepared"},
    {"first_key", true, [](const Made& m, auto&, const Keys& k, auto&) { return signed_with(m, k.first); }, "prepared"},
    {"second_key", true, [](const Made& m, auto&, const Keys& k, auto&) { return signed_with(m, k.second); },
     "prepared"},
    {"absent", true,
     [](const Made& m, auto&, auto&, auto&) {
       return Published{m.manifest, m.archive, std::nullopt};
     },
     "status 404"},
    {"truncated", true,
     [](const Made& m, auto&, const Keys& k, auto&) {
       Published p = signed_with(m, k.first);
       // An Ed25519 signature has 64 bytes, so 60 characters are too few for one in hex or base64.
       // The reply itself is complete; it is the reading of the text that refuses it.
       p.signature->body.resize(60);
       return p;
     },
     SIGNATURE_REFUSED},
    {"oversized", true,
     [](const Made& m, auto&, const Keys& k, auto&) {
       Published p = signed_with(m, k.first);
       // One byte past a full signature text already gives the size error and not a refused
       // signature, so the bound leaves no room for a trailing newline.
       p.signature->body += "\n";
       return p;
     },
     TOO_LARGE},
    {"redirected", true,
     [](const Made& m, auto&, const Keys& k, const std::string& origin) {
       Published p = signed_with(m, k.first);
       // The body remains a valid signature and the target is on the same origin, so the refusal
       // can come only from the redirect itself.
       p.signature->status = 302;
       p.signature->headers = {{"Location", origin + "/broadcast/design/elsewhere.sig"}};
       return p;
     },
     MOVED},
    {"wrong", true,
     [](const Made& m, auto&, const Keys& k, auto&) {
       Published p = signed_with(m, k.first);
       ed25519::Signature bytes = read_signature(p.signature->body);
       // Flipping one bit always changes the byte, whatever its value. Encoded again, the text is
       // still well formed and of full length, so it gets as far as verification and fails there.
       bytes[0] ^= 0x80;
       p.signature->body = signature_text(bytes);
       return p;
     },
     SIGNATURE_REFUSED},
    {"other_key", true, [](const Made& m, auto&, const Keys& k, auto&) { return signed_with(m, k.other); },
     SIGNATURE_REFUSED},
    {"other_manifest", true,
     [](const Made& m, const Made& another, const Keys& k, auto&) {
       // The key is an accepted one and the signature is genuine, but it covers the manifest with
       // serial 6 while the one with serial 5 is served.
       return Published{m.manifest, m.archive, text(sign_manifest(k.first, another.manifest))};
     },
     SIGNATURE_REFUSED},
    {"one_byte_changed", true,
     [](const Made& m, auto&, const Keys& k, auto&) {
       Published p = signed_with(m, k.first);
       p.manifest["note"] = "b";
       return p;
     },
     SIGNATURE_REFUSED},
};

class SignedUpdates : public testing::DesignSiteTest, public ::testing::WithParamInterface<Row> {
 protected:
  RendererUpdates::Fetch fetch() const { return fetch_with(site_options()); }
  std::shared_ptr<RendererStore> store_with(bool keyed) const {
    // Without keyed the set stays empty, and such a store takes releases without a signature.
    DesignKeys keys;
    if (keyed) keys = {ed25519::public_key(keys_.first), ed25519::public_key(keys_.second)};
    return std::make_shared<RendererStore>(root.path(), VELGORA_BUILTIN_DESIGN, RendererStore::StepObserver{}, keys);
  }
  void serve(const Published& published) {
    SiteReply document;
    document.body = published.manifest.dump(2);  // not the canonical bytes: the signature covers the canonical form
    document.content_type = "application/json";
    // The indented document is put after publish, so it is what the manifest path ends up serving.
    // An absent signature is simply not put, and this function removes none from an earlier call,
    // so a test that serves several cases starts with the absent one.
    site.publish(published.manifest, published.archive);
    site.put(MANIFEST, document);
    if (published.signature) site.put(SIGNATURE, *published.signature);
  }
  // The order of the names is unspecified, so compare them only as a set. The iterator throws if
  // the cache folder does not exist.
  std::vector<std::string> cached_folders(const RendererStore& store) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(store.cache())) out.push_back(entry.path().filename().string());
    return out;
  }

  Keys keys_;
};

INSTANTIATE_TEST_SUITE_P(Cases, SignedUpdates, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SignedUpdates, TheSignatureDecidesBeforeTheArchiveIsFetched) {
  const Row& row = GetParam();
  const Made made = make_release(work, "20261214.5", 5);
  const Made another = make_release(work, "20261214.6", 6);
  serve(row.serve(made, another, keys_, site.origin()));
  auto store = store_with(row.keyed);
  RendererUpdates checker(store, {}, fetch(), RendererUpdates::INTERVAL, site.origin());

  std::optional<UpdateNotice> notice;
  // The notice is assigned only when check returns, so it stays empty after a refusal.
  EXPECT_EQ(outcome([&] { notice = checker.check(); }), row.expected);
  const std::vector<std::string> asked = targets();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], MANIFEST);
  if (row.keyed) {
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[1], SIGNATURE);
    // Index 1 is the signature request, as asserted just above; it must carry the same headers as
    // the manifest request.
    const auto request = site.requests()[1];
    EXPECT_EQ(request.header("User-Agent"), "Velgora-Renderer/1");
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  }
  if (row.expected == "prepared") {
    ASSERT_TRUE(notice && notice->release);
    EXPECT_EQ(notice->text, RendererUpdates::PREPARED);
    EXPECT_EQ(notice->release->serial, 5);
    EXPECT_EQ(asked.back(), made.manifest["bundle"]["url"].get<std::string>());
    // A keyed store keeps the signature inside the release folder; a store without keys writes no
    // such file.
    EXPECT_EQ(fs::exists(notice->release->directory / "release.sig"), row.keyed);
    EXPECT_EQ(store->cached(*notice->release->metadata).digest, notice->release->digest);
  } else {
    // Every refusing row is keyed, so exactly two requests are expected: the manifest, then its
    // signature.
    EXPECT_EQ(asked.size(), 2u) << "nothing beyond the manifest and its signature";
    EXPECT_TRUE(cached_folders(*store).empty()) << "nothing installed";
    EXPECT_FALSE(checker.pending());
  }
}

// A suite of its own for tests without a row. GetParam must not be called in it, since no
// parameter is set.
class SignedChecks : public SignedUpdates {};

// The serial of a manifest does not count before its signature: an unsigned
// manifest that names the current serial with another archive is a refused
// signature, not a changed version, and one naming it with the same archive
// is not "up to date" either.
TEST_F(SignedChecks, AnUnsignedManifestIsRefusedBeforeItsSerialIsCompared) {
  const Made made = make_release(work, "20261214.5", 5);
  auto store = store_with(true);
  // Makes serial 5 the current release, signed with the first key. The last check below serves the
  // same manifest signed with the second key and still finds it up to date.
  const Release current = store->install(made.manifest, made.archive, sign_manifest(keys_.first, made.manifest));
  store->activate(current);
  serve(Published{made.manifest, made.archive, std::nullopt});
  RendererUpdates checker(store, {}, fetch(), RendererUpdates::INTERVAL, site.origin());
  EXPECT_EQ(outcome([&] { checker.check(); }), "status 404");
  serve(signed_with(made, keys_.other));
  EXPECT_EQ(outcome([&] { checker.check(); }), SIGNATURE_REFUSED);
  serve(signed_with(made, keys_.second));
  EXPECT_EQ(checker.check().text, RendererUpdates::UP_TO_DATE);
}

// The background thread turns a refused signature into the one fixed text.
TEST_F(SignedChecks, TheWindowIsToldTheFixedFailureText) {
  const Made made = make_release(work, "20261214.5", 5);
  serve(signed_with(made, keys_.other));
  // These three are declared before the checker so that they outlive it: its thread calls back
  // into them, and locals are destroyed in reverse order.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<UpdateNotice> told;
  RendererUpdates checker(
      store_with(true),
      [&](const UpdateNotice& notice) {
        std::lock_guard lock(mutex);
        told = notice;
        changed.notify_all();
      },
      fetch(), RendererUpdates::INTERVAL, site.origin());
  checker.start();
  std::unique_lock lock(mutex);
  // The predicate also covers a notice that arrived before the wait began. The time limit makes a
  // missing notice fail the test instead of hanging it.
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return told.has_value(); }));
  EXPECT_EQ(told->text, RendererUpdates::FAILED);
  EXPECT_FALSE(told->release);
}

}  // namespace
}  // namespace velgora
