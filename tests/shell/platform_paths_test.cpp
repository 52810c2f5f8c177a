/*
 * Checks where the application root and the built-in design folder are placed. Root cases run
 * through one parameterised test over a table of platform, environment and expected path, with the
 * home folder fixed at /home/op. Design cases pass in an executable path and a source path and
 * compare the folder chosen, with temporary folders standing for the installed layouts.
 */
#include <gtest/gtest.h>

#include "shell_core/platform_paths.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;

struct RootCase {
  // Becomes the suffix of the generated test's name, so GoogleTest needs it unique within the
  // table and made of letters, digits and underscores.
  const char* name;
  Platform platform;
  // Handed to the call as a plain map, so a case states its variables without changing those of
  // the process.
  std::map<std::string, std::string> environment;
  fs::path expected;
};

class ApplicationRootTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(ApplicationRootTest, PlacesTheRoot) {
  const auto& c = GetParam();
  EXPECT_EQ(application_root(c.platform, fs::path("/home/op"), c.environment), c.expected);
}

// The same LOCALAPPDATA of /data/local gives /data/local/Velgora/GraphicsOnly on Linux but leaves
// the macOS result under the home folder's Library. Setting only APPDATA counts as having no
// variable, even on Windows.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplicationRootTest,
    ::testing::Values(
        RootCase{"windows_localappdata",
                 Platform::Windows,
                 {{"LOCALAPPDATA", "C:/Users/op/AppData/Local"}},
                 fs::path("C:/Users/op/AppData/Local") / "Velgora" / "GraphicsOnly"},
        RootCase{"windows_without_variable",
                 Platform::Windows,
                 {{"APPDATA", "C:/x"}},
                 fs::path("/home/op/.local/share/Velgora/GraphicsOnly")},
        RootCase{"linux_without_variable", Platform::Linux, {}, fs::path("/home/op/.local/share/Velgora/GraphicsOnly")},
        RootCase{"linux_with_variable",
                 Platform::Linux,
                 {{"LOCALAPPDATA", "/data/local"}},
                 fs::path("/data/local/Velgora/GraphicsOnly")},
        RootCase{"other_platform", Platform::Other, {}, fs::path("/home/op/.local/share/Velgora/GraphicsOnly")},
        RootCase{"macos_ignores_variable",
                 Platform::MacOS,
                 {{"LOCALAPPDATA", "/data/local"}},
                 fs::path("/home/op/Library/Application Support/Velgora/GraphicsOnly")},
        RootCase{"macos", Platform::MacOS, {}, fs::path("/home/op/Library/Application Support/Velgora/GraphicsOnly")},
        RootCase{"cyrillic_base",
                 Platform::Windows,
                 {{"LOCALAPPDATA", "/Пользователь/AppData"}},
                 fs::path(u8"/Пользователь/AppData/Velgora/GraphicsOnly")}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares just the last two components, because what precedes them depends on the account running
// the test.
TEST(ApplicationRoot, DefaultsCreateNothing) {
  fs::path root = application_root();
  EXPECT_EQ(root.filename(), "GraphicsOnly");
  EXPECT_EQ(root.parent_path().filename(), "Velgora");
}

// No renderer folder exists near this executable path, so the answer comes from the source path:
// /repo/src/shell/app.cpp leads to /repo plus the server subfolder.
TEST(BuiltinDesign, DevelopmentRunUsesTheSourceTree) {
  testing::TempDir dir;
  fs::path exe = dir.path() / "build" / "src" / "shell" / "velgora-cards";
  fs::path source = fs::path("/repo/src/shell/app.cpp");
  EXPECT_EQ(builtin_design_directory(exe, source), fs::path("/repo/server/public/club/broadcast-renderer"));
}

// A packaged index.html wins over the source path, which is still passed in. The executables
// themselves are never created; their paths serve as starting points.
TEST(BuiltinDesign, InstalledRunUsesThePackagedData) {
  testing::TempDir dir;
  dir.write("prefix/share/velgora-cards/renderer/index.html", "x");
  fs::path exe = dir.path() / "prefix" / "bin" / "velgora-cards";
  EXPECT_EQ(builtin_design_directory(exe, "/repo/src/shell/app.cpp"),
            dir.path() / "prefix" / "share" / "velgora-cards" / "renderer");

  // Second layout: the renderer folder sits beside the executable instead of under share.
  dir.write("bundle/renderer/index.html", "x");
  EXPECT_EQ(builtin_design_directory(dir.path() / "bundle" / "velgora-cards.exe", "/repo/src/shell/app.cpp"),
            dir.path() / "bundle" / "renderer");
}

}  // namespace
}  // namespace velgora
