/*
 * Keeps device tokens in the macOS keychain by running a command-line tool as a child process. The
 * store's methods build the tool's arguments or input and pass them to run_tool, which spawns the
 * tool, writes the input, collects the output and reaps the child, all under one deadline. Saving
 * and deleting end with read_token, so what the keychain then returns decides whether they
 * succeeded. Where POSIX is absent, run_tool only throws.
 */
#include "game/credential_macos.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/errors.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; the tool is started with this process's own
// environment.
extern char** environ;
#endif

namespace velgora {

namespace {

// Text of nothing but white space gives an empty string. For "  a b\n" start is 2 and end is 4, so
// three characters, "a b", remain.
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

namespace {

// pipe2 is Linux-only; macOS has pipe and fcntl.
void open_pipe(int ends[2]) {
  // Close-on-exec keeps the child from inheriting these descriptors. If it held the write end of
  // its own input pipe, it would never see end of input. The dup2 copies made for the child do not
  // carry the flag.
  if (::pipe(ends) != 0) throw IoError(std::string("pipe: ") + std::strerror(errno));
  for (int i = 0; i < 2; ++i) ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
}

// Clamped at zero because poll takes a negative timeout as "wait for ever". Less than a whole
// millisecond left also counts as zero.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ToolRun run_tool(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
                 std::chrono::milliseconds deadline_after) {
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  int in_pipe[2];
  int out_pipe[2];
  open_pipe(in_pipe);
  try {
    open_pipe(out_pipe);
  } catch (...) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    // The first pipe has no owning object, so it is closed by hand before the error goes on.
    throw;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of words, which must not change or move until the spawn is done.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // Takes program as a path, without searching PATH, and returns the error number itself instead
  // of setting errno.
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent now drops its copies of the child's ends. While it held the output pipe's write
  // end, the read loop below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw IoError("cannot start " + program + ": " + std::strerror(spawned));
  }

  // A tool that exits early must not kill us with SIGPIPE while we write: the
  // signal is blocked on this thread only, and one raised here is consumed.
  // Writes wait for room only until the deadline, like the reads below.
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  bool timed_out = false;
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd room{in_pipe[1], POLLOUT, 0};
      if (::poll(&room, 1, milliseconds_until(deadline)) == 0) {
        timed_out = true;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      sigset_t pending;
      sigpending(&pending);
      int taken = 0;
      // The failed write left SIGPIPE pending, and restoring the mask would deliver it. The
      // membership test matters because sigwait would block if the signal was not pending, as when
      // the process ignores it.
      if (sigismember(&pending, SIGPIPE)) sigwait(&pipe_signal, &taken);
    }
    // A tool that stops reading early is not an error here; its output and exit status are still
    // collected.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Must follow the sigwait above. Closing the pipe next tells the tool that its input is
  // complete.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(in_pipe[1]);

  // A tool that hangs (a keychain prompt nobody answers) is ended at the
  // deadline instead of holding the caller for ever.
  ToolRun run;
  char buffer[4096];
  while (!timed_out) {
    pollfd readable{out_pipe[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 64 KiB the output is read but dropped, so a talkative tool does not block on a full
    // pipe. The size is tested before appending, so the last chunk can pass the limit by up to
    // 4095 bytes.
    if (run.output.size() < 64 * 1024) run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  // End of output does not mean the tool has exited, so its exit is polled every 10 ms under the
  // same deadline.
  while (!timed_out) {
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child || (ended < 0 && errno != EINTR)) break;
    if (ended == 0 && milliseconds_until(deadline) == 0) timed_out = true;
    if (!timed_out) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (timed_out) {
    ::kill(child, SIGKILL);
    // SIGKILL cannot be caught, so this wait is short; it reaps the child, which would otherwise
    // stay a zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    throw TimeoutError(program + " did not finish in time");
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

#else

ToolRun run_tool(const std::string& program, const std::vector<std::string>&, const std::string&,
                 std::chrono::milliseconds) {
  throw IoError("cannot start " + program + " on this platform");
}

#endif

MacosCredentialStore::MacosCredentialStore(std::string tool) : tool_(std::move(tool)) {}

std::optional<std::string> MacosCredentialStore::read_token(const std::string& account) {
  ToolRun run = run_tool(tool_, {"find-generic-password", "-s", SERVICE, "-a", account, "-w"});
  // Any nonzero exit is reported as no entry. A tool that cannot start or runs out of time throws
  // from run_tool instead.
  if (run.status != 0) return std::nullopt;
  return trim(run.output);
}

void MacosCredentialStore::save_token(const std::string& account, const std::string& token) {
  // A line break would end the interactive command early.
  if (has_line_break(token) || has_line_break(account)) throw OperationFailed("secure_store_verification_failed");
  // The service name contains spaces, so it needs the quotes as well. -U updates an existing entry
  // instead of failing on it.
  const std::string command =
      "add-generic-password -U -s " + quoted(SERVICE) + " -a " + quoted(account) + " -w " + quoted(token) + "\n";
  ToolRun run = run_tool(tool_, {"-i"}, command);
  // read_token trims what it reads, so a token with white space at either end fails this
  // comparison even when it was written.
  if (run.status != 0 || read_token(account) != token) throw OperationFailed("secure_store_verification_failed");
}

void MacosCredentialStore::delete_token(const std::string& account) {
  // The exit status is ignored because the tool also fails when there is no entry; the read that
  // follows decides.
  run_tool(tool_, {"delete-generic-password", "-s", SERVICE, "-a", account});
  if (read_token(account)) throw OperationFailed("secure_store_deletion_failed");
}

}  // namespace velgora
