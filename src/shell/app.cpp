#include "shell/app.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>
#include <QTranslator>
#include <exception>
#include <fstream>

#include "common/errors.hpp"
#include "common/private_files.hpp"
#include "control_panel/control_panel.hpp"
#include "controls/control_session.hpp"
#include "design_panel/renderer_panel.hpp"
#include "design_presentation/renderer_presentation.hpp"
#include "game/presentation_policy.hpp"
#include "gui_common/widgets.hpp"
#include "obs/obs_adapter.hpp"
#include "overlay_server/public_server.hpp"
#include "shell_core/core_dumps.hpp"
#include "shell_core/instance_lock.hpp"
#include "shell_core/platform_paths.hpp"
#include "shell_core/startup.hpp"
#include "shell_core/window_rules.hpp"

namespace velgora {

namespace fs = std::filesystem;
using gui::text;

// Ignoring the event keeps the window open, and it is minimised instead. build_window turns this
// on at its end; a window without an App closes in the ordinary way.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (minimise_on_close_) {
    event->ignore();
    showMinimized();
    return;
  }
  QMainWindow::closeEvent(event);
}

namespace {

// Qt's Russian translation leaves "OK" in Latin letters and may be missing
// from an installation; the buttons are named here so they always read right.
void russian_buttons(QMessageBox& box) {
  const std::pair<QMessageBox::StandardButton, const char*> names[] = {
      {QMessageBox::Yes, "Да"}, {QMessageBox::No, "Нет"}, {QMessageBox::Ok, "ОК"}};
  for (const auto& [which, name] : names) {
    // button() gives null for a button the box does not have, so one table serves both the yes/no
    // question and the box with OK alone. Call this after the buttons are set and before exec.
    if (QAbstractButton* button = box.button(which)) button->setText(QString::fromUtf8(name));
  }
}

}  // namespace

App::App(MainWindow& window, fs::path root, fs::path assets, SessionFactory session_factory,
         UpdatesFactory updates_factory, Ask ask, ErrorBox error_box, DesignKeys design_keys)
    : window_(window), ask_(std::move(ask)), error_box_(std::move(error_box)) {
  if (!error_box_) error_box_ = show_error_box;
  if (!ask_) {
    ask_ = [this](const QString& title, const QString& question) {
      QMessageBox box(QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No, &window_);
      russian_buttons(box);
      return box.exec() == QMessageBox::Yes;
    };
  }
  parts_ = std::make_unique<Composition>(std::move(root), assets, std::move(session_factory),
                                         std::move(updates_factory), std::move(design_keys));
  build_window();
  schedule_drain();
  parts_->start();
}

// The pending single shot and the connection of the scene list use timers_ as their context
// object. Destroying it cancels both, so neither can call into an App that is going away.
App::~App() {
  // A window torn down without shutdown (a failed start, a test): no drain
  // runs any more, the tabs go, and the composition stops every thread
  // within its bounds.
  timers_.reset();
}

void App::build_window() {
  window_.setWindowTitle(text("Velgora — только плашки"));
  window_.resize(700, 680);
  window_.setMinimumSize(680, 660);

  auto* notebook = new QTabWidget(&window_);
  CardsPanel::Actions actions{
      .connect = [this] { connect(); },
      .scene_chosen = [this] { parts_->controls().manual(SCENE_REASON); },
      .prepare = [this] { prepare(); },
      .show = [this] { visibility(true); },
      .hide = [this] { visibility(false); },
      .repair = [this] { repair(); },
      .quit = [this] { quit(); },
  };
  cards_panel_ = std::make_unique<CardsPanel>(notebook, std::move(actions));
  window_.setCentralWidget(notebook);

  CardsPanel* cards = cards_panel_.get();
  control_panel_ =
      std::make_unique<controls::ControlPanel>(notebook, parts_->controls(), [cards] { return cards->scene(); });
  UpdatesLink* updates = &parts_->updates();
  renderer_panel_ = std::make_unique<design::RendererPanel>(
      notebook, [updates] { updates->request_check(); }, [this] { design_action(false); },
      [this] { design_action(true); });
  renderer_panel_->render(parts_->renderer().state());
  window_.set_minimise_on_close(true);

  retry_timer_ = new QTimer(timers_.get());
  retry_timer_->setInterval(RETRY_MS);
  QObject::connect(retry_timer_, &QTimer::timeout, timers_.get(), [this] { retry(); });
  window_.show();
}

