// The options every program shares, as a user meets them on every system: key files (--keys),
// "--", --verbose, and updinfo naming the key set a file belongs to. Built for Linux and for
// Windows (under wine) from this one source. The runs have no terminal, so that console messages
// arrive on stderr in order with the rest.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/json.h"
#include "tests/support/keys.h"
#include "tests/support/messages.h"
#include "tests/support/model.h"
#include "tests/support/run.h"
#include "tests/support/sha256.h"

namespace upd::test {
namespace {

using Names = std::vector<std::string>;

RunOptions in(const ScratchDir& dir) { return {.cwd = dir.path(), .terminal = false}; }

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A key set as the model takes it, and as a key file says it.
struct Keys {
  std::string key_a, key_b, xkey_1, xkey_2, xtag;  // hex

  std::string file() const {
    return "# a network of its own\nkey_a = " + key_a + "\nkey_b = " + key_b +
           "\n\nxkey_1 = " + xkey_1 + "\nxkey_2 = " + xkey_2 + "\nxtag = " + xtag + "\n";
  }
  std::string basic(std::string_view plain) const {
    return model::wrap_basic(plain, unhex(key_a), unhex(key_b));
  }
  std::string extended(std::string_view plain, std::int16_t p1, std::int16_t p2) const {
    return model::wrap_extended(plain, unhex(xtag), unhex(xkey_1), unhex(xkey_2), p1, p2);
  }
  // The first 4 bytes of the SHA-256 of the five keys one after the other, in hex.
  std::string fingerprint() const {
    return sha256(unhex(key_a) + unhex(key_b) + unhex(xkey_1) + unhex(xkey_2) + unhex(xtag))
        .substr(0, 8);
  }
};

std::string hex_of(const std::string& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

// Sets no build uses (the sanitizer preset builds with yet another).
const Keys NET_A{"a1a2a3a4a5a6a7a8", "b1b2b3b4b5b6b7", "c1c2c3c4c5c6c7", "d1d2d3d4d5d6",
                 "e1e2e3e4e5e6e7"};
const Keys NET_B{"1112131415161718", "21222324252627", "31323334353637", "414243444546",
                 "51525354555657"};
const Keys BUILT_IN{hex_of(KEY_A), hex_of(KEY_B), hex_of(XKEY_1), hex_of(XKEY_2), hex_of(XTAG)};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

struct Program {
  const char* name;
  std::vector<std::string> after;  // what follows FILE
  int refused;                     // the status when the key file is refused
};

const Program PROGRAMS[] = {
    {"updenc", {}, 1}, {"updencx", {"1", "2"}, 1}, {"updrecv", {}, 1}, {"updinfo", {}, 2}};

std::vector<std::string> command(const Program& p, std::vector<std::string> before,
                                 const std::string& file) {
  before.push_back(file);
  before.insert(before.end(), p.after.begin(), p.after.end());
  return before;
}

// A key file that cannot be read or is wrong: the message names the file and the line, and
// nothing else is opened: FILE as it was, no temp.xxx, nothing on stdout.
TEST(KeyFiles, RefusedBeforeAnythingIsOpened) {
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no such file; "/": a directory
    std::string message;              // after "PROGRAM: "
  } cases[] = {
      {"unknown name", "key_a = 0102030405060708\nkey_c = 01\n", "k:2: unknown name 'key_c'"},
      {"wrong length", "\n\n# comment\nkey_b = 0102\n",
       "k:4: key_b needs 7 bytes (14 hex digits), not 2"},
      {"zero byte", "xtag = 41424300454647\n", "k:1: xtag: byte 4 is zero"},
      {"repeated name", "xkey_2 = 010203040506\r\nxkey_2 = 010203040506\r\n",
       "k:2: xkey_2 given twice (first on line 1)"},
      {"bad line", "key_a: 0102030405060708\n", "k:1: not NAME = HEX"},
      {"not hex", "key_a = 01020304050607zz\n", "k:1: key_a: not hexadecimal digits"},
      {"missing", std::nullopt, "k: No such file or directory"},
      {"a directory", "/", "k: Is a directory"},
  };
  const std::string plain = random_bytes(1000, 40);
  for (const Program& p : PROGRAMS) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ", " + c.name);
      ScratchDir dir;
      // The receiver and updinfo get a good update, which they would install or report.
      const std::string file =
          std::string_view(p.name).starts_with("updenc") ? plain : wrapped(plain);
      write_file(dir / "u.bin", file);
      if (c.text == "/") {
        std::filesystem::create_directory(dir / "k");
      } else if (c.text) {
        write_file(dir / "k", *c.text);
      }
      const Names before = dir.entries();
      for (const char* form : {"--keys", "--keys="}) {
        const std::vector<std::string> args = std::string_view(form) == "--keys"
                                                  ? command(p, {"--keys", "k"}, "u.bin")
                                                  : command(p, {"--keys=k"}, "u.bin");
        const RunResult r = run_program(p.name, args, in(dir));
        EXPECT_EQ(r.exit_code, p.refused);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(p.name) + ": " + c.message + "\n");
        EXPECT_TRUE(read_file(dir / "u.bin") == file);
        EXPECT_EQ(dir.entries(), before);
      }
    }
  }
}

