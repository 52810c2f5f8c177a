// The design store with keys: a cached release counts only while the
// signature kept beside it verifies, at every use (current, previous,
// activate, the verified bytes the server is given), and falls back as a
// damaged release does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_store.hpp"
#include "support/release_maker.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using testing::Made;
using testing::make_release;
using testing::small_design;
using testing::TempDir;

// Opens a real RendererStore in a temporary root with one accepted public key and checks which
// releases it will hand out. Cases install signed releases, change the signature or the bundle on
// disk, and ask the store again; two cases also open the same root without keys. Refusals are
// compared as text: text_of gives "ok", the message of an InvalidValue, or a message prefixed with
// "other: ", so a different kind of exception cannot pass for a signature refusal.
std::string text_of(const std::function<void()>& body) {
  try {
    body();
    return "ok";
  } catch (const InvalidValue& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

class SignedStore : public ::testing::Test {
 protected:
  Made make(const std::string& revision, std::int64_t serial) {
    // The revision is also the content seed of the design, so releases of different revisions
    // differ in their bytes.
    return make_release(small_design(sources, revision, revision), revision, serial);
  }
  // Each call opens a new store over the same root, so it meets whatever an earlier store left
  // there. Only the public half of key is handed over; the empty third argument is the step
  // observer, unused here.
  RendererStore keyed() { return RendererStore(root.path(), builtin, {}, {ed25519::public_key(key)}); }
  fs::path signature_of(const Release& release) { return release.directory / "release.sig"; }

  TempDir root;
  TempDir sources;
  // Built inside sources during member initialisation, so sources must stay declared before it.
  fs::path builtin = small_design(sources, "builtin", "builtin");
  ed25519::Seed key = ed25519::random_seed();
  // Never given to keyed(), so its signatures are well formed but match no accepted key.
  ed25519::Seed other_key = ed25519::random_seed();
};

TEST_F(SignedStore, InstallKeepsTheSignatureAndRefusesAReleaseWithoutAGoodOne) {
  RendererStore store = keyed();
  const Made made = make("20261214.1", 1);
  // The two-argument install passes no signature. A store with keys refuses that, while the
  // keyless stores further down accept the same call.
  EXPECT_EQ(text_of([&] { store.install(made.manifest, made.archive); }), SIGNATURE_REFUSED);
  EXPECT_EQ(text_of([&] { store.install(made.manifest, made.archive, sign_manifest(other_key, made.manifest)); }),
            SIGNATURE_REFUSED);
  EXPECT_TRUE(fs::is_empty(store.cache())) << "nothing written for a refused signature";

  // The same manifest and archive now go in, which shows that the two refusals were about the
  // signature alone.
  const std::string signature = sign_manifest(key, made.manifest);
  const Release release = store.install(made.manifest, made.archive, signature);
  EXPECT_EQ(read_file(signature_of(release)), signature);
  store.activate(release);
  EXPECT_EQ(store.current().digest, release.digest);
  // verified looks a release up by its manifest, which an installed release carries in metadata.
  EXPECT_EQ(store.verified(*release.metadata).release.digest, release.digest);
}

// One way to spoil a kept signature. tamper runs twice in a test, on two different releases, so it
// may rely only on its arguments and on the files beside the signature.
struct TamperRow {
  const char* name;
  // What happens to the kept signature of the active release.
  std::function<void(const fs::path& signature, const ed25519::Seed& key, const ed25519::Seed& other,
                     const Json& other_manifest)>
      tamper;
};

class SignedStoreTampered : public SignedStore, public ::testing::WithParamInterface<TamperRow> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedStoreTampered,
    ::testing::Values(TamperRow{"removed", [](const fs::path& sig, auto&, auto&, auto&) { fs::remove(sig); }},
                      TamperRow{"replaced_by_another_key",
                                [](const fs::path& sig, auto&, const ed25519::Seed& other, auto&) {
                                  // Signs the right manifest, read from beside the signature, so
                                  // only the key is wrong.
                                  const Json described = parse_json(read_file(sig.parent_path() / "release.json"));
                                  write_file_atomic(sig, sign_manifest(other, described));
                                }},
                      TamperRow{"made_for_another_manifest",
                                [](const fs::path& sig, const ed25519::Seed& key, auto&, const Json& other_manifest) {
                                  // The right key over the wrong manifest: caught only if the
                                  // signature is checked against this release's own manifest.
                                  write_file_atomic(sig, sign_manifest(key, other_manifest));
                                }},
                      TamperRow{"truncated", [](const fs::path& sig, auto&, auto&,
                                                auto&) { write_file_atomic(sig, read_file(sig).substr(0, 80)); }},
                      TamperRow{"grown", [](const fs::path& sig, auto&, auto&,
                                            auto&) { write_file_atomic(sig, read_file(sig) + "\n"); }},
                      TamperRow{"a_folder",
                                [](const fs::path& sig, auto&, auto&, auto&) {
                                  // The file must go first, since create_directory does not
                                  // replace a regular file of that name.
                                  fs::remove(sig);
                                  fs::create_directory(sig);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SignedStoreTampered, TheReleaseIsNeverUsedAndTheStoreFallsBack) {
  RendererStore store = keyed();
  // elsewhere is made but never installed; its manifest only feeds the made_for_another_manifest
  // row.
  const Made older = make("20261214.1", 1), newer = make("20261214.2", 2), elsewhere = make("20261214.9", 9);
  const Release first = store.install(older.manifest, older.archive, sign_manifest(key, older.manifest));
  // Activated before second, so that first becomes the previous release the store can fall back
  // to.
  store.activate(first);
  const Release second = store.install(newer.manifest, newer.archive, sign_manifest(key, newer.manifest));
  store.activate(second);
  ASSERT_EQ(store.current().digest, second.digest);

  // The same store object stays in use, so a check made at install or activation and then
  // remembered would not be enough.
  GetParam().tamper(signature_of(second), key, other_key, elsewhere.manifest);

  // Never selected: the previous release is current, and nothing to roll back to.
  EXPECT_EQ(store.current().digest, first.digest);
  EXPECT_FALSE(store.previous());
  // Never served or activated.
  EXPECT_EQ(text_of([&] { store.cached(*second.metadata); }), SIGNATURE_REFUSED);
  EXPECT_EQ(text_of([&] { store.verified(*second.metadata); }), SIGNATURE_REFUSED);
  // This Release was obtained while its signature was still good, so activate has to look at the
  // disk again.
  EXPECT_EQ(text_of([&] { store.activate(second); }), SIGNATURE_REFUSED);
  // Read as previous it is not offered either.
  GetParam().tamper(signature_of(first), key, other_key, elsewhere.manifest);
  // With both cached releases spoiled the built-in design is what remains; it is usable without a
  // signature.
  EXPECT_TRUE(store.current().builtin());
  EXPECT_FALSE(store.previous());
  // The folder stays for what it is; a fresh install with a good signature
  // puts the release back.
  const Release again = store.install(newer.manifest, newer.archive, sign_manifest(key, newer.manifest));
  store.activate(again);
  EXPECT_EQ(store.current().digest, second.digest);
}

TEST_F(SignedStore, ACacheWrittenWithoutKeysIsNotUsedAfterAnUpgradeAndABuildWithoutKeysReadsASignedOne) {
  const Made made = make("20261214.3", 3);
  {
    RendererStore plain(root.path(), builtin);
    plain.activate(plain.install(made.manifest, made.archive));
  }
  // The keyless install was given no signature, so a store with keys does not count that release.
  EXPECT_TRUE(keyed().current().builtin());

  RendererStore store = keyed();
  const Release release = store.install(made.manifest, made.archive, sign_manifest(key, made.manifest));
  // There is no activate here: the selection written by the keyless store still names this digest,
  // and adding the signature makes it count again.
  EXPECT_EQ(store.current().digest, release.digest);
  // The kept signature is the store's own file: a build without keys still
  // finds the cache complete.
  RendererStore plain(root.path(), builtin);
  EXPECT_EQ(plain.current().digest, release.digest);
}

// Kept, they would hold the cache's budget for good.
TEST_F(SignedStore, IntactReleasesWithoutASignatureAreCollectedDamagedOnesAreLeft) {
  std::vector<Made> made;
  for (int serial = 1; serial <= 3; ++serial) made.push_back(make("20261214." + std::to_string(serial), serial));
  std::string damaged;
  {
    RendererStore plain(root.path(), builtin);
    for (const Made& m : made) plain.activate(plain.install(m.manifest, m.archive));
    damaged = plain.current().digest;
  }
  // The digest is the release's folder name. Altering index.html makes the third release damaged,
  // while the first two stay intact and merely unsigned.
  write_file_atomic(root.path() / "renderer-updates" / "releases" / damaged / "index.html", "altered");

  RendererStore store = keyed();
  const Made signed_release = make("20261214.4", 4);
  const Release release =
      store.install(signed_release.manifest, signed_release.archive, sign_manifest(key, signed_release.manifest));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store.cache())) left.push_back(entry.path().filename().string());
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {release.digest, damaged};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace velgora
