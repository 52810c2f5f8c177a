// A process killed while it rewrites the identity file leaves the previous
// file whole: the next start reads the same identity.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "obs/obs_adapter.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velgora {
namespace {

const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";

// Starts the rewriter on `root`; returns its id once it has finished one round.
pid_t start_rewriter(const std::filesystem::path& root) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = VELGORA_IDENTITY_REWRITER;
  const std::string folder = root.string();
  char* const args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char ready = 0;
  const bool started = spawned == 0 && ::read(out[0], &ready, 1) == 1;
  ::close(out[0]);
  if (!started) {
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("the rewriter did not start");
  }
  return pid;
}

TEST(ObsIdentityCrash, KillDuringARewriteLeavesTheIdentityWhole) {
  testing::TempDir root;
  const Json identity = ObsAdapter(root.path(), URL).identity();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_us(0, 20000);
  int torn_temporaries = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = start_rewriter(root.path());
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Killed, not ended by a failure of its own.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
      if (entry.path().filename() != ObsAdapter::IDENTITY_FILE) {
        ++torn_temporaries;
        std::filesystem::remove(entry.path());
      }
    }
    ASSERT_EQ(parse_json(testing::slurp(root.path() / ObsAdapter::IDENTITY_FILE)), identity);
    ASSERT_EQ(ObsAdapter(root.path(), URL).identity(), identity);
  }
  // Shows that kills did land between a write and its rename.
  RecordProperty("torn_temporaries", torn_temporaries);
}

}  // namespace
}  // namespace velgora
