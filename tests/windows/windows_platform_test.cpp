// The Windows back ends on the real system calls (under Wine in CI): the
// credential store on Advapi32, the single-instance lock, the storage root
// from LOCALAPPDATA, and atomic replacement while another program reads.
#include <windows.h>
// wincred.h needs the types windows.h declares.
#include <wincred.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/file_links.hpp"
#include "common/random.hpp"
#include "common/utf8_path.hpp"
#include "game/credential_windows.hpp"
#include "shell_core/instance_lock.hpp"
#include "shell_core/platform_paths.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"
#include "windows_support.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Has letters outside ASCII, so a detour through an ANSI code page or a count of letters instead
// of bytes would show.
const std::string CYRILLIC_TOKEN = "токен-Пётр-№1";

// Six random bytes make eight base64 characters, so that runs do not meet each other's entries or
// a real one in the user's store.
std::string fresh_account() { return "velgora-wine-" + base64_url(secure_random_bytes(6)); }

// Uses the program's own naming rule, so the raw helpers below reach the very record that
// WindowsCredentialStore uses.
std::wstring target_of(const std::string& account) { return wide_from_utf8(credential_windows::target(account)); }

// The record as the Credential Manager holds it, read past our code.
struct RawCredential {
  DWORD type = 0;
  DWORD persist = 0;
  std::wstring user;
  std::string blob;
};

// Any failure of CredReadW, a missing entry included, comes back as nullopt. Everything is copied
// out before CredFree, which releases the record with its strings and blob.
std::optional<RawCredential> raw_read(const std::string& account) {
  PCREDENTIALW record = nullptr;
  if (!CredReadW(target_of(account).c_str(), CRED_TYPE_GENERIC, 0, &record)) return std::nullopt;
  // A record may have no user name, and a wstring must not be built from null. The blob has no
  // terminator, so its length comes from CredentialBlobSize.
  RawCredential out{record->Type, record->Persist, record->UserName ? record->UserName : L"",
                    std::string(reinterpret_cast<const char*>(record->CredentialBlob), record->CredentialBlobSize)};
  CredFree(record);
  return out;
}

// Skips the checks of WindowsCredentialStore, so tests can plant records that save_token refuses.
// The blob is taken by value because CREDENTIALW wants writable pointers; both buffers live until
// CredWriteW returns.
void raw_write(const std::string& account, std::string blob) {
  std::wstring name = target_of(account);
  CREDENTIALW record{};
  record.Type = CRED_TYPE_GENERIC;
  record.TargetName = name.data();
  record.CredentialBlobSize = static_cast<DWORD>(blob.size());
  record.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  record.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&record, 0)) << GetLastError();
}

// Removes the entry whatever a test did.
struct ScopedEntry {
  std::string account = fresh_account();
  ~ScopedEntry() { CredDeleteW(target_of(account).c_str(), CRED_TYPE_GENERIC, 0); }
};

// Credential store

TEST(WindowsCredentials, SaveReadReplaceDeleteAndAbsentAfterwards) {
  WindowsCredentialStore store;
  ScopedEntry entry;
  // An absent entry is an ordinary answer, not an error.
  EXPECT_EQ(store.read_token(entry.account), std::nullopt);
  store.save_token(entry.account, "first-token");
  EXPECT_EQ(store.read_token(entry.account), "first-token");
  store.save_token(entry.account, CYRILLIC_TOKEN);
  EXPECT_EQ(store.read_token(entry.account), CYRILLIC_TOKEN);

  // Reading back through the store alone would miss an encoding that saving and reading apply
  // alike, so the record itself is checked too.
  const auto raw = raw_read(entry.account);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(raw->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(raw->user, L"Velgora Broadcast");
  EXPECT_EQ(raw->blob, CYRILLIC_TOKEN);  // the token's UTF-8 bytes, nothing added

  store.delete_token(entry.account);
  EXPECT_EQ(store.read_token(entry.account), std::nullopt);
  EXPECT_FALSE(raw_read(entry.account));
  EXPECT_NO_THROW(store.delete_token(entry.account));  // a missing entry counts as removed
}

// The name becomes part of the test's name, where GoogleTest takes only ASCII letters, digits and
// underscores.
struct SizeCase {
  const char* name;
  std::string token;
  bool accepted;
};

class WindowsCredentialSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WindowsCredentialSize, TheBoundCountsUtf8Bytes) {
  WindowsCredentialStore store;
  ScopedEntry entry;
  const auto& c = GetParam();
  if (c.accepted) {
    store.save_token(entry.account, c.token);
    EXPECT_EQ(store.read_token(entry.account), c.token);
  } else {
    EXPECT_FAILS_WITH(store.save_token(entry.account, c.token), InvalidValue, "invalid_credential_size");
    // The refusal must come before the write: a record found here would mean that part of the
    // token or all of it was stored.
    EXPECT_FALSE(raw_read(entry.account)) << "nothing written";
  }
}

