// The programs on Windows as a user meets them: real files in a scratch folder, the exit status
// and the exact bytes of each output channel. They run without a console, so console messages
// arrive on stderr.
#include <gtest/gtest.h>
// After windows.h, which the harness includes.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <thread>

#include "tests/support/expect.h"
#include "tests/support/json.h"
#include "tests/support/keys.h"
#include "tests/support/messages.h"
#include "tests/support/model.h"
#include "tests/support/windows_harness.h"

namespace upd::test {
namespace {

const std::string& MESSAGE = RECEIVED;
const std::string& TEMP = TEMP_XXX;

using Names = std::vector<std::string>;

bool read_only(const std::string& path) {
  const DWORD a = attributes_of(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

TEST(Windows, UpdinfoReportsAndRestoresBytesAsTheyAre) {
  ScratchDir dir;
  // Line ends and Ctrl+Z in the content: stdout must carry bytes, not text.
  const std::string plain = "a\r\nb\nc\x1a" + random_bytes(300000, 31);
  write_file(dir / "b.bin", plain);
  write_file(dir / "x.bin", plain);
  expect_silent(run_program("updenc", {"b.bin"}, {.cwd = dir.path()}), 0);
  expect_silent(run_program("updencx", {"x.bin", "12", "-1"}, {.cwd = dir.path()}), 0);
  std::string damaged = wrapped(plain);
  damaged[1000] ^= 0x10;
  write_file(dir / "damaged.bin", damaged);
  make_directory(dir / "folder");

  RunResult r = run_program("updinfo", {"-c", "b.bin", "x.bin"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == plain + plain) << "restored content differs";

  r = run_program("updinfo", {"-t", "b.bin", "x.bin"}, {.cwd = dir.path()});
  expect_silent(r, 0);

  const Names files = {"b.bin", "x.bin", "damaged.bin", "missing.bin", "folder"};
  const char* const statuses[] = {"ok", "ok", "damaged", "unreadable", "unreadable"};
  r = run_program("updinfo", {"--json", "b.bin", "x.bin", "damaged.bin", "missing.bin", "folder"},
                  {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "updinfo: missing.bin: No such file or directory\nupdinfo: folder: Is a directory\n");
  std::size_t at = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const std::size_t end = r.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::optional<JsonObject> o = Json::object(std::string_view(r.out).substr(at, end - at));
    ASSERT_TRUE(o) << r.out.substr(at, end - at);
    EXPECT_EQ(o->at("file").text, files[i]);
    EXPECT_EQ(o->at("status").text, statuses[i]);
    at = end + 1;
  }
  EXPECT_EQ(at, r.out.size());
}

// Every way of naming a file: either slash, a drive, Unicode, and paths past 260 characters.
TEST(Windows, NamesInEverySpelling) {
  ScratchDir dir;
  const std::string unicode_dir = "d\xC3\xAFr\xE2\x82\xAC";                              // dïr€
  const std::string unicode_name = "\xC3\xBCn\xC3\xAF\xE2\x82\xAC\xF0\x9F\x98\x80.bin";  // ünï€😀
  make_directory(dir / "sub");
  make_directory(dir / unicode_dir);
  std::string deep = long_path(dir.path());
  for (int i = 0; i < 6; ++i) {
    deep += "\\" + std::string(50, static_cast<char>('a' + i));
    make_directory(deep);
  }
  const std::string deep_plain = deep.substr(4);  // the same without \\?\: over 300 characters
  ASSERT_GT(deep_plain.size(), 300u);
  std::string absolute = long_path(dir / "sub\\f").substr(4);
  std::string forward = absolute;
  for (char& ch : forward) ch = ch == '\\' ? '/' : ch;
  const struct {
    std::string name;  // as given on the command line, in the scratch folder
    std::string file;  // the same file, for the test to read
  } cases[] = {
      {"plain", dir / "plain"},
      {"sub/f", dir / "sub/f"},
      {"sub\\f", dir / "sub/f"},
      {".\\sub\\..\\sub\\f", dir / "sub/f"},
      {absolute, dir / "sub/f"},
      {forward, dir / "sub/f"},
      {unicode_name, dir / unicode_name},
      {unicode_dir + "\\" + unicode_name, dir / (unicode_dir + "/" + unicode_name)},
      {deep_plain + "\\" + unicode_name, deep + "\\" + unicode_name},
      {deep + "\\f", deep + "\\f"},
  };
  const std::string plain = random_bytes(70000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file, plain);
    expect_silent(run_program("updenc", {c.name}, {.cwd = dir.path()}), 0);
    EXPECT_TRUE(read_file(c.file) == wrapped(plain));
    expect_installed(run_program("updrecv", {c.name}, {.cwd = dir.path()}));
    EXPECT_TRUE(read_file(c.file) == plain);
    expect_silent(run_program("updencx", {c.name, "1", "2"}, {.cwd = dir.path()}), 0);
    EXPECT_TRUE(read_file(c.file) == wrapped(plain, 1, 2));
  }
  EXPECT_EQ(entries_of(dir / "sub"), Names{"f"});
  EXPECT_EQ(entries_of(dir / unicode_dir), Names{unicode_name});
  EXPECT_EQ(names_in(deep), (Names{"f", unicode_name}));
  EXPECT_EQ(dir.entries(),
            (Names{std::string(50, 'a'), unicode_dir, "plain", "sub", unicode_name}));
}

TEST(Windows, ReadOnlyFileIsReplacedAndStaysReadOnly) {
  ScratchDir dir;
  const std::string plain = random_bytes(5000, 4);
  write_file(dir / "f", plain);
  set_attributes(dir / "f", FILE_ATTRIBUTE_READONLY);
  expect_silent(run_program("updenc", {"f"}, {.cwd = dir.path()}), 0);
  EXPECT_TRUE(read_file(dir / "f") == wrapped(plain));
  EXPECT_TRUE(read_only(dir / "f"));
  expect_installed(run_program("updrecv", {"f"}, {.cwd = dir.path()}));
  EXPECT_TRUE(read_file(dir / "f") == plain);
  EXPECT_TRUE(read_only(dir / "f"));
  expect_silent(run_program("updencx", {"f", "3", "4"}, {.cwd = dir.path()}), 0);
  EXPECT_TRUE(read_only(dir / "f"));
  EXPECT_EQ(dir.entries(), Names{"f"});
  set_attributes(dir / "f", FILE_ATTRIBUTE_NORMAL);
}

// A target that another process holds open, without letting it be replaced, makes the final
// move fail: the target must be as it was, and no temporary file left.
TEST(Windows, FailedReplacementLeavesTargetIntact) {
  const std::string plain = random_bytes(300000, 5);
  for (const char* program : {"updenc", "updencx"}) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    write_file(dir / "f", plain);
    HeldOpen held(dir / "f");
    RunResult r = run_program(program, {"f", "1", "2"}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, OUTPUT_FAILED);
    EXPECT_TRUE(read_file(dir / "f") == plain);
    EXPECT_EQ(dir.entries(), Names{"f"});
  }
  ScratchDir dir;
  write_file(dir / "f", wrapped(plain));
  {
    HeldOpen held(dir / "f");
    expect_silent(run_program("updrecv", {"f"}, {.cwd = dir.path()}), 1);
  }
  EXPECT_TRUE(read_file(dir / "f") == wrapped(plain));
  EXPECT_EQ(dir.entries(), (Names{"f", TEMP}));
  EXPECT_TRUE(read_file(dir / TEMP) == plain);  // verified, for installing by hand
}

// A damaged update whose deletion fails while another process holds it: status 255, the file
// stays. (Its deletion otherwise is the programs' common behaviour, tested in programs_test.)
TEST(Windows, DamagedUpdateWhoseDeletionFailsStays) {
  const std::string plain = random_bytes(3000, 6);
  std::string changed = wrapped(plain);
  changed[100] ^= 0x5A;
  std::string restored = plain;
  restored[94] ^= 0x5A;
  const struct {
    const char* name;
    std::string received;
    std::string temp;
  } cases[] = {{"header incomplete", "abc", ""},
               {"body incomplete", wrapped(plain).substr(0, 1000), ""},
               {"checksum mismatch", changed, restored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "update.bin", c.received);
    {
      HeldOpen held(dir / "update.bin");
      expect_silent(run_program("updrecv", {"update.bin"}, {.cwd = dir.path()}), 255);
    }
    EXPECT_TRUE(read_file(dir / "update.bin") == c.received);
    EXPECT_TRUE(read_file(dir / TEMP) == c.temp);
  }
}

// A symbolic link as FILE is refused like a directory by every program: nothing replaced, nothing
// deleted, the link and what it leads to as they were. Wine (8.0) cannot make one:
// CreateSymbolicLinkW succeeds without creating anything, FSCTL_SET_REPARSE_POINT is not supported,
// and a Unix symbolic link shows as what it leads to, without a reparse point. There the test is
// skipped; the choice between kinds of reparse point is tested on its own in platform_test.
TEST(Windows, SymbolicLinkAsFileIsRefused) {
  ScratchDir dir;
  const std::string plain = random_bytes(2000, 10);
  std::string damaged = wrapped(plain);
  damaged[50] ^= 1;
  write_file(dir / "target", damaged);
  const std::wstring link = std::wstring(dir.path().begin(), dir.path().end()) + L"\\link";
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  CreateSymbolicLinkW(link.c_str(), L"target", unprivileged);
  const DWORD a = attributes_of(dir / "link");
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "no symbolic link could be made here (wine makes none)";
  }
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {{"updenc", {"link"}, 1, INPUT_FAILED},
               {"updencx", {"link", "1", "2"}, 1, INPUT_FAILED},
               {"updrecv", {"link"}, 1, ""},
               {"updinfo", {"-t", "link"}, 2, "updinfo: link: unreadable: not a regular file\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    RunResult r = run_program(c.program, c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(attributes_of(dir / "link") & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(read_file(dir / "target") == damaged);
    EXPECT_EQ(dir.entries(), (Names{"link", "target"}));
  }
}

// An update another process holds open without sharing it cannot be read now; that is a passing
// state of this machine, not a verdict on the update, which is kept.
TEST(Windows, UpdateHeldExclusivelyIsKept) {
  ScratchDir dir;
  std::string damaged = wrapped(random_bytes(2000, 11));
  damaged[50] ^= 1;  // deleted if it were read
  write_file(dir / "update.bin", damaged);
  {
    HeldOpen held(dir / "update.bin", 0);
    expect_silent(run_program("updrecv", {"update.bin"}, {.cwd = dir.path()}), 1);
  }
  EXPECT_TRUE(read_file(dir / "update.bin") == damaged);
  EXPECT_EQ(dir.entries(), Names{"update.bin"});
}

// The size of `path` as the directory tells it, without opening the file, which would keep it
// from being replaced.
std::uint64_t size_of(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const std::wstring name(path.begin(), path.end());  // ASCII paths only
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return UINT64_MAX;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Waits, bounded to a minute, until `done` holds; false if it never did.
template <typename Done>
bool wait_for(Done done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// FILE's directory cannot be renamed away while a run works in it: the update is installed where
// it was found.
TEST(Windows, DirectoryOfFileStaysWhileTheRunWorks) {
  ScratchDir dir;
  make_directory(dir / "sub");
  const std::string plain = random_bytes(64 << 20, 12);
  write_file(dir / "sub/update.bin", wrapped(plain));
  Child c = start_program("updrecv", {"sub\\update.bin"}, {.cwd = dir.path()});
  // temp.xxx exists from after the update is opened until the verified content is moved.
  const auto temp_there = [&] { return attributes_of(dir / TEMP) != INVALID_FILE_ATTRIBUTES; };
  ASSERT_TRUE(wait_for(temp_there));
  const std::wstring sub = std::wstring(dir.path().begin(), dir.path().end()) + L"\\sub";
  const std::wstring moved = sub + L"2";
  const bool renamed = MoveFileW(sub.c_str(), moved.c_str());
  const bool mid_run = temp_there();
  if (renamed) MoveFileW(moved.c_str(), sub.c_str());
  EXPECT_FALSE(renamed && mid_run) << "the directory was renamed while the run worked in it";
  expect_installed(finish(c));
  EXPECT_TRUE(read_file(dir / "sub/update.bin") == plain);
  EXPECT_EQ(dir.entries(), Names{"sub"});
}

// Once the new content is in place, Ctrl+C no longer ends the run: it ends by itself with the
// status of the work done. The program is held at its last step, writing the message into a full
// pipe, while the event arrives.
TEST(Windows, CtrlCAfterTheReplacementLetsTheRunFinish) {
  ScratchDir dir;
  const std::string plain = random_bytes(100000, 13);
  write_file(dir / "update.bin", wrapped(plain));
  Child c = start_program("updrecv", {"update.bin"},
                          {.cwd = dir.path(), .own_console = true, .stdout_full = true});
  ASSERT_TRUE(wait_for([&] {
    return size_of(dir / "update.bin") == plain.size() &&
           attributes_of(dir / TEMP) == INVALID_FILE_ATTRIBUTES;
  }));
  ASSERT_TRUE(send_ctrl_c(c)) << GetLastError();
  // Still there, waiting to write, once a handler that ended the run would long have done so.
  EXPECT_EQ(WaitForSingleObject(c.handles().process, 500), static_cast<DWORD>(WAIT_TIMEOUT));
  expect_installed(finish(c));
  EXPECT_TRUE(read_file(dir / "update.bin") == plain);
  EXPECT_EQ(dir.entries(), Names{"update.bin"});
}

TEST(Windows, UpdateKeptWhenTempXxxCannotBeMade) {
  ScratchDir dir;
  write_file(dir / "update.bin", wrapped("content"));
  make_directory(dir / TEMP);
  expect_silent(run_program("updrecv", {"update.bin"}, {.cwd = dir.path()}), 1);
  EXPECT_EQ(read_file(dir / "update.bin"), wrapped("content"));
  expect_silent(run_program("updrecv", {"missing.bin"}, {.cwd = dir.path()}), 1);
  EXPECT_EQ(dir.entries(), (Names{TEMP, "update.bin"}));
  // The update itself is named temp.xxx, in any spelling: removing that name would lose it.
  ScratchDir other;
  write_file(other / TEMP, wrapped("named like the temporary file"));
  for (const std::string& name : {TEMP, ".\\" + TEMP, long_path(other / TEMP).substr(4)}) {
    SCOPED_TRACE(name);
    expect_silent(run_program("updrecv", {name}, {.cwd = other.path()}), 1);
    EXPECT_EQ(read_file(other / TEMP), wrapped("named like the temporary file"));
    EXPECT_EQ(other.entries(), Names{TEMP});
  }
}

// Under wine, Z:\dev\shm is Linux's tmpfs: another volume than the scratch folder, so the move
// fails with ERROR_NOT_SAME_DEVICE and the copy beside the target takes over.
TEST(Windows, InstallAcrossVolumes) {
  const DWORD shm = attributes_of("Z:\\dev\\shm");
  if (shm == INVALID_FILE_ATTRIBUTES || !(shm & FILE_ATTRIBUTE_DIRECTORY)) {
    GTEST_SKIP() << "no Z:\\dev\\shm (not under wine)";
  }
  ScratchDir work, other("Z:\\dev\\shm");
  const std::string plain = random_bytes(300000, 7);
  const std::string path = other / "update.bin";
  write_file(path, wrapped(plain));
  set_attributes(path, FILE_ATTRIBUTE_READONLY);
  expect_installed(run_program("updrecv", {path}, {.cwd = work.path()}));
  EXPECT_TRUE(read_file(path) == plain);
  EXPECT_TRUE(read_only(path));
  EXPECT_EQ(other.entries(), Names{"update.bin"});
  EXPECT_TRUE(work.entries().empty());
  set_attributes(path, FILE_ATTRIBUTE_NORMAL);
}

std::wstring wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());  // ASCII paths only
}

// The DACL of `path` in SDDL, or "" when it cannot be read.
std::string access_rules(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = wide(path);
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return "";
  }
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string rules = text ? std::string(text, text + wcslen(text)) : "";
  LocalFree(text);
  LocalFree(sd);
  return rules;
}

void set_access_rules(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring name = wide(path);
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
}

// A private file stays private: the new file gets the target's own access rules, not the
// folder's defaults.
TEST(Windows, AccessRulesOfTheTargetAreKept) {
  ScratchDir dir;
  const std::string plain = random_bytes(1000, 8);
  write_file(dir / "f", plain);
  const std::string before = access_rules(dir / "f");
  // Full access for administrators (wine's user is one) and the system, none for anyone else.
  set_access_rules(dir / "f", L"D:P(A;;FA;;;BA)(A;;FA;;;SY)");
  const std::string rules = access_rules(dir / "f");
  if (rules == before || rules.empty()) GTEST_SKIP() << "this file system keeps no access rules";
  expect_silent(run_program("updenc", {"f"}, {.cwd = dir.path()}), 0);
  EXPECT_EQ(access_rules(dir / "f"), rules);
  expect_installed(run_program("updrecv", {"f"}, {.cwd = dir.path()}));
  EXPECT_EQ(access_rules(dir / "f"), rules);
  EXPECT_TRUE(read_file(dir / "f") == plain);
}

// Rules the folder passes on that the target never had reach neither the new file nor
// "temp.xxx": here the folder's owner lets everyone read what is made in it, after the target got
// its (inherited) rules. Set with SetFileSecurityW, which leaves the files already there alone.
TEST(Windows, RulesTheFolderPassesOnAreNotAdded) {
  ScratchDir dir;
  const std::string plain = random_bytes(1000, 10);
  write_file(dir / "f", plain);
  const std::string rules = access_rules(dir / "f");
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;CO)(A;OICI;FR;;;WD)", SDDL_REVISION_1, &sd,
      nullptr));
  const std::wstring folder = wide(dir.path());
  const bool set = SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, sd);
  LocalFree(sd);
  // Wine shows rules made up from the file's POSIX mode, and keeps none it is given.
  if (!set || rules.empty() || access_rules(dir.path()).find(";;;CO)") == std::string::npos) {
    GTEST_SKIP() << "this file system keeps no access rules";
  }
  ASSERT_EQ(access_rules(dir / "f"), rules) << "the folder's new rules reached the file already";
  expect_silent(run_program("updenc", {"f"}, {.cwd = dir.path()}), 0);
  EXPECT_EQ(access_rules(dir / "f"), rules);
  expect_installed(run_program("updrecv", {"f"}, {.cwd = dir.path()}));
  EXPECT_EQ(access_rules(dir / "f"), rules);
  EXPECT_TRUE(read_file(dir / "f") == plain);
}

