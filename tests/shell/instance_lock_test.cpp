#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/errors.hpp"
#include "shell_core/instance_lock.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velgora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::uintmax_t lock_size(const fs::path& root) { return fs::file_size(root / "instance.lock"); }

// A lock holder in another process, with a pipe to its standard input (closed
// to let it go) and one from its standard output.
class Holder {
 public:
  explicit Holder(const fs::path& root) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own input pipe, or it would never see end of
    // file when the parent closes its copy.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = LOCK_HOLDER;
    std::string folder = root.string();
    char* argv[] = {program.data(), folder.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Holder() {
    // Closing the pipe comes before wait(), because the child only leaves its read loop at end of
    // input; the other order would block forever.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) wait();
    ::close(stdout_);
  }
  std::string first_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void release() {
    ::close(stdin_);
    // Marks the descriptor as gone so that the destructor does not close the number again.
    stdin_ = -1;
  }
  void kill_hard() { ::kill(pid_, SIGKILL); }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child can be reaped once; -1 makes the destructor skip a second wait.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(InstanceLock, SecondAcquisitionInTheSameProcessIsRefused) {
  TempDir dir;
  InstanceHandle first = acquire_instance(dir.path());
  try {
    acquire_instance(dir.path());
    FAIL() << "second acquisition succeeded";
  } catch (const OperationFailed& e) {
    EXPECT_STREQ(e.what(), "Плашки уже запущены. Откройте окно программы");
  }
  EXPECT_EQ(lock_size(dir.path()), 2u);
  EXPECT_EQ(testing::slurp(dir.path() / "instance.lock"), "00");
  first.close();
  InstanceHandle again = acquire_instance(dir.path());
  EXPECT_TRUE(again.is_open());
  // Three attempts, three bytes: first, the refused one, and this one after close().
  EXPECT_EQ(lock_size(dir.path()), 3u);
}

TEST(InstanceLock, AnotherProcessHoldingTheLockRefusesUsAndViceVersa) {
  TempDir dir;
  {
    Holder holder(dir.path());
    ASSERT_EQ(holder.first_line(), "held");
    EXPECT_THROW(acquire_instance(dir.path()), OperationFailed);
    EXPECT_EQ(lock_size(dir.path()), 2u);
    holder.release();
    EXPECT_EQ(WEXITSTATUS(holder.wait()), 0);
  }
  InstanceHandle mine = acquire_instance(dir.path());
  Holder refused(dir.path());
  EXPECT_EQ(refused.first_line(), "Плашки уже запущены. Откройте окно программы");
  EXPECT_EQ(WEXITSTATUS(refused.wait()), 3);
  EXPECT_EQ(lock_size(dir.path()), 4u);
}

TEST(InstanceLock, AKilledHolderDoesNotBlockTheNextStart) {
  TempDir dir;
  Holder holder(dir.path());
  ASSERT_EQ(holder.first_line(), "held");
  holder.kill_hard();
  // Reaping makes sure the killed process is gone, and its descriptors with it, before the lock is
  // tried.
  holder.wait();
  InstanceHandle next = acquire_instance(dir.path());
  EXPECT_TRUE(next.is_open());
}

// A link planted under the name is not opened through: the outside file
// gets no byte and no lock, and the start fails as a file-system failure.
TEST(InstanceLock, ALinkUnderTheNameIsNotFollowed) {
  TempDir dir, outside;
  const fs::path target = outside.write("victim", "keep");
  fs::create_symlink(target, dir.path() / "instance.lock");
  EXPECT_THROW(acquire_instance(dir.path()), IoError);
  EXPECT_EQ(testing::slurp(target), "keep");
  // A dangling link is not created through either.
  fs::remove(dir.path() / "instance.lock");
  fs::create_symlink(outside.path() / "made", dir.path() / "instance.lock");
  EXPECT_THROW(acquire_instance(dir.path()), IoError);
  EXPECT_FALSE(fs::exists(outside.path() / "made"));
}

// No other account may read the lock file, and so none can hold its lock.
TEST(InstanceLock, TheFileIsTheOperatorsAlone) {
  TempDir dir;
  const mode_t before = ::umask(0);
  InstanceHandle handle = acquire_instance(dir.path());
  ::umask(before);
  EXPECT_EQ(fs::status(dir.path() / "instance.lock").permissions() & fs::perms::all, fs::perms(0600));
}

TEST(InstanceLock, UnwritableFolderIsAFileSystemFailureNotARefusal) {
  if (geteuid() == 0) {
    // Root ignores permission bits; a missing folder fails the open the same way.
    EXPECT_THROW(acquire_instance("/nonexistent/velgora/root"), IoError);
    return;
  }
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(acquire_instance(dir.path()), IoError);
}

}  // namespace
}  // namespace velgora
