#pragma once

#include <QMainWindow>
#include <QObject>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "composition/composition.hpp"
#include "shell/cards_panel.hpp"
#include "shell_core/instance_lock.hpp"

class QTimer;
class QWidget;

namespace velgora {

namespace controls {
class ControlPanel;
}
namespace design {
class RendererPanel;
}

// Shows the start-up error box's text to the operator.
using ErrorBox = std::function<void(const std::string& text)>;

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
// process: the components are the composition's, the three tabs are the
// window's own.
class App {
 public:
  using Publish = GameLink::Publish;
  using Status = GameLink::Status;
  using SessionFactory = Composition::SessionFactory;
  using UpdatesFactory = Composition::UpdatesFactory;
  // A yes/no question with a title and a text; true for yes.
  using Ask = std::function<bool(const QString& title, const QString& text)>;

  static constexpr const char* RECONNECT_REASON = "Переподключение OBS. После проверки включите Авто отдельно";
  static constexpr const char* SCENE_REASON = "Сцена выбрана оператором. Ручной режим";
  static constexpr const char* PREPARE_REASON = "Подготовка плашек. Ручной режим";
  static constexpr const char* REPAIR_REASON = "Переподключение игры. Ручной режим";
  static constexpr const char* RECEIVE_FAILED = "Не удалось применить обновление; рабочее оформление сохранено";
  // A lost OBS and its return, on the cards tab and the camera tab.
  static constexpr const char* LOST_TEXT = "Связь с OBS потеряна. Переподключаемся каждые 3 с";
  static constexpr const char* LOST_CONTROL =
      "Связь с OBS потеряна. Авто выключено; звук и ночь сохранены. Переподключаемся каждые 3 с";
  static constexpr const char* BACK_CARDS = "OBS снова подключён; плашки подтверждены. Авто выключено до вашей команды";
  static constexpr const char* BACK_NO_CARDS = "OBS снова подключён. Выберите сцену и подготовьте плашки";
  static constexpr const char* BACK_CARDS_FAILED = "OBS снова подключён, но плашки не подтверждены: ";
  static constexpr const char* BACK_CONTROL = "OBS снова подключён. Авто выключено до вашей команды";
  static constexpr const char* PASSWORD_REFUSED =
      "OBS не принял сохранённый пароль. Введите пароль и подключитесь заново";
  // The pause between two automatic attempts to connect a lost OBS again.
  static constexpr int RETRY_MS = 3000;

  // The widgets of the cards tab the operator works with, for tests.
  using Widgets = CardsPanel::Widgets;

  // `error_box` shows a failure that ends the game session for good (the
  // stored token could not be read once the window was up), after which the
  // program shuts down as after "Завершить программу"; the start-up error
  // box by default.
  App(MainWindow& window, std::filesystem::path root, std::filesystem::path assets, SessionFactory session_factory = {},
      UpdatesFactory updates_factory = {}, Ask ask = {}, ErrorBox error_box = {},
      DesignKeys design_keys = build_design_keys());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hands `action` to the worker unless an action is queued or running; sets
  // the OBS line to the checking text when it was taken.
  template <class Result>
  void submit(std::function<Result()> action, std::function<void(Result)> completion) {
    if (parts_->submit(std::move(action), std::move(completion))) checking();
  }
  void submit(std::function<void()> action, std::function<void()> completion) {
    if (parts_->submit(std::move(action), std::move(completion))) checking();
  }
  void connect();
  void prepare();
  void visibility(bool enabled);
  void repair();
  void quit();
  void drain();
  void shutdown();

  Composition& parts() { return *parts_; }
  PublicServer& server() { return parts_->server(); }
  ObsAdapter& obs() { return parts_->obs(); }
  GameLink& game() { return parts_->game(); }
  controls::ControlSession& controls() { return parts_->controls(); }
  design::RendererPresentation& renderer() { return parts_->renderer(); }
  controls::ControlPanel& control_panel() { return *control_panel_; }
  design::RendererPanel& renderer_panel() { return *renderer_panel_; }
  UiQueue& queue() { return parts_->queue(); }
  const Widgets& widgets() const { return cards_panel_->widgets(); }
  bool busy() const { return parts_->busy(); }
  bool closing() const { return parts_->closing(); }
  // Whether the window is trying to connect a lost OBS again by itself.
  bool reconnecting() const { return retrying_; }

 private:
  void build_window();
  void handle(UiMessage& message);
  void schedule_drain();
  void checking();
  void design_action(bool rollback);
  void render_design(const std::string& text);
  OrderedJson current_state() const;
  void lost();
  void retry();
  void stop_retries();
  // An OBS action succeeded: an OBS failure still shown on the design tab
  // goes, and the tab's text before it comes back.
  void obs_succeeded();
  void design_failed(const std::string& text);

  MainWindow& window_;
  // The context of the pending drain: it goes with this object, so no drain
  // can run on an App that failed to build or was destroyed without shutdown.
  std::unique_ptr<QObject> timers_ = std::make_unique<QObject>();
  Ask ask_;
  ErrorBox error_box_;
  std::unique_ptr<Composition> parts_;
  // After the composition, so the tabs go before the session they drive;
  // the cards tab before the other two, so it goes after them: the camera
  // tab asks it for the scene.
  std::unique_ptr<CardsPanel> cards_panel_;
  std::unique_ptr<controls::ControlPanel> control_panel_;
  std::unique_ptr<design::RendererPanel> renderer_panel_;

  // The port and password of the last successful connect, for this run's
  // automatic reconnects only: never written, never shown.
  struct Credentials {
    int port = 0;
    std::string password;
  };
  std::optional<Credentials> saved_;
  bool retrying_ = false;
  bool attempt_running_ = false;
  // Grows at every operator's connect: an attempt started before it is void.
  std::uint64_t takeover_ = 0;
  // The scene the cards were last confirmed in since the last connect.
  std::optional<std::string> cards_scene_;
  QTimer* retry_timer_ = nullptr;
  // The OBS failure the design tab shows, and the text it showed before.
  struct DesignFailure {
    std::string shown;
    std::string before;
  };
  std::optional<DesignFailure> design_failure_;
};

// Raises and restores `window` whenever a start of the program was refused
// since the last look: each refused start makes the lock file that
// `instance` holds one byte longer. Looks every half second for as long as
// `context` lives.
void raise_on_second_start(QWidget& window, const InstanceHandle& instance, QObject* context);

using SelfCheck = std::function<void(const std::filesystem::path& output)>;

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

// The name the desktop knows the program by: the window's class, which the
// menu entry's StartupWMClass names so the dock groups the window with it.
inline constexpr const char* DESKTOP_NAME = "velgora-cards";

// Gives every window the program's icon: from the hicolor theme of the
// package beside the program, else from the source tree in a development run
// (a Windows build has it from its resources). False when none was found.
bool install_program_icon();

// The start-up error box: the product word as its title and `text`.
void show_error_box(const std::string& text);

// The program: the self-check for `--self-check <output>`, otherwise the
// operator window until it is destroyed. Returns the exit status.
int run_program(int argc, char** argv, const SelfCheck& self_check);

}  // namespace velgora