// The fill constructor of std::string repeats a single char, while "ж" takes two in UTF-8.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The bound is 2560 bytes. 1280 times "ж" is exactly 2560 and passes; 1300 times is 2600 and
// fails, although 1300 letters would fit if letters were counted.
INSTANTIATE_TEST_SUITE_P(Table, WindowsCredentialSize,
                         ::testing::Values(SizeCase{"one_byte", "x", true},
                                           SizeCase{"exactly_2560_bytes", std::string(2560, 'a'), true},
                                           SizeCase{"cyrillic_2560_bytes", repeated("ж", 1280), true},
                                           SizeCase{"bytes_2561", std::string(2561, 'a'), false},
                                           SizeCase{"cyrillic_1300_letters", repeated("ж", 1300), false},
                                           SizeCase{"empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reading and deleting must refuse a bad name as saving does, rather than report the entry as
// absent or removed.
TEST(WindowsCredentials, AccountNamesOutsideThePatternAreRefusedEverywhere) {
  WindowsCredentialStore store;
  for (const std::string& account : {std::string("Пётр"), std::string("graphics-Пётр"), std::string("a b"),
                                     std::string("a/b"), std::string(""), std::string(101, 'a')}) {
    SCOPED_TRACE(account);
    EXPECT_FAILS_WITH(store.save_token(account, "token"), InvalidValue, "invalid_credential_account");
    EXPECT_FAILS_WITH(store.read_token(account), InvalidValue, "invalid_credential_account");
    EXPECT_FAILS_WITH(store.delete_token(account), InvalidValue, "invalid_credential_account");
  }
  ScopedEntry longest;
  // The longest name allowed, against the 101 characters refused above. The destructor uses the
  // name held at that time, so this fixed entry is removed as well.
  longest.account = std::string(100, 'a');
  store.save_token(longest.account, "token");
  EXPECT_EQ(store.read_token(longest.account), "token");
}

TEST(WindowsCredentials, AStoredBlobOverTheBoundOrNotUtf8IsRefusedOnReading) {
  WindowsCredentialStore store;
  ScopedEntry oversized;
  // One byte over the bound. save_token would refuse it, so it has to be planted; reading reports
  // it with another error type and text than saving does.
  raw_write(oversized.account, std::string(2561, 'a'));
  EXPECT_FAILS_WITH(store.read_token(oversized.account), OperationFailed, "credential_size_invalid");
  ScopedEntry broken;
  // The bytes FF and FE never occur in UTF-8.
  raw_write(broken.account, "\xff\xfe token");
  EXPECT_THROW(store.read_token(broken.account), ParseError);
  ScopedEntry empty;
  raw_write(empty.account, "");
  // Reading is more lenient than saving here: an empty blob is returned as an empty token, while
  // save_token refuses one.
  EXPECT_EQ(store.read_token(empty.account), "");
}

// Single-instance lock

std::uintmax_t lock_size(const fs::path& root) { return fs::file_size(root / "instance.lock"); }

std::wstring holder_program() { return sibling_program(L"windows_lock_holder.exe").wstring(); }

// Each test runs in a fresh folder named by the parameter, once in ASCII and once in Cyrillic with
// a space.
class WindowsInstanceLock : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    root = dir.path() / path_from_utf8(GetParam());
    fs::create_directories(root);
  }
  TempDir dir;
  fs::path root;
};

TEST_P(WindowsInstanceLock, ASecondLockInTheSameProcessIsRefusedAndEachAttemptAddsAByte) {
  InstanceHandle first = acquire_instance(root);
  EXPECT_EQ(lock_size(root), 1u);
  EXPECT_FAILS_WITH(acquire_instance(root), OperationFailed, "Плашки уже запущены. Откройте окно программы");
  EXPECT_EQ(lock_size(root), 2u);
  first.close();
  // The file outlives the lock: closing the handle frees the lock, but the two earlier bytes stay
  // and this attempt adds the third.
  InstanceHandle again = acquire_instance(root);
  EXPECT_TRUE(again.is_open());
  EXPECT_EQ(lock_size(root), 3u);
  EXPECT_EQ(testing::slurp(root / "instance.lock"), "000");
}

TEST_P(WindowsInstanceLock, AnotherProcessHoldingTheLockRefusesUsUntilItDies) {
  ChildProcess holder({holder_program(), root.wstring(), (root / "held").wstring()});
  // The holder creates this file only after it has the lock, so its appearance is the signal to go
  // on. Trying earlier could take the lock before the holder does.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(root / "held"); }, std::chrono::seconds(20)))
      << "the holder never took the lock";
  EXPECT_FAILS_WITH(acquire_instance(root), OperationFailed, "Плашки уже запущены. Откройте окно программы");
  holder.kill();  // no clean-up in the holder: the system releases the lock
  InstanceHandle after = acquire_instance(root);
  EXPECT_TRUE(after.is_open());
  // One byte from the holder, one from our refused attempt and one from the attempt that
  // succeeded.
  EXPECT_EQ(lock_size(root), 3u);
}

TEST_P(WindowsInstanceLock, AnotherProcessIsRefusedWhileWeHoldTheLock) {
  InstanceHandle ours = acquire_instance(root);
  ChildProcess second({holder_program(), root.wstring(), (root / "held").wstring()});
  // The holder returns 3 only for OperationFailed; wrong arguments give 2 and other errors 4, so a
  // helper that broke for another reason does not pass as refused.
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 3);
  EXPECT_FALSE(fs::exists(root / "held"));
  EXPECT_EQ(lock_size(root), 2u);
}

