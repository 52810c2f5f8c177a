// The design store on a real folder: releases made with `bundle` from small
// design folders, installed, activated, rolled back, tampered with on disk,
// planted links and what a crash leaves behind.
#include "design/renderer_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "obs/obs_test_util.hpp"
#include "support/links.hpp"
#include "support/release_maker.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using testing::Made;
using testing::make_release;
using testing::small_design;
using testing::TempDir;

// Checks the design store end to end through its public calls, judging it by returned releases,
// error texts and what lies on disk. Each test gets its own storage root and a folder of design
// sources; make packs a design into a manifest and archive, install hands both to the store, and
// activate then records the choice in selection.json, from which current and previous are read.
// Installing alone leaves that choice untouched, so tests must activate before they expect a
// release to be current. The table tests give each row a new root, so damage from one row cannot
// reach the next.
class StoreTest : public ::testing::Test {
 protected:
  // A small design of `revision`, its bytes its own, with `assets` of those sizes.
  Made make(const std::string& revision, std::int64_t serial, const std::vector<std::size_t>& assets = {}) {
    // The revision serves both as the source folder name and as the content text, so releases of
    // different revisions made in one test do not share a folder or a digest.
    return make_release(small_design(sources, revision, revision, assets), revision, serial);
  }
  RendererStore& store() {
    // Built on first use, so a test can prepare the root beforehand. Resetting store_ makes the
    // next call open a new store on whatever the folder has become.
    if (!store_) store_ = std::make_unique<RendererStore>(root.path(), builtin_folder);
    return *store_;
  }
  Release install(const Made& m) { return store().install(m.manifest, m.archive); }
  // Raw bytes rather than parsed JSON, so a test can tell an untouched file from one rewritten
  // with equal meaning. Use it after an activation, which creates the file.
  std::string selection() { return testing::slurp(store().pointer()); }
  std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with a literal list. Subfolders are listed by name but not entered.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir root;
  TempDir sources;
  // This initializer uses sources, so it must stay declared after it; members are initialised in
  // declaration order.
  fs::path builtin_folder = small_design(sources, "builtin", "built-in");
  // Declared last and so destroyed first, while the folders it works on still exist.
  std::unique_ptr<RendererStore> store_;
};

TEST_F(StoreTest, AFreshStoreServesTheBuiltInDesign) {
  const Release current = store().current();
  EXPECT_TRUE(fs::is_directory(root.path() / "renderer-updates" / "releases"));
  EXPECT_TRUE(current.builtin());
  EXPECT_EQ(current.revision, "Встроенное");
  EXPECT_EQ(current.serial, 0);
  // The expected digest is rebuilt by hand: each core file name maps to the hash of its bytes, and
  // the canonical text of that object is hashed again. Renaming or editing a core file therefore
  // changes it.
  Json digests = Json::object();
  for (std::string_view core : CORE) {
    digests[std::string(core)] = sha(testing::slurp(builtin_folder / std::string(core)));
  }
  EXPECT_EQ(current.digest, sha(canonical(digests)));
  // Assets of the built-in folder do not change its digest.
  sources.write("builtin/assets/x.png", "x");
  // A second store on the same root reads the folder after the asset was added, so the result
  // cannot come from something the first store remembered.
  EXPECT_EQ(RendererStore(root.path(), builtin_folder).builtin().digest, current.digest);
  EXPECT_FALSE(store().previous());
  // With no selection there is no hold to respect, so serial 1 may be activated automatically.
  EXPECT_TRUE(store().automatic_allowed(install(make("20261007.1", 1))));
}

TEST_F(StoreTest, AnUnusableSelectionIsIgnoredAsAWhole) {
  const Release n = install(make("20261007.1", 1));
  store().activate(n);
  const std::string good = selection();
  // One byte over the size limit, JSON cut off in the middle, and valid JSON that is an array
  // instead of an object.
  for (const std::string& bad : {std::string(65537, ' '), std::string("{\"active\":"), std::string("[1,2]")}) {
    write_file_atomic(store().pointer(), bad);
    // The installed release is still intact in the cache, yet it is not picked up: without a
    // readable selection nothing says it was chosen.
    EXPECT_TRUE(store().current().builtin());
    EXPECT_FALSE(store().previous());
  }
  // 65536 bytes are still read.
  std::string padded = good;
  // The spaces go just before the closing brace, where JSON permits whitespace, so the meaning
  // stays the same. A selection of 300 bytes would get 65236 spaces, 65536 in total.
  padded.insert(padded.size() - 1, std::string(65536 - good.size(), ' '));
  write_file_atomic(store().pointer(), padded);
  EXPECT_EQ(store().current().digest, n.digest);
}