// Returns a copy, so a caller decides on one snapshot even if a newer state is published
// meanwhile.
OrderedJson App::current_state() const { return *parts_->server().state(); }

void App::checking() { cards_panel_->set_obs_text(CHECKING_OBS_TEXT); }

void App::connect() {
  parts_->controls().manual(RECONNECT_REASON);
  // The operator's click takes over from the automatic attempts, with what
  // was typed; an attempt already on its way counts for nothing.
  ++takeover_;
  stop_retries();
  auto port = parse_port(cards_panel_->port());
  if (!port) {
    cards_panel_->set_obs_text("Укажите числовой порт OBS");
    return;
  }
  std::string password = cards_panel_->password();
  ObsAdapter* obs = &parts_->obs();
  submit<std::vector<std::string>>([obs, port = *port, password] { return obs->connect(port, password); },
                                   [this, port = *port, password](const std::vector<std::string>& names) {
                                     saved_ = Credentials{port, password};
                                     cards_scene_.reset();
                                     cards_panel_->set_scenes(names);
                                     cards_panel_->clear_password();
                                     cards_panel_->set_obs_text("OBS подключён. Выберите сцену");
                                     obs_succeeded();
                                   });
}

void App::prepare() {
  parts_->controls().manual(PREPARE_REASON);
  std::string scene = cards_panel_->scene();
  ObsAdapter* obs = &parts_->obs();
  submit<bool>([obs, scene] { return obs->prepare(scene); },
               [this, scene](bool visible) {
                 cards_scene_ = scene;
                 cards_panel_->set_obs_text(visible ? "Плашки подтверждены OBS: уже видимы"
                                                    : "Плашки подтверждены OBS: скрыты. Покажите их в перерыв");
                 obs_succeeded();
               });
}

void App::lost() {
  // A notice about a connection that has since been replaced says nothing.
  if (closing() || !parts_->obs().lost()) return;
  cards_panel_->set_obs_text(LOST_TEXT);
  parts_->controls().manual(LOST_CONTROL);
  if (!saved_) return;
  retrying_ = true;
  if (!retry_timer_->isActive()) retry_timer_->start();
}

void App::stop_retries() {
  retrying_ = false;
  retry_timer_->stop();
}

namespace {

// What one automatic attempt found, handed from the worker to the UI thread.
struct Attempt {
  enum class Outcome { Refused, Failed, Connected } outcome = Outcome::Failed;
  std::vector<std::string> scenes;
  std::optional<bool> visible;
  std::string cards_failure;
};

const char* const LOGIN_REFUSED = "Не удалось войти в OBS";

}  // namespace

