// The self-check: the built program run with --self-check as a packaged build
// would be (under Xvfb when the run has a display, with the keyring of the
// test services), and its failing checks in-process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QFont>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "design/renderer_release.hpp"
#include "game/credential_store.hpp"
#include "overlay_server/public_server.hpp"
#include "self_check/self_check.hpp"
#include "shell/app.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velgora {
namespace {

namespace fs = std::filesystem;

const fs::path BUILTIN = fs::path(SOURCE_ROOT) / "server" / "public" / "club" / "broadcast-renderer";

// Runs the program with `arguments` and the environment changed by
// `unset`; returns its exit status.
int run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& unset = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    bool drop = false;
    for (const auto& name : unset) drop = drop || text.rfind(name + "=", 0) == 0;
    if (!drop) environment.push_back(text);
  }
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {VELGORA_EXE};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : args) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, VELGORA_EXE, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Points the temporary folder of this process (and of the programs it
// starts) at a folder of the test's own while it lives, so what a run leaves
// there is its own and not a folder of a test running beside it.
class OwnTemp {
 public:
  OwnTemp() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~OwnTemp() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  OwnTemp(const OwnTemp&) = delete;
  OwnTemp& operator=(const OwnTemp&) = delete;

  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  testing::TempDir dir_;
  std::optional<std::string> old_;
};

TEST(SelfCheckProgram, PassesWritesExactlyItsReportAndLeavesNothingBehind) {
  testing::TempDir dir;
  const fs::path output = dir.path() / "not" / "there" / "report.json";
  fs::create_directories(output.parent_path());
  write_file_atomic(dir.path() / "not" / "there" / "report.error.txt", "an old failure");
  fs::remove_all(dir.path() / "not");  // the output folder is made by the run
  const OwnTemp temp;
  ASSERT_EQ(run_program({"--self-check", output.string()}), 0);
  EXPECT_EQ(read_file(output), self_check_report());
  EXPECT_EQ(self_check_report().back(), '}') << "no final line feed";
  EXPECT_FALSE(fs::exists(output.parent_path() / "report.error.txt"));
  EXPECT_EQ(temp.left(), std::vector<std::string>{}) << "a temporary folder was left behind";
}

TEST(SelfCheckProgram, WithoutADisplayAnOldReportGoesAndTheErrorFileTellsWhy) {
  testing::TempDir dir;
  const fs::path output = dir.path() / "report.json";
  write_file_atomic(output, self_check_report());
  ASSERT_EQ(run_program({"--self-check", output.string()}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}), 1);
  EXPECT_FALSE(fs::exists(output)) << "an old report would read as a pass";
  EXPECT_NE(read_file(dir.path() / "report.error.txt").find("no_display"), std::string::npos);
}

