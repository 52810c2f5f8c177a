#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "game/credential_store.hpp"

namespace velgora {

// The user's keychain through the `security` command-line tool. Needs only
// POSIX, so it builds and is tested wherever POSIX exists.
class MacosCredentialStore : public CredentialStore {
 public:
  static constexpr const char* SERVICE = "Velgora Broadcast Local Pilot Device";

  explicit MacosCredentialStore(std::string tool = "/usr/bin/security");

  std::optional<std::string> read_token(const std::string& account) override;
  // The token travels on the tool's standard input (its interactive mode),
  // never on its command line, where every local user could read it.
  void save_token(const std::string& account, const std::string& token) override;
  void delete_token(const std::string& account) override;

 private:
  std::string tool_;
};

// The result of running a program to its end.
struct ToolRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;
};

// Runs `program` with `arguments`, feeding `input` to its standard input and
// capturing its standard output; standard error is discarded. IoError when it
// cannot be started; TimeoutError, with the program killed, when it has not
// finished by `deadline`.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& arguments, const std::string& input = {},
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace velgora
