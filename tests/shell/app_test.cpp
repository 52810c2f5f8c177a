#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <QApplication>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/errors.hpp"
#include "overlay_server/public_server.hpp"
#include "shell/app.hpp"
#include "shell_core/instance_lock.hpp"
#include "shell_core/startup.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path BUILTIN = fs::path(SOURCE_ROOT) / "server" / "public" / "club" / "broadcast-renderer";

// Both paths are made canonical first, so a symbolic link or a ".." in one of them does not make
// equal directories differ.
TEST(Program, BuiltinDesignOfADevelopmentRunIsTheSourceTree) {
  EXPECT_EQ(fs::weakly_canonical(builtin_design_for_this_program()), fs::weakly_canonical(BUILTIN));
  EXPECT_TRUE(fs::exists(BUILTIN / "index.html"));
}

// The box only records its text; a modal box would block the test until someone answered it. Each
// test gets its own directory and so its own lock.
class OperatorStart : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> boxes;
  ErrorBox box = [this](const std::string& text) { boxes.push_back(text); };
};

TEST_F(OperatorStart, RunsTheWindowWithTheServerUntilTheWindowGoes) {
  auto* window = new MainWindow();
  // Destroying the window ends the event loop, and that is what lets run_operator return below.
  QObject::connect(window, &QObject::destroyed, qApp, &QCoreApplication::quit);
  QString title;
  bool minimised_not_closed = false;
  QTimer::singleShot(200, [&] {
    title = window->windowTitle();
    window->close();
    minimised_not_closed = window->isVisible() || window->isMinimized();
    // The page's state is reachable on the loopback server while the window runs.
    auto* tabs = window->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->tabText(0), QString::fromUtf8("Плашки"));
    // This comes last in the callback because the lines above still use the window; it triggers
    // the quit connected at the top.
    delete window;
  });
  // A second start while this one runs is refused with its own text.
  QTimer::singleShot(100, [&] { EXPECT_THROW(acquire_instance(dir.path()), OperationFailed); });
  EXPECT_EQ(run_operator(window, dir.path(), BUILTIN, box), 0);
  EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0]);
  EXPECT_EQ(title, QString::fromUtf8("Velgora — только плашки"));
  EXPECT_TRUE(minimised_not_closed);
  // The lock is free again once the loop has returned.
  EXPECT_NO_THROW(acquire_instance(dir.path()));
}

TEST_F(OperatorStart, SecondInstanceShowsItsBoxAndAddsAByte) {
  // The handle stays in scope for the whole test, so the lock is held while run_operator tries to
  // take it.
  InstanceHandle first = acquire_instance(dir.path());
  auto* window = new MainWindow();
  QPointer<MainWindow> watch(window);
  EXPECT_EQ(run_operator(window, dir.path(), BUILTIN, box), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Плашки уже запущены. Откройте окно программы");
  EXPECT_TRUE(watch.isNull()) << "the window is destroyed after the box";
  // Two attempts on the lock leave two bytes: one from the holder and one from the refused start.
  EXPECT_EQ(fs::file_size(dir.path() / "instance.lock"), 2u);
}

TEST_F(OperatorStart, ABuiltinDesignTheServerRejectsGetsTheFixedText) {
  dir.write("design/index.html", "x");
  dir.write("design/graphic.js", "x");
  dir.write("design/graphic.css", "x");
  dir.write("design/card-model.mjs", std::string(9 << 20, 'x'));
  auto* window = new MainWindow();
  EXPECT_EQ(run_operator(window, dir.path(), dir.path() / "design", box), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], STARTUP_FAILURE_TEXT);
  // The failed start released its lock with the process's handle.
  EXPECT_NO_THROW(acquire_instance(dir.path()));
}

#ifdef __linux__
// A child with cores allowed, in `folder`, under the umask most desktops
// have; it runs the program when `program` is given, and waits otherwise.
pid_t start_child(const fs::path& folder, const fs::path& home, const char* program) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.rfind("HOME=", 0) != 0 && text.rfind("LOCALAPPDATA=", 0) != 0) environment.push_back(text);
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  // The child's end closes once it is set up (at the exec, or before it
  // waits), so no signal can come before its core limit is raised.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::umask(022);
    const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
    ::setrlimit(RLIMIT_CORE, &unlimited);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    if (program == nullptr) {
      ::close(ready[1]);
      for (;;) ::pause();
    }
    char* argv[] = {const_cast<char*>(program), nullptr};
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return child;
}

// Whether the child, ended by a crash, left a core.
bool crashed_with_core(pid_t child, const fs::path& folder) {
  ::kill(child, SIGSEGV);
  int status = 0;
  ::waitpid(child, &status, 0);
  bool file = false;
  for (const auto& entry : fs::directory_iterator(folder))
    file = file || entry.path().filename().string().rfind("core", 0) == 0;
  return WIFSIGNALED(status) && (WCOREDUMP(status) || file);
}

// The real program, started as the operator starts it: what it makes under
// the storage root is the operator's alone, and a crash leaves no core with
// the device token and the capability in it.
TEST(RunningProgram, KeepsItsFilesPrivateAndLeavesNoCore) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path root = home / ".local" / "share" / "Velgora" / "GraphicsOnly";
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755));  // as an earlier version left it
  fs::create_directories(dir.path() / "control");
  fs::create_directories(dir.path() / "program");

  // Cores are written on this machine at all: a plain process leaves one.
  const bool cores_written =
      crashed_with_core(start_child(dir.path() / "control", home, nullptr), dir.path() / "control");

  const pid_t program = start_child(dir.path() / "program", home, VELGORA_EXE);
  ASSERT_GT(program, 0);
  const std::vector<fs::path> expected = {root / "instance.lock", root / "obs-source.json", root / "artwork-cache",
                                          root / "renderer-updates" / "releases"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto all_there = [&] {
    for (const auto& path : expected) {
      if (!fs::exists(path)) return false;
    }
    return true;
  };
  while (!all_there() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(all_there()) << "the program did not start";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms(0700)) << "the existing root";
  std::size_t folders = 0, files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto mode = entry.symlink_status().permissions() & fs::perms::all;
    if (entry.is_directory()) {
      ++folders;
      EXPECT_EQ(mode, fs::perms(0700)) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(mode, fs::perms(0600)) << entry.path();
    }
  }
  EXPECT_GE(folders, 3u);
  EXPECT_GE(files, 2u);

  // Not dumpable: the kernel gives the process's own /proc entries to root,
  // so another process of the same user cannot read its environment (as
  // root the difference does not show; the crash below does).
  if (::getuid() != 0) {
    const std::string environ_path = "/proc/" + std::to_string(program) + "/environ";
    EXPECT_EQ(::access(environ_path.c_str(), R_OK), -1);
  }
  if (!cores_written) {
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    GTEST_SKIP() << "this machine writes no cores; the program's own flag is not seen";
  }
  EXPECT_FALSE(crashed_with_core(program, dir.path() / "program"));
}
#endif

}  // namespace
}  // namespace velgora
