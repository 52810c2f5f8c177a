#include "shell/app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <exception>
#include <fstream>

#include "common/errors.hpp"
#include "overlay_server/public_server.hpp"
#include "shell/instance_lock.hpp"
#include "shell/platform_paths.hpp"
#include "shell/startup.hpp"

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

App::App(MainWindow& window, fs::path root, fs::path assets) : window_(window), root_(std::move(root)) {
  server_ = std::make_unique<PublicServer>(assets);

  window_.setWindowTitle(QString::fromUtf8("Velgora — только плашки"));
  window_.resize(700, 680);
  window_.setMinimumSize(680, 660);
  auto* notebook = new QTabWidget(&window_);
  auto* cards = new QWidget(notebook);
  auto* layout = new QVBoxLayout(cards);
  layout->setContentsMargins(20, 20, 20, 20);
  auto* heading = new QLabel(QString::fromUtf8("Плашки в ваш работающий OBS"), cards);
  QFont font(QStringLiteral("Segoe UI"), 16);
  font.setBold(true);
  heading->setFont(font);
  layout->addWidget(heading);
  layout->addStretch(1);
  notebook->addTab(cards, QString::fromUtf8("Плашки"));
  window_.setCentralWidget(notebook);
  window_.set_minimise_on_close(true);
  window_.show();
}

App::~App() {
  if (server_) server_->close();
}

void default_self_check(const fs::path&) { throw OperationFailed("self_check_unavailable"); }

namespace {

int run_self_check_mode(const fs::path& output, const SelfCheck& self_check) {
  try {
    self_check(output);
    return 0;
  } catch (...) {
    std::ofstream out(error_file_for(output), std::ios::binary | std::ios::trunc);
    out << describe_exception(std::current_exception());
    return 1;
  }
}

void show_startup_error(const std::string& text) {
  QMessageBox::critical(nullptr, QStringLiteral("Velgora"), QString::fromStdString(text));
}

}  // namespace

fs::path builtin_design_for_this_program() {
  return builtin_design_directory(QCoreApplication::applicationFilePath().toStdString(), fs::path(__FILE__));
}

int run_operator(MainWindow* window, const fs::path& root, const fs::path& assets, const ErrorBox& error_box) {
  InstanceHandle instance;
  try {
    instance = acquire_instance(root);
    App app(*window, root, assets);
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
  std::vector<std::string> arguments(argv, argv + argc);
  if (auto output = self_check_output(arguments)) return run_self_check_mode(fs::path(*output), self_check);

  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  auto* window = new MainWindow();
  QObject::connect(window, &QObject::destroyed, &application, &QCoreApplication::quit);

  fs::path root;
  try {
    root = application_root();
    fs::create_directories(root);
  } catch (...) {
    // The storage root is made before the guarded steps; its failure gets the
    // same box, since the operator's remedy is the same.
    show_startup_error(STARTUP_FAILURE_TEXT);
    delete window;
    return 0;
  }
  return run_operator(window, root, builtin_design_for_this_program(), show_startup_error);
}

}  // namespace velgora