// What a key file selects, for both forms through every program: the whole set, or some names
// with the build's values for the rest.
TEST(KeyFiles, RoundTripUnderAKeyFile) {
  Keys partial = BUILT_IN;
  partial.key_b = "99887766554433";
  partial.xtag = "7a7b7c7d7e7f70";
  const struct {
    const char* name;
    std::string text;
    Keys keys;
  } cases[] = {
      {"all five names", NET_A.file(), NET_A},
      {"two names", "key_b = 99887766554433\nxtag = 7a7b7c7d7e7f70\n", partial},
  };
  const std::string plain = random_bytes(100000, 41);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "k.keys", c.text);
    write_file(dir / "b", plain);
    write_file(dir / "x", plain);
    expect_silent_success(run_program("updenc", {"--keys", "k.keys", "b"}, in(dir)));
    EXPECT_TRUE(read_file(dir / "b") == c.keys.basic(plain));
    expect_silent_success(run_program("updencx", {"--keys", "k.keys", "x", "12", "-1"}, in(dir)));
    EXPECT_TRUE(read_file(dir / "x") == c.keys.extended(plain, 12, -1));

    RunResult r = run_program("updinfo", {"--json", "--keys", "k.keys", "b", "x"}, in(dir));
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const std::string& line : lines) {
      const std::optional<JsonObject> o = Json::object(line);
      ASSERT_TRUE(o) << line;
      EXPECT_EQ(o->at("status").text, "ok");
      EXPECT_EQ(o->at("keys").text, "k.keys");
      EXPECT_EQ(o->at("fingerprint").text, c.keys.fingerprint());
    }
    // Restored under its keys, by -c and by the receiver.
    r = run_program("updinfo", {"-c", "--keys", "k.keys", "b", "x"}, in(dir));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out == plain + plain);
    expect_installed(run_program("updrecv", {"--keys", "k.keys", "b"}, in(dir)));
    EXPECT_TRUE(read_file(dir / "b") == plain);
    EXPECT_EQ(dir.entries(), (Names{"b", "k.keys", "x"}));
  }
  // Under the build's keys, a file of another network is damaged, and deleted by the receiver.
  ScratchDir dir;
  write_file(dir / "b", NET_A.basic(plain));
  expect_silent(run_program("updrecv", {"b"}, in(dir)), 0);
  EXPECT_EQ(dir.entries(), Names{TEMP_XXX});
}

