// The operator's program while the credential store waits for a person. Run
// by keyring_self_check.sh inside a session whose login keyring is locked
// (its unlock prompt then stays open on the display) or whose Secret Service
// never answers: the window appears without waiting, the game line says what
// it waits for, and the quit button ends everything within its bounds.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "game/graphics_session.hpp"
#include "shell/app.hpp"
#include "shell/window_test_support.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path BUILTIN = fs::path(SOURCE_ROOT) / "server" / "public" / "club" / "broadcast-renderer";

// Whether the system's prompter runs on this session's bus: the keyring's
// unlock prompt is open.
bool prompt_open() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) return false;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string command = testing::slurp(entry.path() / "cmdline");
    if (command.find("gcr-prompter") == std::string::npos) continue;
    if (testing::slurp(entry.path() / "environ").find(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus) !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(KeyringPrompt, TheWindowShowsAndQuitsWithinItsBoundsWhileTheStoreWaits) {
  testing::TempDir root;
  QPointer<MainWindow> window = new MainWindow();
  const auto building = Clock::now();
  auto app = std::make_unique<App>(
      *window, root.path(), BUILTIN, App::SessionFactory{}, testing::no_updates(),
      [](const QString&, const QString&) { return true; },
      [](const std::string& text) { ADD_FAILURE() << "error box: " << text; });
  EXPECT_LT(Clock::now() - building, 2s) << "the window waited for the store";
  EXPECT_TRUE(window->isVisible());

  const QString waiting = QString::fromUtf8(GraphicsSession::STORE_WAIT_TEXT);
  ASSERT_TRUE(testing::pump_events_until([&] { return app->widgets().game_text->text() == waiting; }, 5s))
      << app->widgets().game_text->text().toStdString();
  if (std::getenv("VELGORA_EXPECT_PROMPT") != nullptr) {
    EXPECT_TRUE(testing::pump_events_until(prompt_open, 10s)) << "the keyring's unlock prompt never opened";
  }
  // Still waiting a while later: nothing but the store's answer ends the wait.
  testing::pump_events_for(1500ms);
  EXPECT_EQ(app->widgets().game_text->text(), waiting);

  const auto quitting = Clock::now();
  app->widgets().quit->click();
  EXPECT_TRUE(app->closing());
  app.reset();
  testing::pump_events_until([&] { return window.isNull(); }, 2s);
  const auto took = Clock::now() - quitting;
  // The game session's own bound on closing is 4 s; the store's call is
  // interrupted at once, so the end comes well inside it.
  EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(window.isNull()) << "the window was not destroyed";
  if (window) delete window.data();
}

}  // namespace
}  // namespace velgora