void App::retry() {
  if (closing() || !retrying_ || !saved_) {
    stop_retries();
    return;
  }
  // One attempt at a time, and never beside an operator's action.
  if (attempt_running_ || busy()) return;
  attempt_running_ = true;
  ObsAdapter* obs = &parts_->obs();
  const Credentials credentials = *saved_;
  const std::optional<std::string> scene = cards_scene_;
  const std::uint64_t started = takeover_;
  parts_->run_own([this, obs, credentials, scene, started]() -> std::function<void()> {
    auto attempt = std::make_shared<Attempt>();
    try {
      attempt->scenes = obs->connect(credentials.port, credentials.password);
      attempt->outcome = Attempt::Outcome::Connected;
    } catch (const OperationFailed& e) {
      attempt->outcome = std::string(e.what()) == LOGIN_REFUSED ? Attempt::Outcome::Refused : Attempt::Outcome::Failed;
    } catch (...) {
      attempt->outcome = Attempt::Outcome::Failed;
    }
    if (attempt->outcome == Attempt::Outcome::Connected && scene) {
      // Read back, never changed: the refresh guard applies as always.
      try {
        attempt->visible = obs->prepare(*scene);
      } catch (...) {
        attempt->cards_failure = worker_failure_text(std::current_exception());
      }
    }
    return [this, attempt, scene, started] {
      attempt_running_ = false;
      if (started != takeover_ || closing()) return;
      if (attempt->outcome == Attempt::Outcome::Refused) {
        // OBS's password changed: guessing on would only be refused again.
        stop_retries();
        saved_.reset();
        cards_panel_->set_obs_text(PASSWORD_REFUSED);
        return;
      }
      if (attempt->outcome == Attempt::Outcome::Failed) {
        // Whatever an action said meanwhile, OBS is still away.
        cards_panel_->set_obs_text(LOST_TEXT);
        return;
      }
      stop_retries();
      cards_panel_->set_scenes(attempt->scenes, scene);
      if (!scene) {
        cards_panel_->set_obs_text(BACK_NO_CARDS);
      } else if (attempt->visible) {
        cards_panel_->set_obs_text(BACK_CARDS);
      } else {
        cards_scene_.reset();
        cards_panel_->set_obs_text(BACK_CARDS_FAILED + attempt->cards_failure);
      }
      obs_succeeded();
      Json sources = parts_->controls().prepared_sources();
      if (sources.is_object()) {
        sources[controls::control_data::RECONNECTED] = true;
        parts_->controls().command(controls::control_action::PREPARE, sources);
      } else {
        parts_->controls().manual(BACK_CONTROL);
      }
    };
  });
}

void App::obs_succeeded() {
  design::RendererPresentation& renderer = parts_->renderer();
  if (design_failure_ && renderer.state().text == design_failure_->shown) {
    renderer.set_text(design_failure_->before);
  }
  design_failure_.reset();
  renderer_panel_->render(renderer.state());
}

void App::design_failed(const std::string& failure) {
  const std::string now = parts_->renderer().state().text;
  // The text to come back to is the one from before the first failure.
  const std::string before = design_failure_ && now == design_failure_->shown ? design_failure_->before : now;
  design_failure_ = DesignFailure{failure, before};
  render_design(failure);
}

void App::visibility(bool enabled) {
  OrderedJson state = current_state();
  if (enabled && !has_roster(state)) {
    cards_panel_->set_obs_text("Состав ещё не получен. Откройте игру на телефоне и дождитесь состава");
    return;
  }
  auto stale = state.find("stale");
  bool stale_at_click = stale == state.end() || !stale->is_boolean() || stale->get<bool>();
  ObsAdapter* obs = &parts_->obs();
  submit([obs, enabled] { obs->show(enabled); },
         [this, enabled, stale_at_click] {
           cards_panel_->set_obs_text(visibility_text(enabled, stale_at_click));
           obs_succeeded();
         });
}

void App::repair() {
  // Manual mode is set before the question, so it stays even when the operator answers no.
  parts_->controls().manual(REPAIR_REASON);
  if (ask_(text("Подключить другую игру?"), text("Текущие карточки будут очищены. Получить новый код?"))) {
    parts_->game().request_re_pair();
  }
}

void App::quit() {
  if (ask_(text("Завершить?"),
           text("Плашки и автоматика остановятся. Текущее состояние микрофона и ночи сохранится. Верните день перед "
                "выходом, если это нужно. OBS и эфир продолжат работать. Завершить?"))) {
    shutdown();
  }
}

void App::schedule_drain() {
  // A single shot, renewed by drain once it has finished, keeps two drains from overlapping. A
  // message may open a modal box with an event loop of its own, and a repeating timer would enter
  // drain again from there.
  QTimer::singleShot(100, timers_.get(), [this] { drain(); });
}

void App::design_action(bool rollback) {
  design::RendererPresentation* renderer = &parts_->renderer();
  // An apply switches to the release on offer at the click, even if a newer
  // one arrives before the worker takes the action.
  std::optional<Release> at_click = renderer->pending();
  // The OBS line shows the checking text while the action runs and then what
  // it showed before, unless something newer was said about OBS meanwhile.
  const std::string before = cards_panel_->obs_text();
  submit<design::PresentationState>(
      [renderer, rollback, at_click] { return rollback ? renderer->rollback() : renderer->_apply(at_click); },
      [this, before](const design::PresentationState& state) {
        design_failure_.reset();
        if (cards_panel_->obs_text() == CHECKING_OBS_TEXT) cards_panel_->set_obs_text(before);
        renderer_panel_->render(state);
      });
}

