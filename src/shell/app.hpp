#pragma once

#include <QMainWindow>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velgora {

class PublicServer;

// The main window: its close button can be turned into minimising.
class MainWindow : public QMainWindow {
 public:
  using QMainWindow::QMainWindow;
  void set_minimise_on_close(bool value) { minimise_on_close_ = value; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool minimise_on_close_ = false;
};

// The operator window and the owner of every component for the life of the
// process.
class App {
 public:
  App(MainWindow& window, std::filesystem::path root, std::filesystem::path assets);
  ~App();

  PublicServer& server() { return *server_; }

 private:
  MainWindow& window_;
  std::filesystem::path root_;
  std::unique_ptr<PublicServer> server_;
};

using SelfCheck = std::function<void(const std::filesystem::path& output)>;
using ErrorBox = std::function<void(const std::string& text)>;

// The guarded steps of a normal start on an existing `window` and storage
// root: take the lock, build the window's content, run the event loop until
// the window is destroyed. A failure is shown through `error_box` and the
// window destroyed. Returns the exit status.
int run_operator(MainWindow* window, const std::filesystem::path& root, const std::filesystem::path& assets,
                 const ErrorBox& error_box);

// Where this program finds its built-in design.
std::filesystem::path builtin_design_for_this_program();

// The program: the self-check for `--self-check <output>`, otherwise the
// operator window until it is destroyed. Returns the exit status.
int run_program(int argc, char** argv, const SelfCheck& self_check);

// The self-check of this build.
void default_self_check(const std::filesystem::path& output);

}  // namespace velgora