// updinfo checks each file under each key set and names the one it is intact under; a file
// intact under none is reported as under the first set.
TEST(KeyFiles, UpdinfoNamesTheKeySet) {
  ScratchDir dir;
  write_file(dir / "a.keys", NET_A.file());
  write_file(dir / "b.keys", NET_B.file());
  const std::string plain = random_bytes(3000, 42);
  std::string damaged = NET_A.basic(plain);
  damaged[100] ^= 1;
  const Keys other{"0909090909090909", "08080808080808", "07070707070707", "060606060606",
                   "05050505050505"};
  const struct {
    const char* file;
    std::string bytes;
  } files[] = {
      {"built-in.upd", wrapped(plain)}, {"built-in-x.upd", wrapped(plain, 1, 2)},
      {"a.upd", NET_A.basic(plain)},    {"b-x.upd", NET_B.extended(plain, -5, 7)},
      {"none.upd", other.basic(plain)}, {"damaged.upd", damaged},
  };
  Names names;
  for (const auto& f : files) {
    write_file(dir / f.file, f.bytes);
    names.push_back(f.file);
  }
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::vector<const char*> keys;  // per file; nullptr: intact under none
    std::vector<std::string> fingerprints;
  } cases[] = {
      {"built-in only", {}, {"built-in", "built-in", nullptr, nullptr, nullptr, nullptr}},
      {"two sets",
       {"--keys", "a.keys"},
       {"built-in", "built-in", "a.keys", nullptr, nullptr, nullptr}},
      {"three sets",
       {"--keys", "a.keys", "--keys=b.keys"},
       {"built-in", "built-in", "a.keys", "b.keys", nullptr, nullptr}},
      {"key files only",
       {"--keys", "b.keys", "--no-built-in-keys", "--keys", "a.keys"},
       {nullptr, nullptr, "a.keys", "b.keys", nullptr, nullptr}},
  };
  const std::map<std::string, std::string> fingerprint = {{"built-in", BUILT_IN.fingerprint()},
                                                          {"a.keys", NET_A.fingerprint()},
                                                          {"b.keys", NET_B.fingerprint()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back("--json");
    args.insert(args.end(), names.begin(), names.end());
    RunResult r = run_program("updinfo", args, in(dir));
    EXPECT_EQ(r.exit_code, 1);  // damaged ones among them
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), names.size()) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(names[i]);
      const std::optional<JsonObject> o = Json::object(lines[i]);
      ASSERT_TRUE(o) << lines[i];
      if (c.keys[i] == nullptr) {
        EXPECT_NE(o->at("status").text, "ok");
        EXPECT_EQ(o->at("keys").kind, JsonValue::null);
        EXPECT_EQ(o->at("fingerprint").kind, JsonValue::null);
      } else {
        EXPECT_EQ(o->at("status").text, "ok");
        EXPECT_EQ(o->at("keys").text, c.keys[i]);
        EXPECT_EQ(o->at("fingerprint").text, fingerprint.at(c.keys[i]));
      }
    }

    // The table names the set in a column of its own when there are several.
    args = c.options;
    args.insert(args.end(), names.begin(), names.end());
    r = run_program("updinfo", args, in(dir));
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> rows = lines_of(r.out);
    ASSERT_EQ(rows.size(), names.size() + 2) << r.out;  // the heading and the totals
    const bool column = !c.options.empty();
    EXPECT_EQ(rows[0].find(" keys ") != std::string::npos, column) << rows[0];
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(rows[i + 1].ends_with("  " + names[i])) << rows[i + 1];
      if (!column) continue;
      const std::string cell = c.keys[i] == nullptr ? "-" : c.keys[i];
      std::istringstream words(rows[i + 1]);
      std::vector<std::string> w;
      for (std::string s; words >> s;) w.push_back(s);
      ASSERT_GE(w.size(), 2u);
      EXPECT_EQ(w[w.size() - 2], cell) << rows[i + 1];
    }
  }
  // A set given twice is refused, named with its fingerprint: the second could never be named.
  write_file(dir / "same.keys", "# the build's\n");
  write_file(dir / "a-again.keys", NET_A.file());
  const struct {
    std::vector<std::string> args;
    std::string err;
  } repeats[] = {
      {{"--keys", "same.keys", "a.upd"},
       "updinfo: same.keys: the same key set as built-in (" + BUILT_IN.fingerprint() + ")\n"},
      {{"--keys", "a.keys", "--keys", "a-again.keys", "a.upd"},
       "updinfo: a-again.keys: the same key set as a.keys (" + NET_A.fingerprint() + ")\n"},
  };
  for (const auto& c : repeats) {
    const RunResult r = run_program("updinfo", c.args, in(dir));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The built-in set's fingerprint, as --version tells it.
  const RunResult v = run_program("updinfo", {"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_NE(v.out.find("\nbuilt-in keys " + BUILT_IN.fingerprint() + "\n"), std::string::npos)
      << v.out;
}

// "--" ends the options, so that a file may be called like one; a name that is no option of
// theirs is FILE to the wrappers and the receiver, as it always was.
TEST(Options, DoubleDashEndsTheOptions) {
  const std::string plain = "dashes";
  for (const char* name : {"--help", "--keys", "--verbose", "-file", "--"}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    write_file(dir / name, plain);
    expect_silent_success(run_program("updenc", {"--", name}, in(dir)));
    EXPECT_EQ(read_file(dir / name), wrapped(plain));
    RunResult r = run_program("updinfo", {"--json", "--", name}, in(dir));
    EXPECT_EQ(r.exit_code, 0);
    const std::optional<JsonObject> o = Json::object(lines_of(r.out).at(0));
    ASSERT_TRUE(o) << r.out;
    EXPECT_EQ(o->at("file").text, name);
    expect_installed(run_program("updrecv", {"--", name}, in(dir)));
    EXPECT_EQ(read_file(dir / name), plain);
    expect_silent_success(run_program("updencx", {"--verbose", "--", name, "3", "4"}, in(dir)));
    EXPECT_EQ(read_file(dir / name), wrapped(plain, 3, 4));
    EXPECT_EQ(dir.entries(), Names{name});
  }
  ScratchDir dir;
  write_file(dir / "-file", plain);
  expect_silent_success(run_program("updenc", {"-file"}, in(dir)));
  EXPECT_EQ(read_file(dir / "-file"), wrapped(plain));
  // "--help" as the last argument only: before FILE it is FILE, as it always was.
  write_file(dir / "--help", plain);
  expect_silent_success(run_program("updenc", {"--help", "-file"}, in(dir)));
  EXPECT_EQ(read_file(dir / "--help"), wrapped(plain));
  const RunResult help = run_program("updrecv", {"--verbose", "--help"}, in(dir));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: updrecv [--trust KEYFILE]... FILE\n")) << help.out;
  // No FILE after the options.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--"}, {"--verbose"}, {"--keys", "k", "--"}}) {
    const RunResult r = run_program("updenc", args, in(dir));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "usage: updenc FILE\n");
  }
  const RunResult r = run_program("updenc", {"--keys"}, in(dir));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "updenc: option '--keys' needs a FILE\nusage: updenc FILE\n");
}

