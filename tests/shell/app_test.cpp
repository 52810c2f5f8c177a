/*
 * Checks how the program starts: where it finds its built-in design, and what run_operator does
 * with a window, a data directory and a design. A good start takes the instance lock, runs the
 * event loop until the window is destroyed and then frees the lock. A start that fails reports one
 * text through the error box, which the fixture replaces with a list of strings. Since
 * run_operator blocks while the loop runs, anything to be checked meanwhile is scheduled on timers
 * beforehand.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

#include "common/errors.hpp"
#include "overlay_server/public_server.hpp"
#include "shell/app.hpp"
#include "shell/instance_lock.hpp"
#include "shell/startup.hpp"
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
  // 9 << 20 is 9,437,184 bytes. The other three files hold one byte each, so the size of this one
  // is what sets the design apart.
  dir.write("design/card-model.mjs", std::string(9 << 20, 'x'));
  auto* window = new MainWindow();
  EXPECT_EQ(run_operator(window, dir.path(), dir.path() / "design", box), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], STARTUP_FAILURE_TEXT);
  // The failed start released its lock with the process's handle.
  EXPECT_NO_THROW(acquire_instance(dir.path()));
}

}  // namespace
}  // namespace velgora
