/*
 * Gives a test a line-by-line conversation with a child process: the constructor spawns it,
 * write_line feeds its input, read_line collects its output, and wait reaps it. Reading and
 * waiting each run against a deadline, so a silent child cannot hold them forever. The destructor
 * kills and reaps a child that wait has not collected, with ended_ recording whether that has
 * happened.
 */
#pragma once

// Starts control_session_child with its standard input and output on pipes,
// for the tests that kill it in the middle of a change (POSIX only).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velgora::testing {

class SessionChild {
 public:
  SessionChild(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe");
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child must not keep the parent's write end, or it would never see end of input on its
    // own stdin.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `all`, so it must stay unchanged until posix_spawn
    // returns.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent then drops the child's ends; an open out[1] here would keep read_line from ever
    // seeing end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (spawned != 0) {
      pid_ = 0;
      throw std::runtime_error("cannot start " + program);
    }
  }
  ~SessionChild() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(to_child_);
    ::close(from_child_);
  }
  SessionChild(const SessionChild&) = delete;
  SessionChild& operator=(const SessionChild&) = delete;

  pid_t pid() const { return pid_; }

  // The next line the child prints; empty at its end or after `timeout`.
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        // Text after the newline stays for later calls: "a\nb" returns "a" and keeps "b" until its
        // newline arrives.
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      pollfd p{from_child_, POLLIN, 0};
      // A timeout or an interrupting signal goes back to the deadline check above.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    // A partial write counts as failure too.
    if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the child");
    }
  }

  // Waits for the child's end; its wait status. Throws after `timeout`.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      // WNOHANG yields 0 while the child still runs, hence the short sleep between tries.
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        ended_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the child did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = 0;
  bool ended_ = false;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

}  // namespace velgora::testing