void App::render_design(const std::string& status) {
  // The text is stored in the state before drawing, so a later redraw from that state shows it
  // too.
  parts_->renderer().set_text(status);
  renderer_panel_->render(parts_->renderer().state());
}

void App::handle(UiMessage& message) {
  if (auto* game = std::get_if<GameStatus>(&message)) {
    cards_panel_->show_game(game->text, pairing_hint_for(game->text, has_roster(current_state())));
  } else if (auto* ended = std::get_if<GameFailed>(&message)) {
    // The cards cannot work without the stored pairing's store: the same box
    // as a failed start, then the same ordered end as the quit button's.
    error_box_(ended->text);
    shutdown();
  } else if (auto* done = std::get_if<ActionDone>(&message)) {
    parts_->action_finished();
    if (done->completion) done->completion();
  } else if (auto* failed = std::get_if<ActionFailed>(&message)) {
    parts_->action_finished();
    cards_panel_->set_obs_text(failed->text);
    design_failed(failed->text);
    parts_->refresh_design();
  } else if (auto* control = std::get_if<ControlNote>(&message)) {
    control_panel_->render(control->notification);
  } else if (auto* update = std::get_if<RendererNote>(&message)) {
    try {
      design::DesignNotice notice{update->notice.text, update->notice.release};
      renderer_panel_->render(parts_->renderer().receive(notice));
    } catch (...) {
      render_design(RECEIVE_FAILED);
    }
    parts_->refresh_design();
  } else if (std::holds_alternative<DesignRefreshed>(message)) {
    renderer_panel_->render(parts_->renderer().state());
  } else if (std::holds_alternative<ObsLost>(message)) {
    lost();
  } else if (auto* own = std::get_if<OwnDone>(&message)) {
    if (own->completion) own->completion();
  }
}

void App::drain() {
  if (closing()) return;
  // Takes messages until the queue is empty, in the order it hands them out, so a burst does not
  // wait 100 ms for each one.
  while (auto message = parts_->queue().take()) {
    // A failing completion must not stop the drain or the later messages.
    try {
      handle(*message);
    } catch (...) {
    }
    // The message just handled may have ended the program, as GameFailed does. The rest is then
    // left untouched and no further drain is scheduled.
    if (closing()) return;
  }
  schedule_drain();
}

void App::shutdown() {
  // Makes a second call harmless, for example when the quit button follows an end already begun.
  if (closing()) return;
  parts_->shutdown([this] { window_.hide(); });
  // Deferred, since shutdown may run inside one of the window's own handlers.
  window_.deleteLater();
}

namespace {

// Returns the exit code: 0 when the check passed, 1 when it threw, with the description then in
// the error file that belongs to the output path.
int run_self_check_mode(const fs::path& output, const SelfCheck& self_check) {
  // What an earlier run left must never be read as this run's outcome.
  std::error_code ignored;
  // With an error code a missing file is no failure, which is the usual case on a first run.
  fs::remove(output, ignored);
  fs::remove(error_file_for(output), ignored);
  try {
    // A bare name such as report.json has no parent folder, so there is nothing to create.
    if (output.has_parent_path()) fs::create_directories(output.parent_path());
    self_check(output);
    return 0;
  } catch (...) {
    std::ofstream out(error_file_for(output), std::ios::binary | std::ios::trunc);
    out << describe_exception(std::current_exception());
    return 1;
  }
}

}  // namespace

void show_error_box(const std::string& text) {
  // Has no parent window, so it also works when the main window was never shown or is about to be
  // deleted. exec returns once the operator has closed the box.
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Velgora"), QString::fromStdString(text), QMessageBox::Ok);
  russian_buttons(box);
  box.exec();
}