// --verbose adds one line on stderr after the fixed messages: the program, the file and why; the
// receiver also says what it did when all went well.
TEST(Options, VerboseSaysWhy) {
  const std::string plain = random_bytes(5000, 43);
  std::string mismatch = wrapped(plain);
  mismatch[200] ^= 4;
  const struct {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string file;  // what u.bin holds; "/" a directory, "" none
    int status;
    std::string out, err;
  } cases[] = {
      {"updenc, no such file",
       "updenc",
       {"u.bin"},
       "",
       1,
       "",
       unopened_line("u.bin") + INPUT_FAILED + "updenc: u.bin: No such file or directory\n"},
      {"updenc, a directory",
       "updenc",
       {"u.bin"},
       "/",
       1,
       "",
       INPUT_FAILED + "updenc: u.bin: Is a directory\n"},
      {"updencx, a directory",
       "updencx",
       {"u.bin", "1", "2"},
       "/",
       1,
       "",
       INPUT_FAILED + "updencx: u.bin: Is a directory\n"},
      {"updenc, done", "updenc", {"u.bin"}, plain, 0, "", ""},
      {"updrecv, installed",
       "updrecv",
       {"u.bin"},
       wrapped(plain),
       0,
       RECEIVED,
       "updrecv: u.bin: verified and installed, 5000 bytes\n"},
      {"updrecv, empty update installed",
       "updrecv",
       {"u.bin"},
       wrapped(""),
       0,
       RECEIVED,
       "updrecv: u.bin: verified and installed, 0 bytes\n"},
      {"updrecv, checksum mismatch",
       "updrecv",
       {"u.bin"},
       mismatch,
       0,
       "",
       "updrecv: u.bin: checksum mismatch, deleted\n"},
      {"updrecv, header incomplete",
       "updrecv",
       {"u.bin"},
       "abc",
       0,
       "",
       "updrecv: u.bin: header incomplete, deleted\n"},
      {"updrecv, body incomplete",
       "updrecv",
       {"u.bin"},
       wrapped(plain).substr(0, 100),
       0,
       "",
       "updrecv: u.bin: body incomplete, deleted\n"},
      {"updrecv, the extended form",
       "updrecv",
       {"u.bin"},
       wrapped(plain, 1, 2),
       1,
       "",
       "updrecv: u.bin: an intact file of the extended form, kept\n"},
      {"updrecv, no such file",
       "updrecv",
       {"u.bin"},
       "",
       1,
       "",
       "updrecv: u.bin: No such file or directory\n"},
      {"updrecv, a directory",
       "updrecv",
       {"u.bin"},
       "/",
       1,
       "",
       "updrecv: u.bin: Is a directory, kept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.file == "/") {
      std::filesystem::create_directory(dir / "u.bin");
    } else if (!c.file.empty()) {
      write_file(dir / "u.bin", c.file);
    }
    std::vector<std::string> args{"--verbose"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_program(c.program, args, in(dir));
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Without it, the fixed messages alone.
    if (c.file.empty() || c.file == "/") {
      const RunResult quiet = run_program(c.program, c.args, in(dir));
      EXPECT_EQ(quiet.exit_code, c.status);
      EXPECT_EQ(quiet.err, c.err.substr(0, c.err.rfind(c.program)));
    }
  }
  // The receiver's line names a local fault where it lies: "temp.xxx" is a directory.
  ScratchDir dir;
  write_file(dir / "u.bin", wrapped(plain));
  std::filesystem::create_directory(dir / TEMP_XXX);
  write_file(dir / (TEMP_XXX + "/inside"), "");
  const RunResult r = run_program("updrecv", {"--verbose", "u.bin"}, in(dir));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("updrecv: u.bin: temp.xxx: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(", kept\n")) << r.err;
  EXPECT_TRUE(read_file(dir / "u.bin") == wrapped(plain));
}

// updinfo's table within 80 columns for names of up to 8 characters, whatever the mix of forms
// and statuses; the numbers' columns only with an extended file; the checksums in one column
// when they agree.
TEST(Updinfo, TableFitsEightyColumns) {
  ScratchDir dir;
  const std::string plain = random_bytes(70000, 44);
  std::string damaged = wrapped(plain, -32768, 32767);
  damaged[1000] ^= 1;
  write_file(dir / "basic", wrapped(plain) + "trailing");
  write_file(dir / "extended", wrapped(plain, -32768, 32767));
  write_file(dir / "damaged", damaged);
  write_file(dir / "huge", model::le(0xFFFFFFFFu, 4) + model::le(0xABCD, 2) + "abc");
  write_file(dir / "short", "abc");
  write_file(dir / "a.keys", NET_A.file());
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool numbers;
  } cases[] = {
      {"basic only", {"basic", "huge", "short", "missing"}, false},
      {"every status, both forms",
       {"basic", "extended", "damaged", "huge", "short", "missing"},
       true},
      {"one extended", {"extended"}, true},
      {"two key sets", {"--keys", "a.keys", "basic", "extended", "short"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_program("updinfo", c.args, in(dir));
    const std::vector<std::string> rows = lines_of(r.out);
    ASSERT_GE(rows.size(), 2u) << r.out;
    const std::size_t last = rows.size() - (rows.size() > 2 ? 1 : 0);  // the totals aside
    for (std::size_t i = 0; i < last; ++i) {
      EXPECT_LE(rows[i].size(), 80u) << rows[i];
      // The name starts where "file" does.
      EXPECT_EQ(rows[i].rfind("  ") + 2, rows[0].size() - 4) << rows[i];
    }
    EXPECT_EQ(rows[0].find("param1") != std::string::npos, c.numbers) << rows[0];
  }
  const RunResult r = run_program("updinfo", {"basic", "damaged"}, in(dir));
  const std::vector<std::string> rows = lines_of(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  const std::string crc = [&] {
    char s[5];
    std::snprintf(s, sizeof s, "%04x", model::crc(plain));
    return std::string(s);
  }();
  EXPECT_NE(rows[1].find(" " + crc + " "), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find(" " + crc + "/"), std::string::npos) << rows[2];
}

// The reader of stdout gone (updinfo *.upd | head -1): a quiet end, as a pipe's writer's.
TEST(Updinfo, ClosedPipeEndsQuietlyOnEverySystem) {
  ScratchDir dir;
  write_file(dir / "small", wrapped("abc"));
  for (const char* mode : {"--json", "--table", "-c"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args(3, "small");
    if (std::string_view(mode) != "--table") args.insert(args.begin(), mode);
    RunOptions options = in(dir);
    options.stdout_closed = true;
    const RunResult r = run_program("updinfo", args, options);
    expect_broken_pipe_end(r);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace upd::test
