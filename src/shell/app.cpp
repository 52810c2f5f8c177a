#include "shell/app.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <exception>
#include <fstream>

#include "common/errors.hpp"
#include "common/private_files.hpp"
#include "controls/control_panel.hpp"
#include "controls/control_session.hpp"
#include "design/renderer_panel.hpp"
#include "design/renderer_presentation.hpp"
#include "game/presentation_policy.hpp"
#include "obs/obs_adapter.hpp"
#include "overlay_server/public_server.hpp"
#include "shell/core_dumps.hpp"
#include "shell/instance_lock.hpp"
#include "shell/platform_paths.hpp"
#include "shell/startup.hpp"
#include "shell/window_rules.hpp"

namespace velgora {

namespace fs = std::filesystem;

void MainWindow::closeEvent(QCloseEvent* event) {
  if (minimise_on_close_) {
    event->ignore();
    showMinimized();
    return;
  }
  QMainWindow::closeEvent(event);
}

namespace {

// Masks the password with "•" whatever the platform style would use.
class BulletStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }
QString text(const char* utf8) { return QString::fromUtf8(utf8); }

QFont ui_font(int points, bool bold) {
  QFont font(QStringLiteral("Segoe UI"), points);
  font.setBold(bold);
  return font;
}

QLabel* wrapped_label(const QString& value, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  label->setWordWrap(true);
  label->setMaximumWidth(610);
  return label;
}

// Qt's Russian translation leaves "OK" in Latin letters and may be missing
// from an installation; the buttons are named here so they always read right.
void russian_buttons(QMessageBox& box) {
  const std::pair<QMessageBox::StandardButton, const char*> names[] = {
      {QMessageBox::Yes, "Да"}, {QMessageBox::No, "Нет"}, {QMessageBox::Ok, "ОК"}};
  for (const auto& [which, name] : names) {
    if (QAbstractButton* button = box.button(which)) button->setText(QString::fromUtf8(name));
  }
}

int chars_wide(const QWidget* widget, int chars) {
  return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 12;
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
  widgets_.notebook = notebook;
  auto* tab = new QWidget(notebook);
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(0);

  auto* heading = new QLabel(text("Плашки в ваш работающий OBS"), tab);
  heading->setFont(ui_font(16, true));
  column->addWidget(heading, 0, Qt::AlignLeft);
  column->addSpacing(6);
  column->addWidget(new QLabel(text("OBS и эфир оставьте открытыми. Камера/микрофон — на отдельной вкладке."), tab), 0,
                    Qt::AlignLeft);
  column->addSpacing(18);

  auto* credentials = new QHBoxLayout();
  credentials->setSpacing(0);
  credentials->addWidget(new QLabel(text("Порт OBS:"), tab));
  credentials->addSpacing(8);
  widgets_.port = new QLineEdit(QStringLiteral("4455"), tab);
  widgets_.port->setFixedWidth(chars_wide(widgets_.port, 8));
  credentials->addWidget(widgets_.port);
  credentials->addSpacing(18);
  credentials->addWidget(new QLabel(text("Пароль WebSocket:"), tab));
  credentials->addSpacing(8);
  widgets_.password = new QLineEdit(tab);
  auto* bullets = new BulletStyle();
  bullets->setParent(widgets_.password);
  widgets_.password->setStyle(bullets);
  widgets_.password->setEchoMode(QLineEdit::Password);
  widgets_.password->setFixedWidth(chars_wide(widgets_.password, 23));
  credentials->addWidget(widgets_.password);
  credentials->addSpacing(8);
  credentials->addStretch(1);
  column->addLayout(credentials);

  column->addSpacing(10);
  widgets_.connect = new QPushButton(text("1. Подключить OBS"), tab);
  column->addWidget(widgets_.connect, 0, Qt::AlignLeft);
  column->addSpacing(10);
  column->addWidget(wrapped_label(text("В OBS: Инструменты → Настройки obs-websocket → включить сервер.\n"
                                       "Если он уже настроен, используйте текущие порт и пароль."),
                                  tab));
  column->addSpacing(10);
  widgets_.obs_text = wrapped_label(text("OBS пока не подключён"), tab);
  column->addWidget(widgets_.obs_text);
  column->addSpacing(10);
  column->addWidget(new QLabel(text("Сцена, в которую добавить плашки:"), tab), 0, Qt::AlignLeft);
  column->addSpacing(6);
  widgets_.scenes = new QComboBox(tab);
  widgets_.scenes->setEditable(false);
  widgets_.scenes->setMinimumWidth(std::min(chars_wide(widgets_.scenes, 60), 610));
  column->addWidget(widgets_.scenes);
  column->addSpacing(6);
  widgets_.prepare = new QPushButton(text("2. Добавить / проверить плашки (сначала скрыты)"), tab);
  column->addWidget(widgets_.prepare, 0, Qt::AlignLeft);

  column->addSpacing(18);
  widgets_.game_text = wrapped_label(text("Подключение к Velgora…"), tab);
  widgets_.game_text->setFont(ui_font(12, true));
  column->addWidget(widgets_.game_text);
  column->addSpacing(4);
  widgets_.pairing_hint = wrapped_label(text("Сохранённая привязка восстанавливается автоматически"), tab);
  column->addWidget(widgets_.pairing_hint);

  column->addSpacing(12);
  auto* actions = new QHBoxLayout();
  actions->setSpacing(0);
  widgets_.show = new QPushButton(text("3. Показать в эфире"), tab);
  widgets_.hide = new QPushButton(text("Скрыть"), tab);
  widgets_.repair = new QPushButton(text("Другая игра / новый код"), tab);
  actions->addWidget(widgets_.show);
  actions->addSpacing(10);
  actions->addWidget(widgets_.hide);
  actions->addSpacing(10);
  actions->addWidget(widgets_.repair);
  actions->addStretch(1);
  column->addLayout(actions);
  column->addSpacing(12);

  // Wrapped labels take the column's width (up to their 610) so their height
  // follows the wrap; an alignment would shrink them to a clipped hint.
  column->addWidget(wrapped_label(text("Закрытие окна сворачивает программу. Авто выключено до вашей команды."), tab));
  column->addSpacing(10);
  widgets_.quit = new QPushButton(text("Завершить программу"), tab);
  column->addWidget(widgets_.quit, 0, Qt::AlignRight);
  column->addSpacing(10);
  column->addStretch(1);

  notebook->addTab(tab, text("Плашки"));
  window_.setCentralWidget(notebook);

  QComboBox* scenes = widgets_.scenes;
  control_panel_ = std::make_unique<controls::ControlPanel>(notebook, parts_->controls(),
                                                            [scenes] { return scenes->currentText().toStdString(); });
  UpdatesLink* updates = &parts_->updates();
  renderer_panel_ = std::make_unique<design::RendererPanel>(
      notebook, [updates] { updates->request_check(); }, [this] { design_action(false); },
      [this] { design_action(true); });
  renderer_panel_->render(parts_->renderer().state());
  window_.set_minimise_on_close(true);

  // Every choice of the operator's, the same scene again included; the
  // program's own changes to the list do not count.
  QObject::connect(widgets_.scenes, &QComboBox::activated, timers_.get(),
                   [this] { parts_->controls().manual(SCENE_REASON); });
  QObject::connect(widgets_.connect, &QPushButton::clicked, [this] { connect(); });
  // Return in either field connects, as the button does.
  QObject::connect(widgets_.port, &QLineEdit::returnPressed, timers_.get(), [this] { connect(); });
  QObject::connect(widgets_.password, &QLineEdit::returnPressed, timers_.get(), [this] { connect(); });
  retry_timer_ = new QTimer(timers_.get());
  retry_timer_->setInterval(RETRY_MS);
  QObject::connect(retry_timer_, &QTimer::timeout, timers_.get(), [this] { retry(); });
  QObject::connect(widgets_.prepare, &QPushButton::clicked, [this] { prepare(); });
  QObject::connect(widgets_.show, &QPushButton::clicked, [this] { visibility(true); });
  QObject::connect(widgets_.hide, &QPushButton::clicked, [this] { visibility(false); });
  QObject::connect(widgets_.repair, &QPushButton::clicked, [this] { repair(); });
  QObject::connect(widgets_.quit, &QPushButton::clicked, [this] { quit(); });
  window_.show();
}

OrderedJson App::current_state() const { return *parts_->server().state(); }

void App::checking() { widgets_.obs_text->setText(text(CHECKING_OBS_TEXT)); }

void App::connect() {
  parts_->controls().manual(RECONNECT_REASON);
  // The operator's click takes over from the automatic attempts, with what
  // was typed; an attempt already on its way counts for nothing.
  ++takeover_;
  stop_retries();
  auto port = parse_port(widgets_.port->text().toStdString());
  if (!port) {
    widgets_.obs_text->setText(text("Укажите числовой порт OBS"));
    return;
  }
  std::string password = widgets_.password->text().toStdString();
  ObsAdapter* obs = &parts_->obs();
  submit<std::vector<std::string>>([obs, port = *port, password] { return obs->connect(port, password); },
                                   [this, port = *port, password](const std::vector<std::string>& names) {
                                     saved_ = Credentials{port, password};
                                     cards_scene_.reset();
                                     widgets_.scenes->clear();
                                     for (const auto& name : names) widgets_.scenes->addItem(text(name));
                                     widgets_.scenes->setCurrentIndex(-1);
                                     widgets_.password->clear();
                                     widgets_.obs_text->setText(text("OBS подключён. Выберите сцену"));
                                     obs_succeeded();
                                   });
}

void App::prepare() {
  parts_->controls().manual(PREPARE_REASON);
  std::string scene = widgets_.scenes->currentText().toStdString();
  ObsAdapter* obs = &parts_->obs();
  submit<bool>([obs, scene] { return obs->prepare(scene); },
               [this, scene](bool visible) {
                 cards_scene_ = scene;
                 widgets_.obs_text->setText(visible ? text("Плашки подтверждены OBS: уже видимы")
                                                    : text("Плашки подтверждены OBS: скрыты. Покажите их в перерыв"));
                 obs_succeeded();
               });
}

void App::lost() {
  // A notice about a connection that has since been replaced says nothing.
  if (closing() || !parts_->obs().lost()) return;
  widgets_.obs_text->setText(text(LOST_TEXT));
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
        widgets_.obs_text->setText(text(PASSWORD_REFUSED));
        return;
      }
      if (attempt->outcome == Attempt::Outcome::Failed) {
        // Whatever an action said meanwhile, OBS is still away.
        widgets_.obs_text->setText(text(LOST_TEXT));
        return;
      }
      stop_retries();
      widgets_.scenes->clear();
      for (const auto& name : attempt->scenes) widgets_.scenes->addItem(text(name));
      const int at = scene ? widgets_.scenes->findText(text(*scene)) : -1;
      widgets_.scenes->setCurrentIndex(at);
      if (!scene) {
        widgets_.obs_text->setText(text(BACK_NO_CARDS));
      } else if (attempt->visible) {
        widgets_.obs_text->setText(text(BACK_CARDS));
      } else {
        cards_scene_.reset();
        widgets_.obs_text->setText(text(BACK_CARDS_FAILED + attempt->cards_failure));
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
    widgets_.obs_text->setText(text("Состав ещё не получен. Откройте игру на телефоне и дождитесь состава"));
    return;
  }
  auto stale = state.find("stale");
  bool stale_at_click = stale == state.end() || !stale->is_boolean() || stale->get<bool>();
  ObsAdapter* obs = &parts_->obs();
  submit([obs, enabled] { obs->show(enabled); },
         [this, enabled, stale_at_click] {
           widgets_.obs_text->setText(text(visibility_text(enabled, stale_at_click)));
           obs_succeeded();
         });
}

