// The programs' behaviour that is the same on every system: the exact bytes each writes, what the
// receiver installs and discards, what each prints. Built for Linux and for Windows (under wine)
// from this one source, over the harness interface of tests/support/run.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/json.h"
#include "tests/support/keys.h"
#include "tests/support/messages.h"
#include "tests/support/model.h"
#include "tests/support/run.h"
#include "tests/support/signed.h"

namespace upd::test {
namespace {

const std::string& TEMP = TEMP_XXX;
constexpr std::size_t HEADER = 91;

using Names = std::vector<std::string>;

std::string header(std::uint32_t body_length, std::uint16_t checksum) {
  return model::le(body_length, 4) + model::le(checksum, 2);
}

TEST(Updenc, WrapsAbcToNineExactBytes) {
  ScratchDir dir;
  write_file(dir / "abc", "abc");
  expect_silent_success(run_program("updenc", {"abc"}, {.cwd = dir.path()}));
  std::string expected = std::string("\x03\x00\x00\x00\xE4\x1E", 6) + "a";
  expected += static_cast<char>('b' ^ keys::KEY_A[1] ^ keys::KEY_B[1]);
  expected += static_cast<char>('c' ^ keys::KEY_A[2] ^ keys::KEY_B[2]);
  EXPECT_EQ(read_file(dir / "abc"), expected);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"abc"});
}

TEST(Updenc, MatchesModelAcrossSizes) {
  // Sizes at the key period, the old 16-bit buffer limit and the read chunk's edges.
  for (std::size_t size : {0u, 1u, 2u, 7u, 8u, 56u, 57u, 64511u, 64512u, (1u << 20) - 1, 1u << 20,
                           (1u << 20) + 1, 3u << 20}) {
    ScratchDir dir;
    const std::string plain = random_bytes(size, static_cast<std::uint32_t>(size));
    write_file(dir / "update.bin", plain);
    expect_silent_success(run_program("updenc", {dir / "update.bin"}));
    const std::string got = read_file(dir / "update.bin");
    ASSERT_EQ(got.size(), size + 6) << size;
    EXPECT_TRUE(got == wrapped(plain)) << "size " << size;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"update.bin"});
  }
}

TEST(Updenc, EmptyFileBecomesSixZeroBytes) {
  ScratchDir dir;
  write_file(dir / "empty", "");
  expect_silent_success(run_program("updenc", {"empty"}, {.cwd = dir.path()}));
  EXPECT_EQ(read_file(dir / "empty"), std::string(6, '\0'));
}

TEST(Updenc, SecondRunWrapsTheWrappedFile) {
  ScratchDir dir;
  const std::string plain = random_bytes(1000, 3);
  write_file(dir / "f", plain);
  expect_silent_success(run_program("updenc", {"f"}, {.cwd = dir.path()}));
  expect_silent_success(run_program("updenc", {"f", "ignored", "args"}, {.cwd = dir.path()}));
  EXPECT_EQ(read_file(dir / "f"), wrapped(wrapped(plain)));
}

TEST(Updencx, HeaderBytesForTwelveAndMinusOne) {
  ScratchDir dir;
  write_file(dir / "abc", "abc");
  expect_silent_success(run_program("updencx", {"abc", "12", "-1"}, {.cwd = dir.path()}));
  const std::string got = read_file(dir / "abc");
  EXPECT_EQ(got, wrapped("abc", 12, -1));
  ASSERT_EQ(got.size(), HEADER + 3);
  EXPECT_EQ(got.substr(81, 10), std::string("\x03\x00\x00\x00\xE4\x1E\x0C\x00\xFF\xFF", 10));
  EXPECT_EQ(static_cast<std::uint8_t>(got[0]), keys::XTAG[0]);
  EXPECT_EQ(static_cast<std::uint8_t>(got[7]), keys::XKEY_1[0]);  // the scrambled terminator
  EXPECT_EQ(got.substr(8, 73), std::string(73, '\0'));
  EXPECT_EQ(got[HEADER], 'a');
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"abc"});
}

TEST(Updencx, EmptyFileBecomesTheBareHeader) {
  ScratchDir dir;
  write_file(dir / "empty", "");
  expect_silent_success(run_program("updencx", {"empty", "3", "4"}, {.cwd = dir.path()}));
  const std::string got = read_file(dir / "empty");
  EXPECT_EQ(got.size(), HEADER);
  EXPECT_EQ(got, wrapped("", 3, 4));
  EXPECT_EQ(got.substr(81, 6), std::string(6, '\0'));
}

