/*
 * Checks the token stores of all platforms from a Linux build. The Linux store runs against a real
 * Secret Service, and the macOS store runs a fake of the system's security tool, steered through
 * environment variables. For Windows only the helpers that check account names and token sizes are
 * called, as they need no system store. Failures are compared by their text, since callers receive
 * these codes as the exception's message.
 */
#include "game/credential_store.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <chrono>

#include "common/errors.hpp"
#include "game/credential_linux.hpp"
#include "game/credential_macos.hpp"
#include "game/credential_windows.hpp"
#include "game_test_support.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

// Repeats a whole string, because a letter such as "Ж" takes two bytes in UTF-8 and does not fit
// the char that std::string's fill constructor takes. 1300 of them make 2600 bytes.
std::string letters(const std::string& one, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += one;
  return out;
}

// Returns the message of what the call throws. A call that throws nothing gives "no failure",
// which matches none of the expected codes, so the comparison fails and shows why.
template <class Call>
std::string failure_text(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

// The Secret Service of a private D-Bus session (gnome-keyring).
TEST(LinuxCredentialStore, KeepsReplacesAndRemovesTokens) {
  // Reading an absent entry gives nullopt rather than an error, and saving over an existing one
  // replaces it.
  testing::ScopedAccount account;
  auto& store = *account.store;
  EXPECT_EQ(store.read_token(account.name), std::nullopt);
  store.save_token(account.name, "first");
  EXPECT_EQ(store.read_token(account.name), std::optional<std::string>("first"));
  store.save_token(account.name, "второй токен");
  EXPECT_EQ(store.read_token(account.name), std::optional<std::string>("второй токен"));
  store.delete_token(account.name);
  EXPECT_EQ(store.read_token(account.name), std::nullopt);
  EXPECT_NO_THROW(store.delete_token(account.name));  // a missing entry counts as removed
}

// Unattended, the store asks first whether its keyring is ready; on an
// unlocked one that changes nothing.
TEST(LinuxCredentialStore, UnattendedKeepsAndRemovesTokensOnAnUnlockedKeyring) {
  testing::ScopedAccount account;
  // The store is swapped before the reference below is taken; a reference taken earlier would
  // still name the store that was just replaced.
  account.store = make_credential_store(Attendance::unattended);
  auto& store = *account.store;
  EXPECT_EQ(store.read_token(account.name), std::nullopt);
  store.save_token(account.name, "без присмотра");
  EXPECT_EQ(store.read_token(account.name), std::optional<std::string>("без присмотра"));
  store.delete_token(account.name);
  EXPECT_EQ(store.read_token(account.name), std::nullopt);
  EXPECT_NO_THROW(store.delete_token(account.name));
}

TEST(LinuxCredentialStore, AccountsDoNotSeeEachOther) {
  testing::ScopedAccount one;
  testing::ScopedAccount two;
  one.store->save_token(one.name, "one");
  EXPECT_EQ(two.store->read_token(two.name), std::nullopt);
}

TEST(LinuxCredentialStore, BoundsTokensInUtf8Bytes) {
  testing::ScopedAccount account;
  auto& store = *account.store;
  EXPECT_NO_THROW(store.save_token(account.name, std::string(MAX_TOKEN_BYTES, 't')));
  EXPECT_EQ(store.read_token(account.name)->size(), MAX_TOKEN_BYTES);
  // An empty token, one byte too many, and 1300 two-byte letters. The last is refused for its 2600
  // bytes, which shows that bytes are counted and not letters.
  for (const std::string& token : {std::string(), std::string(MAX_TOKEN_BYTES + 1, 't'), letters("Ж", 1300)}) {
    EXPECT_EQ(failure_text([&] { store.save_token(account.name, token); }), "invalid_credential_size");
  }
}

TEST(LinuxCredentialStore, IsTheFactorysChoiceHere) {
  EXPECT_NE(dynamic_cast<LinuxCredentialStore*>(make_credential_store().get()), nullptr);
}

// Points the fake tool at a fresh folder for each test. The environment belongs to the whole
// process, so the fault is cleared both before and after a test; one left set would break the
// next.
class MacosStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_SECURITY_DIR", dir.path().c_str(), 1);
    ::unsetenv("FAKE_SECURITY_FAULT");
  }
  void TearDown() override { ::unsetenv("FAKE_SECURITY_FAULT"); }
  std::string argv_log() const { return testing::slurp(dir.path() / "argv.log"); }

  testing::TempDir dir;
  MacosCredentialStore store{FAKE_SECURITY};
};

TEST_F(MacosStore, RoundTripKeepsTheTokenOffTheCommandLine) {
  // These are the tokens that quoting could spoil: spaces, both kinds of quotes, backslashes,
  // Cyrillic, and one that reads like the tool's own options.
  const std::vector<std::string> tokens{"plain", "with spaces and \"quotes\" and \\slashes\\", "пароль-токен", "-w -U",
                                        "'single'"};
  for (const auto& token : tokens) {
    EXPECT_EQ(store.read_token("acct"), std::nullopt);
    store.save_token("acct", token);
    EXPECT_EQ(store.read_token("acct"), std::optional<std::string>(token));
    store.delete_token("acct");
    EXPECT_EQ(store.read_token("acct"), std::nullopt);
  }
  EXPECT_NO_THROW(store.delete_token("acct"));
  const std::string log = argv_log();
  // Finding the read command proves that the log is really written; otherwise the absence of the
  // tokens below would mean nothing. Arguments show up in process listings, so a token must not be
  // among them.
  EXPECT_NE(log.find("find-generic-password -s Velgora Broadcast Local Pilot Device -a acct -w"), std::string::npos);
  for (const auto& token : tokens) EXPECT_EQ(log.find(token), std::string::npos) << token;
}