void App::repair() {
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
  QTimer::singleShot(100, timers_.get(), [this] { drain(); });
}

void App::design_action(bool rollback) {
  design::RendererPresentation* renderer = &parts_->renderer();
  // An apply switches to the release on offer at the click, even if a newer
  // one arrives before the worker takes the action.
  std::optional<Release> at_click = renderer->pending();
  // The OBS line shows the checking text while the action runs and then what
  // it showed before, unless something newer was said about OBS meanwhile.
  const QString before = widgets_.obs_text->text();
  submit<design::PresentationState>(
      [renderer, rollback, at_click] { return rollback ? renderer->rollback() : renderer->_apply(at_click); },
      [this, before](const design::PresentationState& state) {
        design_failure_.reset();
        if (widgets_.obs_text->text() == text(CHECKING_OBS_TEXT)) widgets_.obs_text->setText(before);
        renderer_panel_->render(state);
      });
}

void App::render_design(const std::string& status) {
  parts_->renderer().set_text(status);
  renderer_panel_->render(parts_->renderer().state());
}

void App::handle(UiMessage& message) {
  if (auto* game = std::get_if<GameStatus>(&message)) {
    widgets_.game_text->setText(text(game->text));
    widgets_.pairing_hint->setText(text(pairing_hint_for(game->text, has_roster(current_state()))));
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
    widgets_.obs_text->setText(text(failed->text));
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
  while (auto message = parts_->queue().take()) {
    // A failing completion must not stop the drain or the later messages.
    try {
      handle(*message);
    } catch (...) {
    }
    if (closing()) return;
  }
  schedule_drain();
}

void App::shutdown() {
  if (closing()) return;
  parts_->shutdown([this] { window_.hide(); });
  // Deferred, since shutdown may run inside one of the window's own handlers.
  window_.deleteLater();
}

namespace {

int run_self_check_mode(const fs::path& output, const SelfCheck& self_check) {
  // What an earlier run left must never be read as this run's outcome.
  std::error_code ignored;
  fs::remove(output, ignored);
  fs::remove(error_file_for(output), ignored);
  try {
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
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Velgora"), QString::fromStdString(text), QMessageBox::Ok);
  russian_buttons(box);
  box.exec();
}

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