TEST(Updencx, MatchesModelAcrossSizes) {
  // Sizes at the key periods (7, 6, together 42), the old 16-bit buffer limit and the read
  // chunk's edges.
  for (std::size_t size : {1u, 2u, 6u, 7u, 8u, 42u, 43u, 64511u, 64512u, (1u << 20) - 1, 1u << 20,
                           (1u << 20) + 1, (2u << 20) + 7}) {
    SCOPED_TRACE(size);
    ScratchDir dir;
    const std::string plain = random_bytes(size, static_cast<std::uint32_t>(size));
    write_file(dir / "update.bin", plain);
    expect_silent_success(run_program("updencx", {dir / "update.bin", "-300", "70000"}));
    const std::string got = read_file(dir / "update.bin");
    ASSERT_EQ(got.size(), size + HEADER);
    EXPECT_TRUE(got == wrapped(plain, -300, 4464));  // 70000 - 65536
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"update.bin"});
  }
}

TEST(Updrecv, RoundTripsAcrossSizes) {
  // Sizes at the key period, the old 16-bit buffer limit and the read chunk's edges; files from
  // updenc and from the independent model.
  for (std::size_t size : {0u, 1u, 2u, 7u, 8u, 56u, 57u, 64511u, 64512u, (1u << 20) - 1, 1u << 20,
                           (1u << 20) + 1, 3u << 20}) {
    for (bool by_updenc : {true, false}) {
      SCOPED_TRACE(testing::Message() << "size " << size << (by_updenc ? " updenc" : " model"));
      ScratchDir dir;
      const std::string plain = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
      if (by_updenc) {
        write_file(dir / "update.bin", plain);
        ASSERT_EQ(run_program("updenc", {"update.bin"}, {.cwd = dir.path()}).exit_code, 0);
      } else {
        write_file(dir / "update.bin", wrapped(plain));
      }
      expect_installed(run_program("updrecv", {"update.bin"}, {.cwd = dir.path()}));
      EXPECT_TRUE(read_file(dir / "update.bin") == plain);
      EXPECT_EQ(dir.entries(), Names{"update.bin"});
    }
  }
}

TEST(Updrecv, TrailingBytesAndExtraArgumentsAreIgnored) {
  ScratchDir dir;
  write_file(dir / "abc", wrapped("abc") + "trailing bytes");
  expect_installed(run_program("updrecv", {"abc", "ignored"}, {.cwd = dir.path()}));
  EXPECT_EQ(read_file(dir / "abc"), "abc");
  EXPECT_EQ(dir.entries(), Names{"abc"});
}

struct Damaged {
  std::string name;
  std::string received;
  std::string temp;  // what "temp.xxx" holds afterwards
};

std::vector<Damaged> damaged_cases() {
  std::vector<Damaged> cases;
  const std::string plain = random_bytes((1 << 20) + 100, 21);
  const std::string good = wrapped(plain);
  for (std::size_t n = 0; n < 6; ++n) {
    cases.push_back({"header of " + std::to_string(n) + " bytes", good.substr(0, n), ""});
  }
  cases.push_back({"empty body with a checksum", header(0, 1), ""});
  for (std::size_t at : {4u, 5u}) {
    std::string changed = good;
    changed[at] ^= 0x01;
    cases.push_back({"checksum byte " + std::to_string(at), changed, plain});
  }
  // One body byte changed in transit comes out as that one plain byte changed.
  for (std::size_t p : {0u, 1u, 7u, 8u, 56u, 500000u, (1u << 20) - 1, 1u << 20,
                        static_cast<unsigned>(plain.size() - 1)}) {
    const model::Damaged d = model::damaged(good, plain, p, 0x5A);
    cases.push_back({"body byte " + std::to_string(p), d.file, d.restored});
  }
  return cases;
}

TEST(Updrecv, DamagedUpdateIsDeleted) {
  for (const Damaged& c : damaged_cases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "update.bin", c.received);
    expect_silent(run_program("updrecv", {"update.bin"}, {.cwd = dir.path()}), 0);
    EXPECT_EQ(dir.entries(), Names{TEMP});
    EXPECT_TRUE(read_file(dir / TEMP) == c.temp);
  }
}

