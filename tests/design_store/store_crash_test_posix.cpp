// A store killed with SIGKILL at every step of an install and an activation
// leaves the old or the new selection, never a damaged one, and the next
// start serves a verified design and installs again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "design/renderer_store.hpp"
#include "support/release_maker.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The four core files and three assets: seven files to write.
fs::path design(const TempDir& dir, const std::string& name) {
  return testing::small_design(dir, name, name, {16, 16, 16});
}

struct Row {
  std::string step;
  // Counts from 1 over the reports of this step name: {"file", 4} lets three "file" reports pass
  // and kills the child at the fourth.
  int nth;
  bool damaged_destination = false;  // the new release's folder exists, broken
};

TEST(StoreCrash, AKillAtAnyStepLeavesAnOldOrNewSelectionAndAWorkingStore) {
  TempDir sources;
  const fs::path builtin = design(sources, "builtin");
  const auto [old_manifest, old_archive] = bundle(design(sources, "20261007.1"), "20261007.1", 1);
  const auto [new_manifest, new_archive] = bundle(design(sources, "20261007.2"), "20261007.2", 2);
  const fs::path manifest_file = sources.write("new.json", new_manifest.dump());
  const fs::path archive_file = sources.write("new.zip", new_archive);
  // The store names a release's folder by this digest, so the test can plant a broken folder at
  // the exact place where the child will install.
  const std::string new_digest = sha(canonical(new_manifest));

  const std::vector<Row> rows = {{"stage", 1},     {"file", 1},        {"file", 4},
                                 {"file", 7},      {"description", 1}, {"place", 1},
                                 {"selection", 1}, {"aside", 1, true}, {"place", 1, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step + " " + std::to_string(row.nth) + (row.damaged_destination ? " (damaged)" : ""));
    TempDir root;
    std::string old_selection;
    {
      // This store goes out of scope before the child starts, so two stores never work on the same
      // root at once.
      RendererStore store(root.path(), builtin);
      store.activate(store.install(old_manifest, old_archive));
      old_selection = testing::slurp(store.pointer());
      if (row.damaged_destination) root.write("renderer-updates/releases/" + new_digest + "/index.html", "half");
    }
    // With exec the child replaces the shell that system starts, so the status carries the child's
    // own signal. A shell that stayed in between could report the kill as an ordinary exit code,
    // and the check below would fail.
    const std::string command = "exec " + std::string(VELGORA_STORE_CHILD) + " '" + root.path().string() + "' '" +
                                builtin.string() + "' '" + manifest_file.string() + "' '" + archive_file.string() +
                                "' " + row.step + " " + std::to_string(row.nth);
    const int status = std::system(command.c_str());
    // A child that never reaches the nth report exits normally and fails here, so a row cannot
    // pass without a kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not stopped: " << status;

    RendererStore store(root.path(), builtin);
    const std::string selection = testing::slurp(store.pointer());
    const Release current = store.current();
    // Byte equality with the saved pointer file means the old release must be current; any other
    // content must parse and name the new one.
    if (selection == old_selection) {
      EXPECT_EQ(current.digest, sha(canonical(old_manifest)));
    } else {
      EXPECT_EQ(parse_json(selection)["active"], new_manifest);
      EXPECT_EQ(current.digest, new_digest);
    }
    EXPECT_NO_THROW(store.cached(*current.metadata));
    // The next start installs and activates as if nothing had happened, and
    // what the crash left is gone.
    const Release release = store.install(new_manifest, new_archive);
    store.activate(release);
    EXPECT_EQ(store.current().digest, new_digest);
    for (const auto& entry : fs::directory_iterator(store.cache())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(matches_digest(name)) << name;
    }
    // A search with rfind from position 0 gives 0 just for names that begin with the prefix, so a
    // leftover temporary selection file fails the test.
    for (const auto& entry : fs::directory_iterator(store.root())) {
      EXPECT_NE(entry.path().filename().string().rfind(".selection-", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace velgora