// The restored content a damaged update leaves in "temp.xxx" is readable by its maker alone,
// whatever the folder would pass on: no rule for everyone (WD), the users (BU) or any signed-in
// user (AU). (Wine shows a file's POSIX mode as rules: a private file, made with mode 0600.)
TEST(Windows, RestoredContentIsPrivate) {
  ScratchDir dir;
  std::string damaged = wrapped(random_bytes(1000, 11));
  damaged[100] ^= 1;
  write_file(dir / "g", damaged);
  expect_silent(run_program("updrecv", {"g"}, {.cwd = dir.path()}), 0);
  const std::string rules = access_rules(dir / "temp.xxx");
  if (rules.empty()) GTEST_SKIP() << "this file system keeps no access rules";
  for (const char* who : {";;;WD)", ";;;BU)", ";;;AU)"}) {
    EXPECT_EQ(rules.find(who), std::string::npos) << rules;
  }
}

// Ctrl+C while the wrapped form is being written: the plain file stays and the temporary file
// goes. The program gets a console of its own, which the test joins to send the event.
TEST(Windows, CtrlCRemovesTheTemporaryFile) {
  ScratchDir dir;
  const std::string plain = random_bytes(64 << 20, 9);
  write_file(dir / "big", plain);
  Child c = start_program("updenc", {"big"}, {.cwd = dir.path(), .own_console = true});
  // Wait until the temporary file exists, so the event lands while there is one to remove.
  bool seen = false;
  for (int i = 0; i < 5000 && !seen; ++i) {
    for (const std::string& name : dir.entries()) seen = seen || name != "big";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(seen);
  ASSERT_TRUE(send_ctrl_c(c)) << GetLastError();
  RunResult r = finish(c);
  EXPECT_EQ(dir.entries(), Names{"big"});
  if (r.exit_code == static_cast<int>(STATUS_CONTROL_C_EXIT)) {
    EXPECT_TRUE(read_file(dir / "big") == plain);
  } else {
    EXPECT_EQ(r.exit_code, 0);  // it finished first
    EXPECT_TRUE(read_file(dir / "big") == wrapped(plain));
  }
}

}  // namespace
}  // namespace upd::test