// Found before a byte is written; nothing is allocated or read from the claimed length.
TEST(Updrecv, LengthBeyondTheFileIsAnIncompleteBody) {
  const std::string plain = random_bytes(1000, 22);
  const struct {
    std::uint32_t claimed;
    std::size_t present;
  } cases[] = {{1, 0}, {4, 3}, {1001, 1000}, {0x80000000u, 1000}, {0xFFFFFFFFu, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.claimed << " with " << c.present);
    ScratchDir dir;
    const std::string body = plain.substr(0, c.present);
    write_file(dir / "update.bin",
               header(c.claimed, model::crc(body)) + model::scramble(body, KEY_A, KEY_B));
    RunResult r = run_program("updrecv", {"update.bin"}, {.cwd = dir.path()});
    expect_silent(r, 0);
#ifndef UPD_SANITIZE
    EXPECT_LT(r.max_rss_kib, 8 * 1024);  // 0 where the harness cannot tell
#endif
    EXPECT_EQ(dir.entries(), Names{TEMP});
    EXPECT_EQ(read_file(dir / TEMP), "");
  }
}

// Receivers at work at once in one directory, where they share "temp.xxx": each installs its own
// update.
TEST(Updrecv, ReceiversSharingADirectoryEachInstallTheirOwn) {
  ScratchDir dir;
  const int RUNS = 4;
  std::vector<std::string> plains;
  for (int i = 0; i < RUNS; ++i) {
    plains.push_back(random_bytes((2 << 20) + 1000 * i, 30 + i));
    write_file(dir / (std::to_string(i) + ".upd"), wrapped(plains.back()));
  }
  std::vector<Child> children;
  for (int i = 0; i < RUNS; ++i) {
    children.push_back(start_program("updrecv", {std::to_string(i) + ".upd"}, {.cwd = dir.path()}));
  }
  for (int i = 0; i < RUNS; ++i) {
    SCOPED_TRACE(i);
    expect_installed(finish(children[i]));
    EXPECT_TRUE(read_file(dir / (std::to_string(i) + ".upd")) == plains[i]);
  }
  EXPECT_EQ(dir.entries(), (Names{"0.upd", "1.upd", "2.upd", "3.upd"}));
}