TEST_F(StoreTest, ActivateAndRollBackWithTheHoldSerial) {
  const Release p = install(make("20261007.4", 4));
  store().activate(p);
  const Release n = install(make("20261007.5", 5));
  // Installing the second release has not touched the selection. The active release is stored with
  // its whole metadata, the built-in design only as a marker.
  EXPECT_EQ(selection(),
            canonical(Json{{"active", *p.metadata}, {"holdSerial", 0}, {"previous", {{"builtin", true}}}}));
  EXPECT_TRUE(store().previous()->builtin());
  store().activate(n);
  EXPECT_EQ(store().current().digest, n.digest);
  EXPECT_EQ(store().previous()->digest, p.digest);

  // The second argument marks a rollback: active and previous swap places, and the serial of the
  // release being left becomes the hold.
  store().activate(*store().previous(), true);
  EXPECT_EQ(store().current().digest, p.digest);
  EXPECT_EQ(store().previous()->digest, n.digest);
  EXPECT_EQ(store()._selection()["holdSerial"], 5);
  // A release must have a serial above the hold to be activated automatically: 5 against a hold of
  // 5 is refused, and 6 passes on the next line, even for a hand-made release that was never
  // installed.
  EXPECT_FALSE(store().automatic_allowed(n));
  EXPECT_TRUE(store().automatic_allowed(Release{{}, "", "x", 6, Json::object()}));

  // This swap leaves serial 4 for serial 5, but the hold stays at 5. Lowering it to 4 would let
  // release 5 count as new again.
  store().activate(*store().previous(), true);
  EXPECT_EQ(store().current().digest, n.digest);
  EXPECT_EQ(store()._selection()["holdSerial"], 5);

  // Activating the current release writes nothing, and keeps the hold.
  const std::string before = selection();
  store().activate(n);
  EXPECT_EQ(selection(), before);
  // The exact listing also proves that the temporary files used for writing the selection are
  // gone.
  EXPECT_TRUE(entries(store().root()) == (std::vector<std::string>{"releases", "selection.json"}));
}

TEST_F(StoreTest, AHoldThatIsNoIntegerStopsAutomaticActivationAndARollbackReplacesIt) {
  const Release p = install(make("20261007.4", 4));
  store().activate(p);
  const Release n = install(make("20261007.5", 5));
  store().activate(n);
  Json odd = store()._selection();
  // A string in place of a number. If it were taken as a missing hold, that is 0, serial 5 would
  // pass the check below.
  odd["holdSerial"] = "7";
  write_file_atomic(store().pointer(), canonical(odd));
  EXPECT_FALSE(store().automatic_allowed(n));
  store().activate(p, true);
  // The unusable hold is dropped, not converted: the result is 5, the serial of the release being
  // left, and not 7.
  EXPECT_EQ(store()._selection()["holdSerial"], 5);
}

TEST_F(StoreTest, ATamperedActiveReleaseFallsBackToThePreviousOne) {
  const Release p = install(make("20261007.4", 4));
  store().activate(p);
  const Release n = install(make("20261007.5", 5));
  store().activate(n);
  const fs::path file = n.directory / "graphic.js";
  std::string bytes = testing::slurp(file);
  // Flipping one bit keeps the file size, so only a check of the contents can notice the change.
  bytes[0] ^= 1;
  // Lets the overwrite succeed even where the stored file is read-only.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  {
    // The inner scope closes the stream, so the changed bytes are on disk before the store reads
    // them.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  EXPECT_EQ(store().current().digest, p.digest);
  // The previous release now stands in as current, so it is not offered a second time as the one
  // to go back to.
  EXPECT_FALSE(store().previous());
  // Asking for this release directly reports the damage, while current falls back without an
  // error.
  EXPECT_FAILS_WITH(store().cached(*n.metadata), InvalidValue, "Кэш оформления повреждён");
  // Both damaged: the built-in design.
  fs::remove(p.directory / "index.html");
  EXPECT_TRUE(store().current().builtin());
}