INSTANTIATE_TEST_SUITE_P(Folders, WindowsInstanceLock, ::testing::Values("ascii", "Пользователь Пётр"),
                         [](const auto& info) {
                           // Test names must stay ASCII, so the Cyrillic folder is named by its
                           // index instead of its text.
                           return info.index == 0 ? std::string("ascii") : std::string("cyrillic");
                         });

// Storage root

// Sets an environment variable of this process for one test.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD size = GetEnvironmentVariableW(name, buffer, 32768);
    // GetEnvironmentVariableW gives 0 for a variable that is not set. old_ then stays empty, and
    // the destructor removes the variable again instead of setting it.
    if (size > 0 && size < 32768) old_ = std::wstring(buffer, size);
    // A null value removes the variable, which is how a test runs without it.
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(WindowsStorageRoot, LocalAppDataOfTheProcessPlacesTheRootAlsoInACyrillicFolder) {
  TempDir dir;
  for (const char* user : {"op", "Пётр Иванов"}) {
    SCOPED_TRACE(user);
    const fs::path local = dir.path() / path_from_utf8(user) / "AppData" / "Local";
    // Declared inside the loop, so the old value is back before the next user is tried.
    ScopedVariable variable(L"LOCALAPPDATA", local.wstring());
    const fs::path root = application_root();
    EXPECT_EQ(root, local / "Velgora" / "GraphicsOnly");
    EXPECT_EQ(running_platform(), Platform::Windows);
    // The root works as the program uses it: created, locked, written, read.
    fs::create_directories(root);
    // Closed at the end of each pass, before TempDir removes the folder that holds the lock file.
    InstanceHandle lock = acquire_instance(root);
    write_file_atomic(root / "game.json", R"({"gameId":"г-1"})");
    EXPECT_EQ(read_file(root / "game.json"), R"({"gameId":"г-1"})");
    // Spelled with wide literals from the same base, this shows that the file landed in the
    // expected folder and not under a mangled name.
    EXPECT_TRUE(fs::exists(local / L"Velgora" / L"GraphicsOnly" / L"game.json"));
  }
}

TEST(WindowsStorageRoot, WithoutLocalAppDataTheRootIsUnderTheProfile) {
  ScopedVariable variable(L"LOCALAPPDATA", std::nullopt);
  ScopedVariable profile(L"USERPROFILE", std::wstring(L"C:\\Users\\Пётр"));
  // Without LOCALAPPDATA the rule does not rebuild AppData\Local; it falls back to .local/share
  // below USERPROFILE.
  EXPECT_EQ(application_root(), fs::path(L"C:\\Users\\Пётр") / ".local" / "share" / "Velgora" / "GraphicsOnly");
}

