// The self-check: the built program run with --self-check as a packaged build
// would be (under Xvfb when the run has a display, with the keyring of the
// test services), and its failing checks in-process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "design/renderer_release.hpp"
#include "self_check/self_check.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velgora {
namespace {

namespace fs = std::filesystem;

const fs::path BUILTIN = fs::path(SOURCE_ROOT) / "server" / "public" / "club" / "broadcast-renderer";

// Runs the program with `arguments` and the environment changed by
// `unset`; returns its exit status.
int run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& unset = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    bool drop = false;
    for (const auto& name : unset) drop = drop || text.rfind(name + "=", 0) == 0;
    if (!drop) environment.push_back(text);
  }
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {VELGORA_EXE};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : args) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, VELGORA_EXE, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The self-check's own temporary folders (other tests running beside this
// one make and remove folders of their own).
std::set<std::string> scratch_folders() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("velgora-self-check-", 0) == 0 || name.rfind("velgora-instance-", 0) == 0) names.insert(name);
  }
  return names;
}

TEST(SelfCheckProgram, PassesWritesExactlyItsReportAndLeavesNothingBehind) {
  testing::TempDir dir;
  const fs::path output = dir.path() / "not" / "there" / "report.json";
  fs::create_directories(output.parent_path());
  write_file_atomic(dir.path() / "not" / "there" / "report.error.txt", "an old failure");
  fs::remove_all(dir.path() / "not");  // the output folder is made by the run
  const auto before = scratch_folders();
  ASSERT_EQ(run_program({"--self-check", output.string()}), 0);
  EXPECT_EQ(read_file(output), self_check_report());
  EXPECT_EQ(self_check_report().back(), '}') << "no final line feed";
  EXPECT_FALSE(fs::exists(output.parent_path() / "report.error.txt"));
  EXPECT_EQ(scratch_folders(), before) << "a temporary folder was left behind";
}

TEST(SelfCheckProgram, WithoutADisplayAnOldReportGoesAndTheErrorFileTellsWhy) {
  testing::TempDir dir;
  const fs::path output = dir.path() / "report.json";
  write_file_atomic(output, self_check_report());
  ASSERT_EQ(run_program({"--self-check", output.string()}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}), 1);
  EXPECT_FALSE(fs::exists(output)) << "an old report would read as a pass";
  EXPECT_NE(read_file(dir.path() / "report.error.txt").find("no_display"), std::string::npos);
}

TEST(SelfCheck, ABuiltInDesignWithoutACoreFileFailsAndWritesNoReport) {
  testing::TempDir dir;
  const fs::path broken = dir.path() / "design";
  fs::create_directories(broken);
  for (std::string_view name : CORE) {
    if (name != "graphic.js") write_file_atomic(broken / name, read_file(BUILTIN / name));
  }
  const fs::path output = dir.path() / "report.json";
  EXPECT_ANY_THROW(self_check(output, SelfCheckSetup{broken, {}}));
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace velgora