TEST_F(StoreTest, ACacheFolderChangedOnDiskIsRefusedWithItsText) {
  const Made made = make("20261007.1", 1, {100});
  struct Row {
    std::string label;
    std::function<void(const fs::path&)> change;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"a hidden extra file", [](const fs::path& f) { std::ofstream(f / "assets" / ".x") << "x"; },
       "Состав кэша оформления изменён"},
      {"a file gone", [](const fs::path& f) { fs::remove(f / "assets" / "a0.png"); }, "Состав кэша оформления изменён"},
      {"a design file that is a link",
       [](const fs::path& f) {
         // The file moves beside the release folder and is linked back, so its bytes still read
         // the same. What gets refused is the link itself, not the content.
         fs::rename(f / "graphic.css", f / ".." / "graphic.css.outside");
         testing::make_link(f / ".." / "graphic.css.outside", f / "graphic.css");
       },
       "Неверный файл оформления"},
      {"assets as a link",
       [](const fs::path& f) {
         fs::rename(f / "assets", f / ".." / "assets.outside");
         testing::make_link(f / ".." / "assets.outside", f / "assets");
       },
       "Неверный каталог оформления"},
      {"the description edited",
       [](const fs::path& f) {
         Json d = Json::parse(testing::slurp(f / "release.json"));
         // The description stays valid JSON with all its old values; one additional key is enough
         // to have it refused.
         d["extra"] = 1;
         std::ofstream(f / "release.json", std::ios::trunc) << d.dump();
       },
       "Описание кэша оформления повреждено"},
      {"the description not JSON", [](const fs::path& f) { std::ofstream(f / "release.json", std::ios::trunc) << "{"; },
       "Описание кэша оформления повреждено"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Some environments show a link to a file as the file itself, which leaves nothing to detect.
    // The row with a linked folder still runs there.
    if (row.label == "a design file that is a link" && !testing::file_links_visible()) continue;
    TempDir other;
    RendererStore fresh(other.path(), builtin_folder);
    const Release r = fresh.install(made.manifest, made.archive);
    row.change(r.directory);
    // The manifest comes from the release maker, so the expectation does not depend on the
    // release.json that a row may have altered.
    EXPECT_FAILS_WITH(fresh.cached(made.manifest), InvalidValue, row.text);
  }
}

