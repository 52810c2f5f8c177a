// The simulator program publishes the design site of a development build: its
// current manifest passes the program's own check and its archive unpacks
// against it, and the newer release (published at once here) has another
// accent colour than the built-in design. Its signature verifies against the
// key of this build folder, which the development build pins.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_release.hpp"
#include "support/raw_http.hpp"

// POSIX leaves this declaration to the program; passing it on gives the child the test's own
// environment.
extern char** environ;

namespace velgora {
namespace {

namespace fs = std::filesystem;

// Port 0 lets the system pick an unused port. The acceptor closes on return, which frees the
// number for the simulator to bind.
std::uint16_t free_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(SimulatorDesign, PublishesAReleaseTheProgramAccepts) {
  const std::uint16_t port = free_port();
  const std::string port_text = std::to_string(port);
  const char* argv[] = {VELGORA_SIMULATOR, "--port", port_text.c_str(), "--approve", "--design-after", "0", nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, VELGORA_SIMULATOR, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reaper{child};

  Json value;
  bool signed_by_build = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      auto reply = testing::http_get(port, "/broadcast/design/current.json");
      if (reply.status == 200) {
        value = manifest(ManifestBytes{reply.body});
        if (value["revision"].get<std::string>().ends_with(".2")) {
          if (build_design_keys().empty()) break;
          auto signature = testing::http_get(port, "/broadcast/design/current.json.sig");
          try {
            if (signature.status == 200) {
              verify_manifest(build_design_keys(), value, signature.body);
              signed_by_build = true;
              break;
            }
          } catch (const InvalidValue&) {
            // the signature of the manifest just replaced; the next one follows
          }
        }
      }
    } catch (const std::runtime_error&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(value.is_object() && value["revision"].get<std::string>().ends_with(".2")) << value.dump();
  EXPECT_TRUE(signed_by_build || build_design_keys().empty());

  auto archive = testing::http_get(port, value["bundle"]["url"].get<std::string>());
  ASSERT_EQ(archive.status, 200);
  auto files = unpack(value, archive.body);
  ASSERT_EQ(files.size(), CORE.size());
  const std::string builtin_css =
      read_file(fs::path(SOURCE_ROOT) / "server/public/club/broadcast-renderer/graphic.css");
  EXPECT_NE(files.at("graphic.css"), builtin_css);
  EXPECT_EQ(files.at("graphic.css").rfind(builtin_css, 0), 0u);
  EXPECT_EQ(files.at("index.html"),
            read_file(fs::path(SOURCE_ROOT) / "server/public/club/broadcast-renderer/index.html"));
}

}  // namespace
}  // namespace velgora