TEST(WindowsStorageRoot, TheRuleAppliedToAGivenEnvironment) {
  // The platform, the home folder and the variables are all passed in, so the macOS rule can be
  // checked on Windows too. It goes by the home folder and ignores the LOCALAPPDATA in the map.
  const std::map<std::string, std::string> environment{{"LOCALAPPDATA", "C:\\Users\\Пётр\\AppData\\Local"}};
  EXPECT_EQ(application_root(Platform::Windows, fs::path(L"C:\\Users\\Пётр"), environment),
            fs::path(L"C:\\Users\\Пётр\\AppData\\Local\\Velgora\\GraphicsOnly"));
  EXPECT_EQ(application_root(Platform::MacOS, fs::path(L"C:\\Users\\Пётр"), environment),
            fs::path(L"C:\\Users\\Пётр\\Library\\Application Support\\Velgora\\GraphicsOnly"));
}

// Atomic replacement

// The target opened by another program: with FILE_SHARE_DELETE (a careful
// reader), or without it (as the C runtime opens files). Closed at the end
// of the test at the latest, before its folder is removed.
class Reader {
 public:
  Reader(const fs::path& path, bool share_delete) {
    // Replacing or renaming over a file needs delete access to it, which Windows denies while a
    // handle without FILE_SHARE_DELETE is open. Reading and writing are shared in both cases, so
    // only replacement differs.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0);
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the reader");
  }
  ~Reader() { close(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  void close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    // Marks the handle as closed, so the destructor does nothing after an explicit close(). A
    // second CloseHandle could hit a handle that has since been reused.
    handle_ = INVALID_HANDLE_VALUE;
  }
  std::string read() const {
    // Every read starts again from the beginning, so it can be repeated. It goes through the open
    // handle and not the path, and so shows the file that was opened even after another has taken
    // its name.
    SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
    char buffer[256];
    DWORD got = 0;
    ReadFile(handle_, buffer, sizeof buffer, &got, nullptr);
    return std::string(buffer, got);
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

std::size_t leftovers(const fs::path& folder) {
  std::size_t count = 0;
  // Adds 1 for each entry other than the target, so 0 means that no temporary file was left
  // behind.
  for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().filename() != L"control.json";
  return count;
}

// Wine refuses to replace a file that any handle holds open, even one that
// allows deletion; Windows lets the careful reader keep the old bytes.

TEST(WindowsAtomicReplace, AReaderThatAllowsDeletionKeepsTheOldBytesWhileNewOpensSeeTheNew) {
  if (under_wine()) GTEST_SKIP() << "Wine refuses to replace an open file even with FILE_SHARE_DELETE";
  TempDir dir;
  const fs::path folder = dir.path() / path_from_utf8("Журнал");
  fs::create_directories(folder);
  const fs::path target = folder / "control.json";
  write_file_atomic(target, "old");
  Reader reader(target, true);
  write_file_atomic(target, "new");
  // The handle still refers to the replaced file, while the path below already leads to the new
  // one.
  EXPECT_EQ(reader.read(), "old");
  reader.close();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(leftovers(folder), 0u);
}

struct HoldCase {
  const char* name;
  bool share_delete;
};

class WindowsAtomicHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(WindowsAtomicHold, AShortHoldIsWaitedForInACyrillicFolder) {
  TempDir dir;
  const fs::path folder = dir.path() / path_from_utf8("Журнал");
  fs::create_directories(folder);
  const fs::path target = folder / "control.json";
  write_file_atomic(target, "old");
  Reader reader(target, GetParam().share_delete);
  // The write blocks this thread while it retries, so another one has to let go. 200 ms lies well
  // below the 500 ms that the next test requires the retries to last.
  std::thread release([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader.close();
  });
  EXPECT_NO_THROW(write_file_atomic(target, "new"));
  // Must be reached before the test ends, as destroying a thread that was not joined ends the
  // program. EXPECT_NO_THROW catches a failed write, so this line still runs.
  release.join();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(leftovers(folder), 0u);
}

TEST_P(WindowsAtomicHold, AHoldThatLastsFailsWithinItsBoundAndLeavesTheTargetAndNoTemporary) {
  if (GetParam().share_delete && !under_wine()) GTEST_SKIP() << "Windows replaces a file held this way at once";
  TempDir dir;
  const fs::path target = dir.path() / "control.json";
  write_file_atomic(target, "old");
  Reader reader(target, GetParam().share_delete);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(write_file_atomic(target, "new"), IoError);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound proves that the write was retried, the upper one that it does not hang as long
  // as the reader stays.
  EXPECT_GE(waited, std::chrono::milliseconds(500)) << "gave up without retrying";
  EXPECT_LT(waited, std::chrono::seconds(5));
  // The reader is still open here: the failed write must leave both the held file and, after the
  // close, the path with the old bytes.
  EXPECT_EQ(reader.read(), "old");
  reader.close();
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(leftovers(dir.path()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Readers, WindowsAtomicHold,
                         ::testing::Values(HoldCase{"c_runtime_reader", false}, HoldCase{"sharing_reader", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsAtomicReplace, AFolderInTheWayFailsAtOnce) {
  TempDir dir;
  const fs::path blocked = dir.path() / "control.json";
  // A folder with something in it cannot be replaced by a file, and waiting does not change that.
  // So the failure must come sooner than the 500 ms expected of a held file.
  fs::create_directories(blocked / "inner");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(write_file_atomic(blocked, "new"), IoError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  // The blocking folder is itself called control.json and is not counted.
  EXPECT_EQ(leftovers(dir.path()), 0u);
}

TEST(WindowsAtomicReplace, ATemporaryNameThatExistsIsNeverWrittenThrough) {
  TempDir dir;
  const fs::path target = dir.path() / "control.json";
  const fs::path planted = dir.path() / ".control.json.part";
  std::ofstream(planted) << "planted";
  // The temporary name is given directly, so the test can occupy it first. The write must create
  // that file anew or fail; opening the existing one would overwrite it or follow a link planted
  // there.
  EXPECT_THROW(write_file_through(planted, target, "new"), IoError);
  EXPECT_EQ(read_file(planted), "planted");
  EXPECT_FALSE(fs::exists(target));
}

// Links and long paths

TEST(WindowsLongPaths, PathsTakeTheExtendedFormOnce) {
  const struct {
    const wchar_t* given;
    const wchar_t* expected;
  } rows[] = {
      {L"C:\\Users\\op\\AppData", L"\\\\?\\C:\\Users\\op\\AppData"},
      {L"C:/Users/op/AppData", L"\\\\?\\C:\\Users\\op\\AppData"},
      {L"C:\\Users\\op\\..\\Пётр\\.\\x", L"\\\\?\\C:\\Users\\Пётр\\x"},
      {L"\\\\server\\share\\root", L"\\\\?\\UNC\\server\\share\\root"},
      {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
  };
  for (const auto& row : rows) {
    // row is a reference into the array, so the difference of the addresses is its index.
    SCOPED_TRACE(std::to_string(&row - rows));
    EXPECT_EQ(long_path(fs::path(row.given)).wstring(), std::wstring(row.expected));
  }
  // A relative path is taken from the current folder.
  EXPECT_EQ(long_path("x").wstring(), L"\\\\?\\" + (fs::current_path() / "x").make_preferred().wstring());
}

TEST(WindowsLinks, ReparsePointsCountAsLinksWhichTheRuntimeTakesForFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "target");
  std::ofstream(dir.path() / "file.txt") << "x";
  testing::make_link(dir.path() / "target", dir.path() / "junction");
  // The standard library here sees a plain folder: the reason for our check.
  EXPECT_TRUE(fs::is_directory(dir.path() / "junction"));
  EXPECT_TRUE(is_link_entry(dir.path() / "junction"));
  // The extended form must give the same answer as the plain path.
  EXPECT_TRUE(is_link_entry(long_path(dir.path() / "junction")));
  EXPECT_FALSE(is_link_entry(dir.path() / "target"));
  EXPECT_FALSE(is_link_entry(dir.path() / "file.txt"));
  // A missing entry is simply not a link; it must not throw.
  EXPECT_FALSE(is_link_entry(dir.path() / "missing"));
}

}  // namespace
}  // namespace velgora
