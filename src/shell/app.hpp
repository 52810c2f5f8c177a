#pragma once

#include <QMainWindow>
#include <QObject>
#include <QString>
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "shell/ui_queue.hpp"
#include "shell/worker.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velgora {

class GraphicsSession;
class ObsAdapter;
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
  using Publish = std::function<void(OrderedJson)>;
  using Status = std::function<void(const std::string&)>;
  using SessionFactory =
      std::function<std::unique_ptr<GraphicsSession>(const std::filesystem::path& root, Publish, Status)>;
  // A yes/no question with a title and a text; true for yes.
  using Ask = std::function<bool(const QString& title, const QString& text)>;
  using Action = std::function<std::any()>;
  using Completion = std::function<void(const std::any& result)>;

  // The widgets the operator works with, for the composition and tests.
  struct Widgets {
    QLineEdit* port = nullptr;
    QLineEdit* password = nullptr;
    QLabel* obs_text = nullptr;
    QComboBox* scenes = nullptr;
    QLabel* game_text = nullptr;
    QLabel* pairing_hint = nullptr;
    QPushButton* connect = nullptr;
    QPushButton* prepare = nullptr;
    QPushButton* show = nullptr;
    QPushButton* hide = nullptr;
    QPushButton* repair = nullptr;
    QPushButton* quit = nullptr;
  };

  App(MainWindow& window, std::filesystem::path root, std::filesystem::path assets, SessionFactory session_factory = {},
      Ask ask = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  static std::unique_ptr<GraphicsSession> default_session(const std::filesystem::path& root, Publish publish,
                                                          Status status);

  // Hands `action` to the worker unless an action is queued or running.
  void submit(Action action, Completion completion);
  void connect();
  void prepare();
  void visibility(bool enabled);
  void repair();
  void quit();
  void drain();
  void shutdown();

  PublicServer& server() { return *server_; }
  ObsAdapter& obs() { return *obs_; }
  GraphicsSession& game() { return *game_; }
  UiQueue& queue() { return queue_; }
  const Widgets& widgets() const { return widgets_; }
  bool busy() const { return busy_; }
  bool closing() const { return closing_; }

 private:
  void build_window();
  void handle(const UiMessage& message);
  void schedule_drain();
  OrderedJson current_state() const;

  MainWindow& window_;
  // The context of the pending drain: it goes with this object, so no drain
  // can run on an App that failed to build or was destroyed without shutdown.
  std::unique_ptr<QObject> timers_ = std::make_unique<QObject>();
  std::filesystem::path root_;
  Ask ask_;
  UiQueue queue_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<PublicServer> server_;
  std::unique_ptr<ObsAdapter> obs_;
  std::unique_ptr<GraphicsSession> game_;
  bool busy_ = false;
  bool closing_ = false;
  bool stopped_ = false;
  Widgets widgets_;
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

// Loads Qt's own Russian texts (the buttons of question and error boxes, the
// entries' context menus) for the whole application: from the package beside
// the program, else from Qt's own translations. False when none was found.
bool install_russian_texts();

// The start-up error box: the product word as its title and `text`.
void show_error_box(const std::string& text);

// The program: the self-check for `--self-check <output>`, otherwise the
// operator window until it is destroyed. Returns the exit status.
int run_program(int argc, char** argv, const SelfCheck& self_check);

// The self-check of this build.
void default_self_check(const std::filesystem::path& output);

}  // namespace velgora