// A release large enough to be hashed on several threads still gets the
// verdict of checking its files one after the other: the first failing file
// in the order of names decides the text.
TEST_F(StoreTest, ALargeReleaseGetsTheVerdictOfItsFirstFailingFile) {
  const Made made = make("20261007.1", 1, {400000, 400000, 400000});
  auto flip = [](const fs::path& file) {
    // The middle byte is changed and the length kept, so the damage shows only once the file is
    // hashed.
    std::string bytes = testing::slurp(file);
    bytes[bytes.size() / 2] ^= 1;
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  auto link_in_place = [](const fs::path& file) {
    // From assets, two levels up is the folder that holds the releases. The moved file is thus
    // outside the release and does not count as an extra file in it, which would be a different
    // error.
    fs::rename(file, file.parent_path() / ".." / ".." / (file.filename().string() + ".outside"));
    testing::make_link(file.parent_path() / ".." / ".." / (file.filename().string() + ".outside"), file);
  };
  {
    TempDir other;
    RendererStore fresh(other.path(), builtin_folder);
    const Release r = fresh.install(made.manifest, made.archive);
    const VerifiedRelease v = fresh.verified(*r.metadata);
    // Three assets and four other files. The map is keyed by path relative to the release folder,
    // and the loop below shows that it carries the very bytes on disk.
    ASSERT_EQ(v.files.size(), 7u);
    for (const auto& [name, bytes] : v.files) EXPECT_EQ(bytes, testing::slurp(r.directory / name)) << name;
  }
  struct Row {
    std::string label;
    std::function<void(const fs::path&)> change;
    std::string text;
    bool links;
  };
  const std::vector<Row> rows = {
      {"the first asset", [&](const fs::path& f) { flip(f / "assets" / "a0.png"); }, "Кэш оформления повреждён", false},
      {"the last asset", [&](const fs::path& f) { flip(f / "assets" / "a2.png"); }, "Кэш оформления повреждён", false},
      {"the last core file", [&](const fs::path& f) { flip(f / "index.html"); }, "Кэш оформления повреждён", false},
      {"a damaged file before a link",
       [&](const fs::path& f) {
         // a0.png sorts before a2.png, so the damage must be reported although the link may be
         // found sooner by another thread.
         flip(f / "assets" / "a0.png");
         link_in_place(f / "assets" / "a2.png");
       },
       "Кэш оформления повреждён", true},
      {"a link before a damaged file",
       [&](const fs::path& f) {
         // The same two faults with the files swapped: now the link comes first in name order and
         // its text must win.
         link_in_place(f / "assets" / "a0.png");
         flip(f / "assets" / "a2.png");
       },
       "Неверный файл оформления", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.links && !testing::file_links_visible()) continue;
    TempDir other;
    RendererStore fresh(other.path(), builtin_folder);
    const Release r = fresh.install(made.manifest, made.archive);
    row.change(r.directory);
    EXPECT_FAILS_WITH(fresh.cached(made.manifest), InvalidValue, row.text);
    // Both ways of reading a release must agree on the verdict, whether or not the caller wants
    // the file bytes.
    EXPECT_FAILS_WITH(fresh.verified(*r.metadata), InvalidValue, row.text);
  }
}

TEST_F(StoreTest, InstallingACachedReleaseWritesNothingAndADamagedOneIsReplaced) {
  const Made made = make("20261007.1", 1);
  const Release first = install(made);
  // Rewriting the same bytes would leave the content equal, so the write time is what reveals an
  // unneeded write.
  const auto written = fs::last_write_time(first.directory / "release.json");
  const Release again = install(made);
  EXPECT_EQ(again.digest, first.digest);
  EXPECT_EQ(fs::last_write_time(first.directory / "release.json"), written);

  // A missing file makes the cached copy unusable, so the next install has to unpack the archive
  // again. The digest is unchanged, and so the repaired release takes the same folder name.
  fs::remove(first.directory / "index.html");
  const Release repaired = install(made);
  EXPECT_NO_THROW(store().cached(made.manifest));
  EXPECT_EQ(repaired.digest, first.digest);
  // The damaged folder was moved aside and, being a leftover, collected.
  EXPECT_EQ(entries(store().cache()), (std::vector<std::string>{first.digest}));
}

TEST_F(StoreTest, TheBudgetCountsWhatMustStayAndLeftoversGoFirst) {
  // Current, previous and a pending release of nearly the largest size, and
  // still a fourth installs.
  const std::size_t big = MAX_EXPANDED - 4096;
  const Release a = install(make("20261007.1", 1, {big}));
  store().activate(a);
  const Release b = install(make("20261007.2", 2, {big}));
  store().activate(b);
  // With b active and a as previous, c is kept only because it is the latest install not yet
  // activated. The next install takes that place from it.
  const Release c = install(make("20261007.3", 3, {big}));
  EXPECT_NO_THROW(install(make("20261007.4", 4, {big})));
  // c is no longer pending, so it went to make room.
  EXPECT_FALSE(fs::exists(c.directory));

  // Junk that is no leftover of ours counts, and is never deleted.
  root.write("renderer-updates/big.bin", std::string(30 * 1024 * 1024, 'j'));
  // The junk cannot be removed, and neither can the current and previous releases, so the new
  // release does not fit and is refused.
  EXPECT_FAILS_WITH(install(make("20261007.5", 5, {3 * 1024 * 1024})), InvalidValue,
                    "Кэш оформления заполнен; рабочая версия сохранена");
  EXPECT_TRUE(fs::exists(root.path() / "renderer-updates" / "big.bin"));
  // rfind with position 0 returns 0 only for names that begin with the prefix, so this shows that
  // the refused install left no staging folder.
  for (const auto& name : entries(store().cache())) EXPECT_NE(name.rfind(".stage-", 0), 0u) << name;
}

TEST_F(StoreTest, ARollbackNeverDeletesThePendingRelease) {
  const Release p = install(make("20261007.4", 4));
  store().activate(p);
  const Release n = install(make("20261007.5", 5));
  store().activate(n);
  const Release offered = install(make("20261007.6", 6));
  // After the swap the offered release is neither current nor previous. Only its being pending
  // protects it from collection.
  store().activate(*store().previous(), true);
  EXPECT_NO_THROW(store().cached(*offered.metadata));
  EXPECT_NO_THROW(store().activate(offered));
}

TEST_F(StoreTest, CollectionClearsCrashLeftoversButNeverFollowsOrDeletesLinks) {
  const Release kept = install(make("20261007.1", 1));
  store().activate(kept);
  const Release obsolete = install(make("20261007.2", 2));
  const Release other = install(make("20261007.3", 3));  // obsolete is no longer pending
  (void)other;
  const fs::path cache = store().cache();
  // One leftover of each kind: a half-unpacked staging folder, a damaged release that was moved
  // aside, and a temporary selection file.
  root.write("renderer-updates/releases/.stage-abc/index.html", "half");
  root.write("renderer-updates/releases/.invalid-" + kept.digest + "-0123abcd/index.html", "old");
  root.write("renderer-updates/.selection-xyz", "{\"act");
  // Planted links: to a folder outside the store holding a valid-looking
  // release, a dangling one, and a staging folder holding a link.
  TempDir outside;
  fs::copy(kept.directory, outside.path() / "copy", fs::copy_options::recursive);
  // A name in the form of a digest makes the link look like an ordinary release folder to
  // collection.
  const std::string planted = std::string(64, 'e');
  testing::make_link(outside.path() / "copy", cache / planted);
  testing::make_link(outside.path() / "nothing", cache / std::string(64, 'd'));
  // (Under Wine a link to a file looks like the file itself, to us as to
  // any program there, so that case needs Windows or POSIX.)
  const bool file_links = testing::file_links_visible();
  if (file_links) {
    // The folder is real and matches the leftover prefix, but it holds a link, so emptying it must
    // stop short of that entry.
    fs::create_directories(cache / ".stage-link");
    testing::make_link(outside.path() / "copy" / "index.html", cache / ".stage-link" / "index.html");
  }
  // A leftover staging folder that is itself a link to a folder outside.
  fs::create_directories(outside.path() / "elsewhere");
  std::ofstream(outside.path() / "elsewhere" / "keep.txt") << "keep";
  testing::make_link(outside.path() / "elsewhere", cache / ".stage-junction");

  store().collect();
  EXPECT_FALSE(fs::exists(obsolete.directory));
  EXPECT_FALSE(fs::exists(cache / ".stage-abc"));
  EXPECT_FALSE(fs::exists(cache / (".invalid-" + kept.digest + "-0123abcd")));
  EXPECT_FALSE(fs::exists(root.path() / "renderer-updates" / ".selection-xyz"));
  // is_link looks at the entry itself. fs::exists would follow it and answer for the target, and
  // would be false for the dangling link even if that link were still there.
  EXPECT_TRUE(testing::is_link(cache / planted));
  if (testing::dangling_links_visible()) {
    EXPECT_TRUE(testing::is_link(cache / std::string(64, 'd')));
  }
  if (file_links) {
    EXPECT_TRUE(testing::is_link(cache / ".stage-link" / "index.html"));
  }
  EXPECT_TRUE(testing::is_link(cache / ".stage-junction"));
  EXPECT_TRUE(fs::exists(outside.path() / "copy" / "index.html"));
  // A recursive delete that went through the link would have removed this file.
  EXPECT_EQ(testing::slurp(outside.path() / "elsewhere" / "keep.txt"), "keep");
  EXPECT_NO_THROW(store().cached(*kept.metadata));
}

// A store folder replaced by a link: releases and the selection never land
// outside the storage root, and nothing there is deleted.
TEST_F(StoreTest, AFolderReplacedByALinkIsNeverWrittenInto) {
  const Made made = make("20261007.1", 1);
  for (const std::string folder : {"renderer-updates", "renderer-updates/releases"}) {
    TempDir fresh, outside;
    // For the nested case this creates a real renderer-updates, so that only releases is a link.
    // For the first case it is the root, which already exists.
    fs::create_directories((fresh.path() / folder).parent_path());
    testing::make_link(outside.path(), fresh.path() / folder);
    RendererStore linked(fresh.path(), builtin_folder);
    EXPECT_FAILS_WITH(linked.install(made.manifest, made.archive), InvalidValue, "Неверный каталог оформления");
    EXPECT_TRUE(entries(outside.path()).empty()) << folder;
    // Refusing to install does not stop the store from serving a design; the built-in one remains
    // available.
    EXPECT_EQ(linked.current().digest, linked.builtin().digest);
  }
  // A store that was whole, and whose folder became a link afterwards.
  const Release r = install(made);
  // Drops the store opened on the real folder, so the next call opens one that meets the link.
  store_.reset();
  TempDir outside;
  // The whole tree moves and the link takes its place, so every old path still resolves. A store
  // that looked only at whether its paths exist would notice nothing.
  fs::rename(root.path() / "renderer-updates", outside.path() / "moved");
  testing::make_link(outside.path() / "moved", root.path() / "renderer-updates");
  const std::vector<std::string> before = entries(outside.path() / "moved" / "releases");
  EXPECT_FAILS_WITH(store().activate(r), InvalidValue, "Неверный каталог оформления");
  // Collection does not throw here; it leaves the linked folder alone, as the unchanged listing
  // shows.
  store().collect();
  EXPECT_FALSE(fs::exists(outside.path() / "moved" / "selection.json"));
  EXPECT_EQ(entries(outside.path() / "moved" / "releases"), before);
}

#ifndef _WIN32
// What the store makes is the operator's alone, whatever the umask.
TEST_F(StoreTest, FoldersAndFilesArePrivate) {
  // With no mask, files and folders get exactly the mode they are created with, so a default that
  // is too open would show. The mask belongs to the whole process and is restored before the
  // checks.
  const mode_t before = ::umask(0);
  const Release r = install(make("20261007.1", 1, {100}));
  store().activate(r);
  ::umask(before);
  std::size_t folders = 0, files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root.path() / "renderer-updates")) {
    const auto mode = entry.status().permissions() & fs::perms::all;
    EXPECT_EQ(mode, fs::perms(entry.is_directory() ? 0700 : 0600)) << entry.path();
    // The conditional yields one of the two counters itself, so the increment applies to the
    // chosen one.
    ++(entry.is_directory() ? folders : files);
  }
  // Without lower bounds the loop would also pass on an empty folder, having compared nothing.
  EXPECT_GE(folders, 3u);  // releases, the release, its assets
  EXPECT_GE(files, 6u);
  // The iterator does not return the folder it starts from, so that one is checked separately.
  EXPECT_EQ(fs::status(root.path() / "renderer-updates").permissions() & fs::perms::all, fs::perms(0700));
}
#endif