// Signed receives against the fixed vectors, which need no minisign: each signature that is not
// valid leaves the update and its signature as they were and nothing beside them; a valid one
// installs the update (or, in a build whose keys find it damaged, deletes it with its signature),
// never leaving "temp.xxx".
TEST(Updrecv, SignedVectors) {
  const std::string plain = signed_vectors::plain_of_update();
  const std::string received = read_file(signed_vectors::DIR + "/update.bin");
  for (const signed_vectors::SignatureRow& row : signed_vectors::signature_rows()) {
    SCOPED_TRACE(row.signature + " with " + row.key_files[0]);
    ScratchDir dir;
    signed_vectors::lay_out(dir.path(), row);
    const Names before = dir.entries();
    const std::string signature =
        exists(dir / "update.bin.minisig") ? read_file(dir / "update.bin.minisig") : "";
    std::vector<std::string> args;
    for (const std::string& k : row.key_files) args.insert(args.end(), {"--trust", k});
    args.push_back("update.bin");
    const RunResult r = run_program("updrecv", args, {.cwd = dir.path()});
    Names keys_only = row.key_files;
    std::sort(keys_only.begin(), keys_only.end());
    keys_only.erase(std::unique(keys_only.begin(), keys_only.end()), keys_only.end());
    if (row.verdict == "valid") {
      if (plain.empty() && received.size() >= 6) {
        expect_silent(r, 0);  // signed, but damaged for this build's keys
      } else {
        expect_installed(r);
        EXPECT_TRUE(read_file(dir / "update.bin") == plain);
        keys_only.push_back("update.bin");
        std::sort(keys_only.begin(), keys_only.end());
      }
      EXPECT_EQ(dir.entries(), keys_only);
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.console, "");
    EXPECT_TRUE(r.err.starts_with("updrecv: update.bin: not installed: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(dir.entries(), before);
    EXPECT_TRUE(read_file(dir / "update.bin") == received);
    if (!signature.empty()) {
      EXPECT_EQ(read_file(dir / "update.bin.minisig"), signature);
    }
  }
}

// updinfo --trust gives each vector's verdict, changing nothing; a file not validly signed is not
// intact for the exit status.
TEST(Updinfo, SignedVectors) {
  const bool intact = !signed_vectors::plain_of_update().empty();
  for (const signed_vectors::SignatureRow& row : signed_vectors::signature_rows()) {
    SCOPED_TRACE(row.signature + " with " + row.key_files[0]);
    ScratchDir dir;
    signed_vectors::lay_out(dir.path(), row);
    const Names before = dir.entries();
    std::vector<std::string> args{"--json"};
    for (const std::string& k : row.key_files) args.insert(args.end(), {"--trust", k});
    args.push_back("update.bin");
    const RunResult r = run_program("updinfo", args, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, row.verdict == "valid" && intact ? 0 : 1);
    const auto o = Json::object(r.out.substr(0, r.out.find('\n')));
    ASSERT_TRUE(o.has_value()) << r.out;
    EXPECT_EQ(o->at("status").text, intact ? "ok" : "damaged");
    EXPECT_EQ(o->at("signature").text, row.verdict);
    if (row.verdict == "invalid") {
      EXPECT_EQ(o->at("signature_reason").text, row.reason);
      EXPECT_TRUE(r.err.starts_with("updinfo: update.bin: signature invalid: ")) << r.err;
    } else {
      EXPECT_EQ(o->at("signature_reason").kind, JsonValue::null);
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(dir.entries(), before);
  }
}

// A key that cannot be used stops the run before any file is touched.
TEST(Updrecv, UnusableKeyTouchesNothing) {
  const std::string key = read_file(signed_vectors::DIR + "/trusted.pub");
  const struct {
    const char* name;
    std::string text;  // written as k.pub unless empty
    std::string err;
  } cases[] = {
      {"missing", "", "updrecv: k.pub: No such file or directory\n"},
      {"empty", "\n", "updrecv: k.pub: empty\n"},
      {"two keys", key + read_file(signed_vectors::DIR + "/other.pub"),
       "updrecv: k.pub: several keys in one file\n"},
      {"truncated", key.substr(0, key.find('\n') + 20),
       "updrecv: k.pub: not a minisign public key\n"},
      {"huge", key + std::string(8000, '\n'), "updrecv: k.pub: too large for a minisign file\n"},
      {"a signature", read_file(signed_vectors::DIR + "/good.minisig"),
       "updrecv: k.pub: not a minisign public key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    signed_vectors::lay_out(dir.path(), {"good.minisig", {}, "", ""});
    if (!c.text.empty()) write_file(dir / "k.pub", c.text == "\n" ? "" : c.text);
    const Names before = dir.entries();
    const RunResult r =
        run_program("updrecv", {"--trust", "k.pub", "update.bin"}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(dir.entries(), before);
    EXPECT_TRUE(read_file(dir / "update.bin") == read_file(signed_vectors::DIR + "/update.bin"));
  }
  // The option without its value is a usage error.
  const RunResult r = run_program("updrecv", {"update.bin", "--trust"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err,
      "updrecv: option '--trust' requires an argument\nusage: updrecv [--trust KEYFILE]... FILE\n");
}

// Without a terminal (on Windows, without a console) the wrappers' console messages go to
// stderr, after the checksum line, which shows their order.
TEST(Wrappers, WithoutTerminalConsoleMessagesGoToStderr) {
  ScratchDir dir;
  const struct {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {{"updenc", {"nosuch.upd"}}, {"updencx", {"nosuch.upd", "1", "2"}}};
  const RunOptions no_terminal{.cwd = dir.path(), .terminal = false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    RunResult r = run_program(c.program, c.args, no_terminal);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, unopened_line("nosuch.upd") + INPUT_FAILED);
    EXPECT_EQ(r.console, "");
    EXPECT_TRUE(dir.entries().empty());
  }
  std::filesystem::create_directory(dir / "sub");
  RunResult r = run_program("updenc", {"sub"}, no_terminal);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, INPUT_FAILED);
  EXPECT_EQ(dir.entries(), Names{"sub"});
}

// Without a file, the usage line on stderr and status 1; --help and --version on stdout.
TEST(Programs, CommandLine) {
  const struct {
    const char* program;
    const char* usage;
  } cases[] = {{"updenc", "usage: updenc FILE\n"},
               {"updencx", "usage: updencx FILE N1 N2\n"},
               {"updrecv", "usage: updrecv [--trust KEYFILE]... FILE\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    RunResult none = run_program(c.program, {});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, c.usage);
    EXPECT_EQ(none.console, "");
    expect_help_and_version(c.program, c.usage);
  }
}

}  // namespace
}  // namespace upd::test
