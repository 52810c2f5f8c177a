#include "self_check/self_check.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/json_util.hpp"
#include "common/random.hpp"
#include "control_panel/control_panel.hpp"
#include "controls/control_session.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_release.hpp"
#include "design/renderer_store.hpp"
#include "design_panel/renderer_panel.hpp"
#include "design_presentation/renderer_presentation.hpp"
#include "game/credential_store.hpp"
#include "overlay_server/public_server.hpp"
#include "shell/app.hpp"
#include "shell_core/instance_lock.hpp"

#ifdef _WIN32
#include "self_check/ui_capture.hpp"
#endif

namespace velgora {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// A failed check without a text of its own names what was compared.
[[noreturn]] void fail(const std::string& what) { throw OperationFailed(what); }

// One request to the loopback server. Bounded, so a server that never
// answers fails the check instead of holding the run.
int http_status(const std::string& url, http::verb method) {
  constexpr std::string_view scheme = "http://";
  if (url.rfind(scheme, 0) != 0) fail("self_check_url_unusable");
  const std::string rest = url.substr(scheme.size());
  // For host:8080/state the slash is at index 9, so the authority is host:8080 and the target
  // /state. Without a slash, substr takes the whole rest as authority and the target becomes the
  // root.
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  // The port must be written out, since the part after the last colon goes to the resolver as the
  // service.
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) fail("self_check_url_unusable");

  boost::asio::io_context context;
  tcp::resolver resolver(context);
  beast::tcp_stream stream(context);
  stream.expires_after(std::chrono::seconds(5));
  stream.connect(resolver.resolve(authority.substr(0, colon), authority.substr(colon + 1)));
  http::request<http::empty_body> request(method, target, 11);
  request.set(http::field::host, authority);
  request.set(http::field::connection, "close");
  if (method == http::verb::post) request.content_length(0);
  stream.expires_after(std::chrono::seconds(5));
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast limits a response body to 8 MiB by default; a larger asset would fail the read although
  // it was served.
  parser.body_limit(64 * 1024 * 1024);
  stream.expires_after(std::chrono::seconds(5));
  http::read(stream, buffer, parser);
  beast::error_code ignored;
  // The status is already parsed here, and after "Connection: close" the server may have hung up
  // first, so an error of the shutdown says nothing about the check.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return static_cast<int>(parser.get().result_int());
}