// Needs the application object, whose file path starts the search. For a program at /opt/app/bin/x
// the folders are /opt/app/share/velgora-cards/translations, then /opt/app/bin/translations, then
// Qt's own. The first that loads wins; when none does, the result is false and Qt's texts stay
// untranslated.
bool install_russian_texts() {
  const fs::path bin = fs::path(QCoreApplication::applicationFilePath().toStdString()).parent_path();
  const QString folders[] = {
      QString::fromStdString((bin.parent_path() / "share" / "velgora-cards" / "translations").string()),
      QString::fromStdString((bin / "translations").string()),
      QLibraryInfo::path(QLibraryInfo::TranslationsPath),
  };
  // Lives as long as the application that uses it.
  static QTranslator translator;
  for (const QString& folder : folders) {
    if (translator.load(QStringLiteral("qtbase_ru"), folder)) return QCoreApplication::installTranslator(&translator);
  }
  return false;
}

bool install_program_icon() {
  const fs::path bin = fs::path(QCoreApplication::applicationFilePath().toStdString()).parent_path();
  const fs::path theme = bin.parent_path() / "share" / "icons" / "hicolor";
  const fs::path source = fs::path(std::u8string(reinterpret_cast<const char8_t*>(VELGORA_APP_SOURCE))).parent_path();
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    for (const fs::path& file : {theme / name / "apps" / "velgora-cards.png",
                                 source / "icons" / ("velgora-cards-" + std::to_string(size) + ".png")}) {
      if (fs::is_regular_file(file)) {
        icon.addFile(QString::fromStdString(file.string()), QSize(size, size));
        break;
      }
    }
  }
  if (icon.isNull()) return false;
  QApplication::setWindowIcon(icon);
  return true;
}

fs::path builtin_design_for_this_program() {
  // The build names this file's absolute path: __FILE__ is relative to the
  // build folder when the compiler cache rewrites paths.
  return builtin_design_directory(QCoreApplication::applicationFilePath().toStdString(),
                                  fs::path(std::u8string(reinterpret_cast<const char8_t*>(VELGORA_APP_SOURCE))));
}

void raise_on_second_start(QWidget& window, const InstanceHandle& instance, QObject* context) {
  auto* timer = new QTimer(context);
  timer->setInterval(500);
  QObject::connect(timer, &QTimer::timeout, context, [&window, &instance, seen = instance.size()]() mutable {
    const std::uint64_t now = instance.size();
    if (now <= seen) return;
    seen = now;
    // The refused start told the operator to open this window.
    window.showNormal();
    window.raise();
    window.activateWindow();
  });
  timer->start();
}

int run_operator(MainWindow* window, const fs::path& root, const fs::path& assets, const ErrorBox& error_box) {
  InstanceHandle instance;
  try {
    instance = acquire_instance(root);
    App app(*window, root, assets, {}, {}, {}, error_box);
    raise_on_second_start(*window, instance, window);
    QApplication::exec();
  } catch (...) {
    error_box(startup_failure_text(std::current_exception()));
    delete window;
    return 0;
  }
  instance.close();
  return 0;
}

int run_program(int argc, char** argv, const SelfCheck& self_check) {
  forbid_core_dumps();
  std::vector<std::string> arguments(argv, argv + argc);
  if (auto output = self_check_output(arguments)) return run_self_check_mode(fs::path(*output), self_check);

  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // The window's class on X11 and its app id on Wayland, whatever the
  // program file is called.
  QApplication::setApplicationName(QString::fromLatin1(DESKTOP_NAME));
  QGuiApplication::setDesktopFileName(QStringLiteral("invalid.velgora.cards"));
  install_russian_texts();
  install_program_icon();
  auto* window = new MainWindow();
  QObject::connect(window, &QObject::destroyed, &application, &QCoreApplication::quit);

  fs::path root;
  try {
    root = application_root();
    // The root and what the program makes in it are the operator's alone;
    // a root made by an earlier version is closed too.
    create_private_folders(root);
    make_folder_private(root);
  } catch (...) {
    // The storage root is made before the guarded steps; its failure gets the
    // same box, since the operator's remedy is the same.
    show_error_box(STARTUP_FAILURE_TEXT);
    delete window;
    return 0;
  }
  return run_operator(window, root, builtin_design_for_this_program(), show_error_box);
}

}  // namespace velgora