TEST_F(MacosStore, ReadStripsTheTrailingLineBreak) {
  // The tool prints the password followed by a line break.
  store.save_token("acct", "tok-1");
  const auto token = store.read_token("acct");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "tok-1");
}

TEST_F(MacosStore, FailuresMapToTheirCodes) {
  struct Row {
    const char* fault;
    std::function<void(MacosCredentialStore&)> call;
    std::string text;
  };
  // Saving is followed by a check, and a write that fails, a token that comes back changed and a
  // token with a line break all end in the same code.
  const std::vector<Row> rows{
      {"add", [](MacosCredentialStore& s) { s.save_token("acct", "tok"); }, "secure_store_verification_failed"},
      {"mangle", [](MacosCredentialStore& s) { s.save_token("acct", "tok"); }, "secure_store_verification_failed"},
      {"", [](MacosCredentialStore& s) { s.save_token("acct", "two\nlines"); }, "secure_store_verification_failed"},
      {"delete",
       [](MacosCredentialStore& s) {
         ::unsetenv("FAKE_SECURITY_FAULT");
         // The entry has to exist before its deletion can fail, so the fault is lifted for the
         // save and set again afterwards.
         s.save_token("acct", "tok");
         ::setenv("FAKE_SECURITY_FAULT", "delete", 1);
         s.delete_token("acct");
       },
       "secure_store_deletion_failed"},
  };
  for (const auto& row : rows) {
    ::setenv("FAKE_SECURITY_FAULT", row.fault, 1);
    EXPECT_EQ(failure_text([&] { row.call(store); }), row.text) << row.fault;
  }
}

// Must throw and not return nullopt, which would read as a device that has no token.
TEST_F(MacosStore, AMissingToolIsAnUnexpectedFailure) {
  MacosCredentialStore missing((dir.path() / "no-such-tool").string());
  EXPECT_THROW(missing.read_token("acct"), IoError);
}

// A tool that never finishes (a prompt nobody answers) is killed at the
// deadline; one that exits before reading its input does not end us by SIGPIPE.
TEST(ToolRunner, EndsAHungToolAtItsDeadlineAndSurvivesAnEarlyExit) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_tool("/bin/sleep", {"30"}, "", std::chrono::milliseconds(300)), TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  // 256 KiB is more than a Linux pipe holds by default, so the write cannot finish unless the tool
  // reads. The shell exits without reading, and its status must still come back.
  const ToolRun early = run_tool("/bin/sh", {"-c", "exit 3"}, std::string(256 * 1024, 'x'));
  EXPECT_EQ(early.status, 3);
  // The output keeps its line break: `run_tool` passes on what the tool printed, and removing the
  // break is left to the macOS store.
  const ToolRun echoed = run_tool("/bin/cat", {}, "token\n");
  EXPECT_EQ(echoed.status, 0);
  EXPECT_EQ(echoed.output, "token\n");
}

TEST(WindowsCredentialTarget, ValidatesAccountNames) {
  struct Row {
    std::string account;
    bool valid;
  };
  // An account name has 1 to 100 characters out of Latin letters, digits, dot, underscore and
  // hyphen. The rows at 100 and 101 mark the upper edge.
  for (const Row& row : std::vector<Row>{{"graphics-only-device", true},
                                         {"graphics-selfcheck-0123456789ab", true},
                                         {std::string(100, 'a'), true},
                                         {"A.b_c-9", true},
                                         {std::string(101, 'a'), false},
                                         {"", false},
                                         {"has space", false},
                                         {"has/slash", false},
                                         {"кириллица", false},
                                         {"tab\t", false}}) {
    if (row.valid) {
      EXPECT_EQ(credential_windows::target(row.account), "Velgora Broadcast/device/" + row.account);
    } else {
      EXPECT_EQ(failure_text([&] { credential_windows::target(row.account); }), "invalid_credential_account")
          << row.account;
      EXPECT_THROW(credential_windows::target(row.account), InvalidValue);
    }
  }
}

TEST(WindowsCredentialTarget, BoundsTokensInUtf8Bytes) {
  struct Row {
    std::string token;
    bool valid;
  };
  // The limit is 2560 bytes: 1280 two-byte letters fill it exactly and pass, while 1300 letters
  // make 2600 bytes and fail, though they are fewer characters than the 2560 accepted above.
  for (const Row& row : std::vector<Row>{{std::string(2560, 'x'), true},
                                         {letters("Ж", 1280), true},
                                         {"x", true},
                                         {std::string(2561, 'x'), false},
                                         {letters("Ж", 1300), false},
                                         {"", false}}) {
    if (row.valid) {
      EXPECT_NO_THROW(credential_windows::check_token_size(row.token));
    } else {
      EXPECT_EQ(failure_text([&] { credential_windows::check_token_size(row.token); }), "invalid_credential_size");
    }
  }
}

// Reading throws as well instead of giving nullopt, so an unsupported platform is not mistaken for
// one where no token was saved.
TEST(UnsupportedCredentialStore, RefusesEverything) {
  UnsupportedCredentialStore store;
  EXPECT_EQ(failure_text([&] { store.read_token("a"); }), "unsupported_credential_platform");
  EXPECT_EQ(failure_text([&] { store.save_token("a", "t"); }), "unsupported_credential_platform");
  EXPECT_EQ(failure_text([&] { store.delete_token("a"); }), "unsupported_credential_platform");
}

}  // namespace
}  // namespace velgora
