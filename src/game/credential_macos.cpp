#include "game/credential_macos.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/errors.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace velgora {

namespace {

std::string trim(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  std::size_t start = text.find_first_not_of(space);
  if (start == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(space);
  return text.substr(start, end - start + 1);
}

// One word of the tool's interactive command line: double-quoted, with
// backslash escaping the quote and the backslash itself.
std::string quoted(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

#ifndef _WIN32

ToolRun run_tool(const std::string& program, const std::vector<std::string>& arguments, const std::string& input) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw IoError(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw IoError(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw IoError("cannot start " + program + ": " + std::strerror(spawned));
  }

  // A tool that exits early must not kill us with SIGPIPE while we write: the
  // signal is blocked on this thread only and a pending one is consumed.
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(in_pipe[1]);

  ToolRun run;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.output.size() < 64 * 1024) run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

#else

ToolRun run_tool(const std::string& program, const std::vector<std::string>&, const std::string&) {
  throw IoError("cannot start " + program + " on this platform");
}

#endif

MacosCredentialStore::MacosCredentialStore(std::string tool) : tool_(std::move(tool)) {}

std::optional<std::string> MacosCredentialStore::read_token(const std::string& account) {
  ToolRun run = run_tool(tool_, {"find-generic-password", "-s", SERVICE, "-a", account, "-w"});
  if (run.status != 0) return std::nullopt;
  return trim(run.output);
}

void MacosCredentialStore::save_token(const std::string& account, const std::string& token) {
  // A line break would end the interactive command early.
  if (has_line_break(token) || has_line_break(account)) throw OperationFailed("secure_store_verification_failed");
  const std::string command =
      "add-generic-password -U -s " + quoted(SERVICE) + " -a " + quoted(account) + " -w " + quoted(token) + "\n";
  ToolRun run = run_tool(tool_, {"-i"}, command);
  if (run.status != 0 || read_token(account) != token) throw OperationFailed("secure_store_verification_failed");
}

void MacosCredentialStore::delete_token(const std::string& account) {
  run_tool(tool_, {"delete-generic-password", "-s", SERVICE, "-a", account});
  if (read_token(account)) throw OperationFailed("secure_store_deletion_failed");
}

}  // namespace velgora