TEST(SelfCheck, ABuiltInDesignWithoutACoreFileFailsAndWritesNoReport) {
  testing::TempDir dir;
  const fs::path broken = dir.path() / "design";
  fs::create_directories(broken);
  for (std::string_view name : CORE) {
    if (name != "graphic.js") write_file_atomic(broken / name, read_file(BUILTIN / name));
  }
  const fs::path output = dir.path() / "report.json";
  SelfCheckSetup setup;
  setup.builtin = broken;
  EXPECT_ANY_THROW(self_check(output, setup));
  EXPECT_FALSE(fs::exists(output));
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The overlay server behind a loopback front of its own that answers a POST
// itself with `post_status` (0: passes it on), as a server that takes writes
// would; everything else reaches the overlay server.
class Front : public ServedDesign {
 public:
  Front(const fs::path& builtin, int post_status, std::shared_ptr<std::atomic<bool>> closed)
      : server_(builtin), post_status_(post_status), closed_(std::move(closed)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Front() override { stop(); }

  std::string url() const override {
    return "http://127.0.0.1:" + std::to_string(port_) + testing::split_local_url(server_.url()).second;
  }
  void close() override {
    stop();
    server_.close();
    *closed_ = true;
  }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    asio::post(context_, [this] { acceptor_.close(); });
    thread_.join();
  }
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      answer(socket);
      accept();
    });
  }
  void answer(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    http::response<http::string_body> response;
    response.version(11);
    if (request.method() == http::verb::post && post_status_ != 0) {
      response.result(static_cast<unsigned>(post_status_));
    } else {
      const auto reply = testing::http_request(server_.port(), std::string(request.method_string()),
                                               std::string(request.target()), request.body());
      response.result(static_cast<unsigned>(reply.status));
      response.body() = reply.body;
    }
    response.set(http::field::connection, "close");
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  PublicServer server_;
  const int post_status_;
  std::shared_ptr<std::atomic<bool>> closed_;
  asio::io_context context_;
  tcp::acceptor acceptor_{context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

enum class StoreFault { none, keeps_deleted_entry, reads_another_token };

// The desktop's own credential store with one fault of a broken back end; it
// names every account it was given a token for.
class FaultyStore : public CredentialStore {
 public:
  FaultyStore(StoreFault fault, std::shared_ptr<std::vector<std::string>> accounts)
      : real_(make_credential_store()), fault_(fault), accounts_(std::move(accounts)) {}
  std::optional<std::string> read_token(const std::string& account) override {
    auto token = real_->read_token(account);
    if (token && fault_ == StoreFault::reads_another_token) return *token + "-other";
    return token;
  }
  void save_token(const std::string& account, const std::string& token) override {
    accounts_->push_back(account);
    real_->save_token(account, token);
  }
  void delete_token(const std::string& account) override {
    if (fault_ != StoreFault::keeps_deleted_entry) real_->delete_token(account);
  }

 private:
  std::shared_ptr<CredentialStore> real_;
  const StoreFault fault_;
  std::shared_ptr<std::vector<std::string>> accounts_;
};

// One run of the self-check through the program's entry point, with a fault
// in one of its inputs, and what its failure must look like.
struct Fault {
  std::string name;
  int post_status = 0;  // the front's answer to a POST; 0: the server's own
  StoreFault store = StoreFault::none;
  int font_pixels = 0;    // the application's font, as a desktop with large text has it; 0: as it is
  std::string failure{};  // the failure's text; empty: the run passes
};

class SelfCheckInputs : public ::testing::TestWithParam<Fault> {};

TEST_P(SelfCheckInputs, AFaultFailsTheRunWithItsTextAndNoReport) {
  const Fault& row = GetParam();
  testing::TempDir dir;
  const fs::path output = dir.path() / "report.json";
  auto server_closed = std::make_shared<std::atomic<bool>>(false);
  auto accounts = std::make_shared<std::vector<std::string>>();
  SelfCheckSetup setup;
  setup.builtin = BUILTIN;
  setup.server = [&](const fs::path& builtin) {
    return std::make_unique<Front>(builtin, row.post_status, server_closed);
  };
  setup.credentials = [&] { return std::make_shared<FaultyStore>(row.store, accounts); };

  const QFont font = QApplication::font();
  if (row.font_pixels > 0) {
    QFont large = font;
    large.setPixelSize(row.font_pixels);
    QApplication::setFont(large);
  }
  const OwnTemp temp;
  std::string program = "velgora-cards", flag = "--self-check", path = output.string();
  char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
  const int status = velgora::run_program(3, argv, [&](const fs::path& out) { self_check(out, setup); });
  QApplication::setFont(font);

  const auto real = make_credential_store();
  for (const auto& account : *accounts) {
    // An entry the broken store kept is the fault itself; the test clears it.
    EXPECT_EQ(real->read_token(account).has_value(), row.store == StoreFault::keeps_deleted_entry) << account;
    real->delete_token(account);
  }
  if (row.failure.empty()) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(output), self_check_report());
    EXPECT_FALSE(fs::exists(dir.path() / "report.error.txt"));
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(fs::exists(output)) << "a report with a failed check";
    EXPECT_EQ(testing::slurp(dir.path() / "report.error.txt"), "velgora::OperationFailed: " + row.failure + "\n");
  }
  // The first failed check ends the run: a refused write comes before any
  // credential is made.
  EXPECT_EQ(accounts->size(), row.post_status == 0 ? 1U : 0U);
  EXPECT_TRUE(*server_closed) << "the serving check's server is closed whatever happened";
  EXPECT_EQ(temp.left(), std::vector<std::string>{}) << "a temporary folder was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SelfCheckInputs,
    ::testing::Values(
        Fault{.name = "NothingWrong"},
        Fault{.name = "PostAccepted", .post_status = 200, .failure = "renderer write allowed"},
        Fault{.name = "PostAcceptedWithoutContent", .post_status = 204, .failure = "renderer write allowed"},
        Fault{.name = "PostAnsweredNotFound", .post_status = 404, .failure = "renderer_write_status_404"},
        Fault{.name = "CredentialLeftBehind",
              .store = StoreFault::keeps_deleted_entry,
              .failure = "credential_still_present"},
        Fault{.name = "CredentialReadBackDiffers",
              .store = StoreFault::reads_another_token,
              .failure = "credential_read_back_differs"},
        Fault{.name = "ControlsDoNotFit", .font_pixels = 40, .failure = "operator controls clipped"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

}  // namespace
}  // namespace velgora