TEST_F(StoreTest, AStorageRootDeeperThanTheClassicPathLimitWorks) {
  // Files of a release end up well past 260 characters, the limit of plain
  // paths on Windows.
  fs::path deep = root.path();
  // Each name has 41 characters, 9 before the run of x and 32 in it; with separators the eight
  // levels add 336 to the root path.
  for (int i = 0; i < 8; ++i) deep /= "folder-" + std::to_string(i) + "-" + std::string(32, 'x');
  fs::create_directories(deep);
  RendererStore deep_store(deep, builtin_folder);
  const Made first = make("20261007.1", 1, {1000});
  const Made second = make("20261007.2", 2, {1000});
  const Release a = deep_store.install(first.manifest, first.archive);
  // Confirms that the test really reaches the long paths it is about, whatever the length of the
  // temporary folder.
  EXPECT_GT(a.directory.native().size() + std::string("/assets/a0.png").size(), 400u);
  deep_store.activate(a);
  const Release b = deep_store.install(second.manifest, second.archive);
  deep_store.activate(b);
  EXPECT_EQ(deep_store.current().digest, b.digest);
  // An assertion that stops the test, because the next line dereferences the result.
  ASSERT_TRUE(deep_store.previous());
  EXPECT_EQ(deep_store.previous()->digest, a.digest);
  EXPECT_EQ(deep_store.verified(*b.metadata).files.at("assets/a0.png").size(), 1000u);
  deep_store.activate(*deep_store.previous(), true);
  EXPECT_EQ(deep_store.current().digest, a.digest);
  // The leftovers of a crash that deep are cleared too.
  const fs::path stage = deep_store.cache() / ".stage-deep" / "assets";
  fs::create_directories(stage);
  std::ofstream(stage / "a0.png") << "half";
  deep_store.collect();
  EXPECT_FALSE(fs::exists(deep_store.cache() / ".stage-deep"));
}

TEST_F(StoreTest, AnInstallRefusedByTheArchiveWritesNothing) {
  Made made = make("20261007.1", 1);
  // One flipped bit in the last byte, so the archive no longer matches its manifest.
  made.archive.back() ^= 1;
  EXPECT_THROW(install(made), InvalidValue);
  // The store creates the releases folder when it opens, so it can be listed even though nothing
  // was installed. Being empty, it holds no staging folder either.
  EXPECT_TRUE(entries(store().cache()).empty());
}

}  // namespace
}  // namespace velgora