// A folder of its own, removed with everything in it at the end.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& purpose)
      : path_(fs::temp_directory_path() / ("velgora-" + purpose + "-" + uuid4())) {
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor during unwinding would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Handles what is pending for up to 100 ms and returns sooner when nothing is left. The window
// check calls it after each change, so that layout and painting have happened before anything is
// measured.
void process_events() { QApplication::processEvents(QEventLoop::AllEvents, 100); }

// The program's own overlay server, serving the built-in design.
class OwnServer : public ServedDesign {
 public:
  explicit OwnServer(const fs::path& builtin) : server_(builtin) {}
  std::string url() const override { return server_.url(); }
  void close() override { server_.close(); }

 private:
  PublicServer server_;
};

void check_serving(const fs::path& builtin, const SelfCheckSetup& setup) {
  std::unique_ptr<ServedDesign> server = setup.server ? setup.server(builtin) : std::make_unique<OwnServer>(builtin);
  try {
    const std::string url = server->url();
    // Cuts the page's name and whatever follows it but keeps the slash, so a URL ending in
    // /design/index.html gives a folder ending in /design/ and the names below can simply be
    // appended.
    const std::string folder = url.substr(0, url.rfind("index.html"));
    for (const char* name : {"index.html", "graphic.js", "graphic.css", "card-model.mjs", "state"}) {
      if (http_status(folder + name, http::verb::get) != 200) fail(std::string("asset_not_served: ") + name);
    }
    // The state may be read but not written. Any 2xx answer means the write was accepted and has
    // its own message; of the rest only 405 passes, so a 404 fails as renderer_write_status_404.
    const int status = http_status(folder + "state", http::verb::post);
    if (status >= 200 && status <= 299) fail("renderer write allowed");
    if (status != 405) fail("renderer_write_status_" + std::to_string(status));
  } catch (...) {
    server->close();
    throw;
  }
  server->close();
}

// Saves, reads back and deletes one entry under a random account name, so that entries already in
// the store are not touched. The deletion is tried even when saving or reading failed, because a
// save may have gone through before the error.
void check_credentials(CredentialStore& store) {
  const std::string bytes = secure_random_bytes(6);
  static const char* const HEX = "0123456789abcdef";
  std::string account = "graphics-selfcheck-";
  // Six bytes give twelve hex digits: 0xA7 adds "a" (10) and then "7". The byte must be unsigned,
  // or a value above 127 would index before the table.
  for (unsigned char c : bytes) {
    account += HEX[c >> 4];
    account += HEX[c & 15];
  }
  const std::string token = base64_url(secure_random_bytes(32));
  std::exception_ptr failure;
  try {
    store.save_token(account, token);
    if (store.read_token(account) != token) fail("credential_read_back_differs");
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    store.delete_token(account);
    if (store.read_token(account).has_value()) fail("credential_still_present");
  } catch (...) {
    // The earlier failure is the cause and wins; one from the cleanup is reported only when saving
    // and reading went well.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void check_single_instance() {
  ScratchFolder folder("instance");
  InstanceHandle first = acquire_instance(folder.path());
  // The first handle is still held while the second is asked for, and OperationFailed is the one
  // outcome that passes. An exception of another type leaves the function and fails the check
  // under its own description.
  try {
    InstanceHandle second = acquire_instance(folder.path());
  } catch (const OperationFailed&) {
    first.close();
    return;
  }
  first.close();
  fail("second instance accepted");
}

// The height `widget` needs to show all of itself. Short of room, a layout
// squeezes its widgets below that rather than pushing them past the window's
// edge, so a squeezed widget is clipped as surely as one beyond the edge.
int needed_height(const QWidget* widget) {
  // A widget 20 high with a minimum hint of 24 and wrapped text that takes 48 at its present width
  // needs 48. A widget without a hint reports -1, which the maximum discards.
  int needed = std::max(widget->height(), widget->minimumSizeHint().height());
  if (widget->hasHeightForWidth()) needed = std::max(needed, widget->heightForWidth(widget->width()));
  return needed;
}

// The bottom edge of every widget in `top`'s tree against `limit`, all in
// screen coordinates, each at the height it needs to be seen whole; a hidden
// one shows nothing, so only where it lies counts. Popups of their own (a
// list's drop-down) are windows, not part of the layout, and are left out.
void check_widgets(QWidget* top, int limit) {
  for (QWidget* widget : top->findChildren<QWidget*>()) {
    if (widget->window() != top) continue;
    const int height = widget->isVisible() ? needed_height(widget) : widget->height();
    // With a limit of 780, a label at 740 that needs 48 ends at 788 and fails, while one ending at
    // exactly 780 passes.
    if (widget->mapToGlobal(QPoint(0, 0)).y() + height > limit) fail("operator controls clipped");
  }
}

// The offline stand-ins of the game session and the update checker.
class OfflineSession : public GameLink {
 public:
  OfflineSession(Publish publish, Status status) : publish_(std::move(publish)), status_(std::move(status)) {}
  void set_state_hook(StateHook) override {}
  void start() override { status_("Код подключения: тест компоновки окна"); }
  // Publishes at once, in the caller's thread, a state without players that is marked stale, so
  // the App has a well-formed state to serve without any network.
  void invalidate() override {
    OrderedJson state = OrderedJson::object();
    state["version"] = 0;
    state["stale"] = true;
    state["players"] = OrderedJson::array();
    publish_(std::move(state));
  }
  void request_re_pair() override {}
  void close() override {}

 private:
  Publish publish_;
  Status status_;
};

class OfflineUpdates : public UpdatesLink {
 public:
  void start() override {}
  void request_check() override {}
  void close() override {}
};

// Both are written before the App starts and compared after it is up: the game file byte for byte,
// the OBS file by its parsed value, so there a change of formatting alone passes.
const char* const GAME_FIXTURE = R"({"gameId":"self-check-upgrade-fixture"})";
const char* const OBS_FIXTURE = R"({"inputName":"Velgora — old fixture","owner":"upgrade-fixture-owner"})";

void check_offline_window(MainWindow& window_ref, const fs::path& builtin, const fs::path& output) {
  ScratchFolder storage("self-check");
  const fs::path& root = storage.path();
  const ed25519::Seed seed = ed25519::random_seed();
  const DesignKeys keys = {ed25519::public_key(seed)};
  write_file_atomic(root / "game.json", GAME_FIXTURE);
  write_file_atomic(root / "obs-source.json", OBS_FIXTURE);
  write_file_atomic(root / "control-config.json",
                    dump_utf8(Json{{"camera", "Камера (проверка)"}, {"microphone", "Микрофон (проверка)"}}));
  {
    ScratchFolder scratch("self-check-design");
    const fs::path folder = scratch.path() / "design";
    fs::create_directories(folder);
    for (std::string_view name : CORE) write_file_atomic(folder / name, read_file(builtin / name));
    auto [value, archive] = bundle(folder, "20261007.1", 1);
    // Signed with a key of this check's own, which the window's store then
    // accepts: the cached design takes the path a signed release takes.
    RendererStore store(root, builtin, {}, keys);
    store.activate(store.install(value, archive, sign_manifest(seed, value)));
  }

  MainWindow* window = &window_ref;
  App::SessionFactory sessions = [](const fs::path&, App::Publish publish, App::Status status) {
    return std::make_unique<OfflineSession>(std::move(publish), std::move(status));
  };
  App::UpdatesFactory updates = [](std::shared_ptr<RendererStore>, RendererUpdates::Notify) {
    return std::make_unique<OfflineUpdates>();
  };
  App app(
      *window, root, builtin, sessions, updates, [](const QString&, const QString&) { return false; }, {}, keys);
  try {
    window->show();
    process_events();
    const int limit = window->geometry().top() + window->height();
    check_widgets(window, limit);
    if (app.controls().auto_on()) fail("auto_switched_on");
    if (app.renderer().active().revision != "20261007.1") fail("cached_design_not_active");
    if (read_file(root / "game.json") != GAME_FIXTURE) fail("game_fixture_changed");
    if (parse_json(read_file(root / "obs-source.json")) != parse_json(OBS_FIXTURE)) fail("obs_fixture_changed");

    auto* notebook = window->findChild<QTabWidget*>();
    if (!notebook) fail("no_notebook");
    notebook->setCurrentIndex(1);
    const auto& control = app.control_panel().widgets();
    control.status->setText(
        QString::fromUtf8("Ручной. В OBS отсутствует наш ночной экран. Нажмите «Подготовить управление» ещё раз"));
    control.game_status->setText(
        QString::fromUtf8("Нет свежих данных игры. Авто недоступно; выбор источников и ручное управление доступны"));
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    window->raise();
    process_events();
    check_widgets(window, limit);
#ifdef _WIN32
    save_window(reinterpret_cast<void*>(window->winId()), output.parent_path() / "operator-controls.bmp");
#endif
    notebook->setCurrentIndex(2);
    app.renderer_panel().render(
        design::PresentationState{"Нет интернета. Рабочее оформление сохранено", "20261007.1", "20261007.2", true});
    process_events();
    check_widgets(window, limit);
#ifdef _WIN32
    save_window(reinterpret_cast<void*>(window->winId()), output.parent_path() / "operator-design.bmp");
#endif
    window->showMinimized();
    process_events();
    if (http_status(app.server().url(), http::verb::get) != 200) fail("server_not_alive_while_minimised");
  } catch (...) {
    app.shutdown();
    throw;
  }
  app.shutdown();
#ifndef _WIN32
  (void)output;  // the screenshots beside it are taken on Windows only
#endif
}

}  // namespace

// Nothing here is measured: each value is true because self_check gets this far only when no check
// threw. A new check therefore needs its own key here.
std::string self_check_report() {
  return R"({"gui": true, "assets": true, "readOnly": true, "secureStore": true, "singleInstance": true, )"
         R"("operatorWindowLayout": true, "minimisedServerAlive": true, "offlineCachedDesign": true})";
}

void self_check(const fs::path& output, const SelfCheckSetup& setup) {
  // The window outlives the App built on it; shutdown schedules its deletion,
  // which the loop of events after the check carries out.
  QPointer<MainWindow> window = new MainWindow();
  window->hide();
  process_events();
  // Covers a failure before any App exists to schedule the deletion. The QPointer turns null when
  // the window is destroyed, so a window already gone is not deleted twice.
  struct Cleanup {
    QPointer<MainWindow>& window;
    ~Cleanup() {
      if (window) delete window.data();
    }
  } cleanup{window};

  const fs::path builtin = setup.builtin.empty() ? builtin_design_for_this_program() : setup.builtin;
  check_serving(builtin, setup);
  // Nobody may be there to answer a prompt of the store: it fails instead.
  const auto store = setup.credentials ? setup.credentials() : make_credential_store(Attendance::unattended);
  check_credentials(*store);
  check_single_instance();
  check_offline_window(*window, builtin, output);
  write_file_atomic(output, self_check_report());
}

void default_self_check(const fs::path& output) {
#if defined(__linux__)
  // Without a display the toolkit would end the process on its own; the
  // self-check fails with a description instead.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    throw OperationFailed("no_display");
  }
#endif
  // QApplication keeps references to argc and argv, so both must outlive it; static storage
  // ensures that.
  static int argc = 1;
  static char name[] = "velgora-cards";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  install_russian_texts();
  self_check(output);
}

}  // namespace velgora
