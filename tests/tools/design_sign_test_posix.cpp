// velgora-design-sign, the club's signing program, run as the club runs it:
// a key pair whose secret is the owner's alone and never lands in a git work
// tree, a signature the program's own checker accepts, and verification by
// either of two keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_release.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velgora {
namespace {

namespace fs = std::filesystem;

// `status` is the exit code, or -1 when the tool did not start or did not exit by itself; `out` is
// its standard output without the newlines at the end.
struct ToolRun {
  int status;
  std::string out;
};

// Runs the tool to its end. Its output goes through the file "stdout" in `scratch`, emptied on
// each run, and its error text is dropped.
ToolRun sign_tool(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path out_file = scratch / "stdout";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn wants pointers to non-const char; they borrow the strings in `args`, which outlive
  // the call.
  std::vector<char*> argv = {const_cast<char*>(VELGORA_DESIGN_SIGN)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, VELGORA_DESIGN_SIGN, &actions, nullptr, argv.data(), environ) != 0) return {-1, ""};
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(child, &status, 0);
  std::string out = read_file(out_file);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Death by a signal gives -1, so it cannot pass for the exit code 1 that the cases expect of a
  // refusal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Keys and published documents live in separate folders, made anew for each case.
class DesignSign : public ::testing::Test {
 protected:
  // Writes only the manifest to disk; the archive is not needed, as the signature is checked
  // against the manifest alone.
  fs::path published_manifest() {
    for (std::string_view core : CORE) work.write("design/" + std::string(core), "/* signed */");
    auto [value, archive] = bundle(work.path() / "design", "20261214.7", 7);
    // Published as a person would write it: indented, not canonical.
    const fs::path file = work.path() / "current.json";
    write_file_atomic(file, value.dump(2) + "\n");
    return file;
  }
  testing::TempDir work;
  testing::TempDir keys;
};

TEST_F(DesignSign, MakesAKeyPairSignsAndVerifiesAsTheProgramDoes) {
  const fs::path secret = keys.path() / "club.key";
  const ToolRun made = sign_tool({"keygen", secret.string()}, keys.path());
  ASSERT_EQ(made.status, 0);
  ASSERT_EQ(made.out.size(), 64u);
  struct stat info {};
  ASSERT_EQ(stat(secret.c_str(), &info), 0);
  // The mask leaves out the file type bits; the rest must be exactly read and write for the owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // What keygen printed is the public key, which `public` can derive again from the secret file.
  EXPECT_EQ(sign_tool({"public", secret.string()}, keys.path()).out, made.out);
  EXPECT_EQ(sign_tool({"keygen", secret.string()}, keys.path()).status, 1) << "an existing key is never replaced";

  const fs::path document = published_manifest();
  ASSERT_EQ(sign_tool({"sign", secret.string(), document.string()}, keys.path()).status, 0);
  const std::string signature = read_file(document.string() + ".sig");
  EXPECT_EQ(signature.size(), SIGNATURE_SIZE);
  // The program's checker accepts it for the manifest as published.
  const Json checked = manifest(ManifestBytes{read_file(document)});
  // The checker gets the parsed value, not the file's text, so the signature must hold whatever
  // the indentation.
  EXPECT_NO_THROW(verify_manifest(parse_design_keys(made.out), checked, signature));

  const fs::path next = keys.path() / "next.key";
  const ToolRun rotated = sign_tool({"keygen", next.string()}, keys.path());
  ASSERT_EQ(rotated.status, 0);
  EXPECT_EQ(sign_tool({"verify", made.out, document.string()}, keys.path()).status, 0);
  EXPECT_EQ(sign_tool({"verify", rotated.out, document.string()}, keys.path()).status, 1);
  // The key that does not match stands first, so this passes only if the tool goes on to the
  // second.
  EXPECT_EQ(sign_tool({"verify", rotated.out + "," + made.out, document.string()}, keys.path()).status, 0);

  // A manifest changed after signing no longer verifies.
  Json changed = parse_json(read_file(document));
  changed["note"] = "changed";
  write_file_atomic(document, changed.dump());
  // The .sig file is still the one made for the old content.
  EXPECT_EQ(sign_tool({"verify", made.out, document.string()}, keys.path()).status, 1);
}

TEST_F(DesignSign, RefusesASecretKeyInAWorkTreeOrReadableByOthers) {
  // An empty .git folder is the only mark of a work tree here. It lies one level above the key's
  // folder, so looking beside the key alone would not find it.
  fs::create_directories(work.path() / "repo" / ".git");
  fs::create_directories(work.path() / "repo" / "keys");
  const fs::path inside = work.path() / "repo" / "keys" / "club.key";
  EXPECT_EQ(sign_tool({"keygen", inside.string()}, keys.path()).status, 1);
  EXPECT_FALSE(fs::exists(inside));

  const fs::path secret = keys.path() / "club.key";
  ASSERT_EQ(sign_tool({"keygen", secret.string()}, keys.path()).status, 0);
  // Adds to the mode keygen set: 0600 becomes 0644.
  fs::permissions(secret, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const fs::path document = published_manifest();
  EXPECT_EQ(sign_tool({"sign", secret.string(), document.string()}, keys.path()).status, 1);
  // A refusal must leave no signature behind, not just report failure.
  EXPECT_FALSE(fs::exists(document.string() + ".sig"));
}

}  // namespace
}  // namespace velgora
