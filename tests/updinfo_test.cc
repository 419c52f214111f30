// updinfo as a user meets it: wrapped, damaged and odd files in a scratch directory, each output
// channel apart, JSON read back by a strict parser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

#include "tests/support/expect.h"
#include "tests/support/harness.h"
#include "tests/support/json.h"
#include "tests/support/keys.h"
#include "tests/support/model.h"

namespace upd::test {
namespace {

// Runs updinfo on files built with the model of the format and compares its reports, exit status
// and restored content with values worked out on the test's side. Expected describes one report;
// expect_json_run runs the program, parses its single JSON line and passes it to expect_report,
// which checks every key. The list from cases() goes through --json one file at a time, then
// through -t and the table all at once. The later tests restore content with -c into a pipe, a
// regular file, a file that fills up, a terminal and a pipe without a reader.
std::string basic(std::string_view plain) { return wrapped(plain); }
// The defaults 12 and -1 are repeated as literals in the Expected values written out by hand in
// cases(), so both must change together.
std::string extended(std::string_view plain, std::int16_t p1 = 12, std::int16_t p2 = -1) {
  return wrapped(plain, p1, p2);
}

// Empty text gives no lines, and a last line without its newline still counts as one. A caller
// that cares about the final newline has to check it separately.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- What one file should be reported as.

struct Expected {
  const char* form;  // nullptr: null
  // One of "ok", "damaged", "incomplete" and "unreadable". Unlike form it must not be null,
  // because it is compared as a string_view.
  const char* status;
  // An unset number means the key must be present with the value null. {"basic", "incomplete"}
  // therefore expects four nulls. checksum is the one stored in the header, computed the one found
  // from the body.
  std::optional<std::int64_t> body_length, checksum, computed, trailing;
  // Set for the extended form, even when the header is cut short: the two parameter keys are then
  // expected, but null.
  bool with_params = false;
  std::optional<std::int64_t> param1, param2;
};

// A missing key and a null value are different results: the first fails at the ASSERT, the second
// is what an unset `want` asks for. The ASSERT also protects the dereferences below it, but leaves
// only this function, so the caller goes on with its other keys.
void expect_number(const JsonObject& o, const std::string& key, std::optional<std::int64_t> want) {
  SCOPED_TRACE(key);
  const auto it = o.find(key);
  ASSERT_NE(it, o.end());
  if (!want) {
    EXPECT_EQ(it->second.kind, JsonValue::null);
  } else {
    EXPECT_EQ(it->second.kind, JsonValue::number);
    EXPECT_EQ(it->second.text, std::to_string(*want));
  }
}

// The key set a file is intact under, with its fingerprint; null for one intact under none.
void expect_keys(const JsonObject& o, const char* keys) {
  // at() throws on a missing key, so presence is settled first.
  ASSERT_TRUE(o.contains("keys") && o.contains("fingerprint"));
  if (keys == nullptr) {
    EXPECT_EQ(o.at("keys").kind, JsonValue::null);
    EXPECT_EQ(o.at("fingerprint").kind, JsonValue::null);
    return;
  }
  EXPECT_EQ(o.at("keys").kind, JsonValue::string);
  EXPECT_EQ(o.at("keys").text, keys);
  EXPECT_EQ(o.at("fingerprint").kind, JsonValue::string);
  // Only the shape of the fingerprint is checked, eight lower-case hex digits, not its value.
  const std::string& f = o.at("fingerprint").text;
  EXPECT_EQ(f.size(), 8u);
  EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos) << f;
}

void expect_report(const JsonObject& o, const std::string& file, const Expected& e) {
  // The exact count catches keys nobody asked for: file, form, status, error, keys, fingerprint
  // and four numbers make 10, and the two parameters make 12.
  EXPECT_EQ(o.size(), e.with_params ? 12u : 10u);
  const bool ok = std::string_view(e.status) == "ok";
  // Only an intact file can name the key set it is intact under; damaged, incomplete and
  // unreadable ones must report null for both keys.
  expect_keys(o, ok ? "built-in" : nullptr);
  ASSERT_TRUE(o.contains("error"));
  // For an unreadable file the error text depends on the cause, so UnreadableFiles checks it
  // itself.
  if (std::string_view(e.status) != "unreadable") {
    EXPECT_EQ(o.at("error").kind, JsonValue::null);
  }
  ASSERT_TRUE(o.contains("file") && o.contains("form") && o.contains("status"));
  EXPECT_EQ(o.at("file").kind, JsonValue::string);
  EXPECT_TRUE(o.at("file").text == file);
  if (e.form == nullptr) {
    EXPECT_EQ(o.at("form").kind, JsonValue::null);
  } else {
    EXPECT_EQ(o.at("form").kind, JsonValue::string);
    EXPECT_EQ(o.at("form").text, e.form);
  }
  EXPECT_EQ(o.at("status").text, e.status);
  expect_number(o, "body_length", e.body_length);
  expect_number(o, "checksum", e.checksum);
  expect_number(o, "computed", e.computed);
  expect_number(o, "trailing", e.trailing);
  if (e.with_params) {
    expect_number(o, "param1", e.param1);
    expect_number(o, "param2", e.param2);
  }
}

// The exit status for a single file: damaged and incomplete both give 1. With several files the
// highest of their codes is expected, as SeveralFilesAndTheirExitStatus shows.
int status_code(const std::string& status) {
  return status == "ok" ? 0 : status == "unreadable" ? 2 : 1;
}

// Runs --json on one file and checks its line and the exit status.
void expect_json_run(const std::vector<std::string>& args, const std::string& file,
                     const Expected& e, const RunOptions& options = {}) {
  const RunResult r = run_program("updinfo", args, options);
  EXPECT_EQ(r.exit_code, status_code(e.status));
  const std::vector<std::string> lines = lines_of(r.out);
  // Also guards back() and lines[0] below, which need output to be there.
  ASSERT_EQ(lines.size(), 1u) << r.out;
  // lines_of accepts a last line without a newline, so the newline is checked here.
  EXPECT_EQ(r.out.back(), '\n');
  const std::optional<JsonObject> o = Json::object(lines[0]);
  ASSERT_TRUE(o) << "not valid JSON: " << lines[0];
  expect_report(*o, file, e);
  EXPECT_EQ(r.console, "");
}

// An intact file has the same stored and computed checksum, so the model's value fills both. For
// "abc" that is length 3 and 0x1ee4, or 7908, twice.
Expected ok_basic(std::string_view plain, std::int64_t trailing = 0) {
  const std::int64_t crc = model::crc(plain);
  return {"basic", "ok", static_cast<std::int64_t>(plain.size()), crc, crc, trailing};
}

// Trailing bytes are fixed at 0; the extended case that has some writes its Expected out in full.
Expected ok_extended(std::string_view plain, std::int16_t p1 = 12, std::int16_t p2 = -1) {
  const std::int64_t crc = model::crc(plain);
  return {"extended", "ok", static_cast<std::int64_t>(plain.size()), crc, crc, 0, true, p1, p2};
}

// The bytes are the complete file as updinfo will see it, header included.
struct Case {
  std::string name;
  std::string bytes;
  Expected expected;
};

// Builds the cases in memory only; the caller writes them to disk. No case is unreadable, so form
// is set in all of them, which the table check in ReportsEachCase needs.
std::vector<Case> cases() {
  std::vector<Case> c;
  // Lengths at the key periods (56 and 42 bytes), across the 128 KiB read pieces and past the
  // 85 body bytes that come with the header read: the checksum found without unscrambling must
  // be the plain content's.
  for (std::size_t size : {0u, 1u, 2u, 41u, 42u, 43u, 55u, 56u, 57u, 84u, 85u, 86u, 1000u,
                           (128u << 10) - 1, 128u << 10, (128u << 10) + 1, (1u << 20) + 3}) {
    const std::string plain = random_bytes(size, static_cast<std::uint32_t>(size) + 7);
    c.push_back({"basic " + std::to_string(size), basic(plain), ok_basic(plain)});
    // The two ends of the signed 16-bit range, so a parameter read as unsigned would show.
    c.push_back({"extended " + std::to_string(size), extended(plain, -32768, 32767),
                 ok_extended(plain, -32768, 32767)});
  }
  const std::string plain = random_bytes(300000, 5);
  const std::int64_t crc = model::crc(plain);
  const std::int64_t length = static_cast<std::int64_t>(plain.size());
  c.push_back({"trailing bytes", basic(plain) + "xyz", ok_basic(plain, 3)});
  c.push_back({"trailing bytes, extended",
               extended(plain) + "xyz",
               {"extended", "ok", length, crc, crc, 3, true, 12, -1}});
  // Only the outer layer is reported. The inner 6-byte header counts as content, so the expected
  // length is 300006.
  c.push_back({"wrapped twice", basic(basic(plain)), ok_basic(basic(plain))});

  // The first two bytes, the start of the second 56-byte key period, a byte in the second 128 KiB
  // piece (131072 to 262143) and the last byte of the body.
  for (std::size_t at : {0u, 1u, 56u, 200000u, 299999u}) {
    const model::Damaged b = model::damaged(basic(plain), plain, at, 0x5A);
    // The stored checksum stays that of the undamaged content, while the computed one must be that
    // of what the damaged body restores to.
    const std::int64_t found = model::crc(b.restored);
    c.push_back(
        {"body byte " + std::to_string(at), b.file, {"basic", "damaged", length, crc, found, 0}});
    // The same change at the same place is expected to give the same computed checksum as in the
    // basic form, so `found` serves both.
    const model::Damaged x = model::damaged(extended(plain), plain, at, 0x5A);
    c.push_back({"extended body byte " + std::to_string(at),
                 x.file,
                 {"extended", "damaged", length, crc, found, 0, true, 12, -1}});
  }
  // Here the body is intact and the header is wrong, so the stored number changes and the computed
  // one stays. The field is little-endian: flipping the lowest bit of byte 4 changes it by 0x0001,
  // of byte 5 by 0x0100.
  for (std::size_t at : {4u, 5u}) {
    std::string b = basic(plain);
    b[at] ^= 0x01;
    const std::int64_t stored = crc ^ (at == 4 ? 0x0001 : 0x0100);
    c.push_back(
        {"checksum byte " + std::to_string(at), b, {"basic", "damaged", length, stored, crc, 0}});
  }
  std::string x = extended(plain);
  // Byte 85 is the low byte of the checksum in the extended header, hence crc ^ 1.
  x[85] ^= 0x01;
  c.push_back(
      {"extended checksum", x, {"extended", "damaged", length, crc ^ 1, crc, 0, true, 12, -1}});
  // With no body the computed checksum is 0, so a stored 1 makes the file damaged rather than ok.
  c.push_back({"empty body with a checksum",
               model::le(0, 4) + model::le(1, 2),
               {"basic", "damaged", 0, 1, 0, 0}});

  // All shorter than the 6-byte basic header. At 4 and 5 bytes the length field is already whole,
  // yet no number is to be reported. Even an empty file counts as basic.
  for (std::size_t n = 0; n < 6; ++n) {
    c.push_back({"header of " + std::to_string(n) + " bytes",
                 basic(plain).substr(0, n),
                 {"basic", "incomplete"}});
  }
  // 8 bytes are enough to recognise the extended form, and 90 are one short of its 91-byte header.
  // Both must report null parameters.
  for (std::size_t n : {8u, 90u}) {
    c.push_back({"extended header of " + std::to_string(n) + " bytes",
                 extended(plain).substr(0, n),
                 {"extended", "incomplete", {}, {}, {}, {}, true}});
  }
  // One body byte is missing. The header is whole, so its length and checksum are reported, but
  // the computed checksum and the trailing count stay null.
  c.push_back(
      {"short body", basic(plain).substr(0, 6 + 299999), {"basic", "incomplete", length, crc}});
  c.push_back({"short extended body",
               extended(plain).substr(0, 91 + 1000),
               {"extended", "incomplete", length, crc, {}, {}, true, 12, -1}});
  // The length has all 32 bits set and must come out as 4294967295; a signed 32-bit value would
  // show -1.
  c.push_back({"length far beyond the end",
               model::le(0xFFFFFFFFu, 4) + model::le(0x1234, 2) + "four",
               {"basic", "incomplete", 0xFFFFFFFFu, 0x1234}});
  // The basic form has no magic number: text reads as a length of 0x6c6c6568 bytes.
  c.push_back({"plain text", "hello world\n", {"basic", "incomplete", 0x6c6c6568, 0x206f}});
  return c;
}

TEST(Updinfo, ReportsEachCase) {
  ScratchDir dir;
  const std::vector<Case> all = cases();
  std::vector<std::string> names;
  // Collected in the order of the cases, because -t reports in the order of its arguments.
  std::string not_ok;  // what -t prints for all of them
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    SCOPED_TRACE(c.name);
    names.push_back("case" + std::to_string(i));
    write_file(dir / names.back(), c.bytes);
    expect_json_run({"--json", names.back()}, names.back(), c.expected, {.cwd = dir.path()});
    const std::string status = c.expected.status;
    if (status != "ok") not_ok += "updinfo: " + names.back() + ": " + status + "\n";
  }

  std::vector<std::string> args{"-t"};
  args.insert(args.end(), names.begin(), names.end());
  const RunResult t = run_program("updinfo", args, {.cwd = dir.path()});
  // The list holds damaged and incomplete files but no unreadable one, so the combined status is
  // 1, not 2.
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, not_ok);

  const RunResult table = run_program("updinfo", names, {.cwd = dir.path()});
  EXPECT_EQ(table.exit_code, 1);
  EXPECT_EQ(table.err, "");
  const std::vector<std::string> lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), all.size() + 2) << table.out;  // the heading and the totals
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    std::istringstream row(lines[i + 1]);
    std::string form, verdict;
    row >> form >> verdict;
    EXPECT_EQ(form, all[i].expected.form);
    EXPECT_EQ(verdict, all[i].expected.status);
    EXPECT_TRUE(lines[i + 1].ends_with("  " + names[i]));
    // updinfo only reads: after three runs over each file its bytes must be the same, and the
    // directory must hold nothing new.
    EXPECT_TRUE(read_file(dir / names[i]) == all[i].bytes) << "the file was changed";
  }
  EXPECT_EQ(dir.entries().size(), all.size()) << "a file was made";
}

TEST(Updinfo, ReadsWhatTheWrappersWrite) {
  ScratchDir dir;
  const std::string plain = random_bytes(70000, 9);
  write_file(dir / "b", plain);
  write_file(dir / "x", plain);
  write_file(dir / "twice", plain);
  ASSERT_EQ(run_program("updenc", {"b"}, {.cwd = dir.path()}).exit_code, 0);
  // 65537 wraps to 1 on its way into the header, which is why 1 is expected below.
  ASSERT_EQ(run_program("updencx", {"x", "-7", "65537"}, {.cwd = dir.path()}).exit_code, 0);
  ASSERT_EQ(run_program("updenc", {"twice"}, {.cwd = dir.path()}).exit_code, 0);
  // Has to be read between the two runs, since the second one replaces the file. This once-wrapped
  // form is the content the outer layer must report.
  const std::string once = read_file(dir / "twice");
  ASSERT_EQ(run_program("updenc", {"twice"}, {.cwd = dir.path()}).exit_code, 0);
  expect_json_run({"--json", "b"}, "b", ok_basic(plain), {.cwd = dir.path()});
  expect_json_run({"--json", "x"}, "x", ok_extended(plain, -7, 1), {.cwd = dir.path()});
  expect_json_run({"--json", "twice"}, "twice", ok_basic(once), {.cwd = dir.path()});
}

TEST(Updinfo, UnreadableFiles) {
  ScratchDir dir;
  // The unprivileged user must be able to pass through the directory; otherwise "Permission
  // denied" could come from the directory instead of from the file.
  chmod(dir.path().c_str(), 0755);  // for the unprivileged run
  mkdir((dir / "directory").c_str(), 0755);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  write_file(dir / "secret", basic("secret"));
  chmod((dir / "secret").c_str(), 0);
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {{"missing", "No such file or directory"},
               {"directory", "Is a directory"},
               {"fifo", "not a regular file"},  // refused without waiting for a writer
               {"secret", "Permission denied"},
               {"/dev/null", "not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options{.cwd = dir.path()};
    // Root reads anything: the secret is read by a user without rights.
    if (c.name == "secret") options.uid = unprivileged_uid();
    // With --json the reason appears twice, on stderr and in the error key, and the line on stdout
    // is still written.
    RunResult r = run_program("updinfo", {"--json", c.name}, options);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "updinfo: " + c.name + ": " + c.reason + "\n");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u);
    const std::optional<JsonObject> o = Json::object(lines[0]);
    ASSERT_TRUE(o) << lines[0];
    // A null form and no numbers: nothing could be read, so nothing may be guessed.
    expect_report(*o, c.name, {nullptr, "unreadable"});
    EXPECT_EQ(o->at("error").kind, JsonValue::string);
    EXPECT_EQ(o->at("error").text, c.reason);

    // Under -t stdout stays empty, and stderr gains the verdict "unreadable" before the reason.
    r = run_program("updinfo", {"-t", c.name}, options);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "updinfo: " + c.name + ": unreadable: " + c.reason + "\n");
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"directory", "fifo", "secret"}));
}

TEST(Updinfo, SeveralFilesAndTheirExitStatus) {
  ScratchDir dir;
  write_file(dir / "ok1", basic("abc"));
  write_file(dir / "ok2", extended("abcdef", 1, 2));
  std::string bad = basic("abcdef");
  // Byte 8 is the third body byte, after the 6-byte header.
  bad[8] ^= 1;
  write_file(dir / "damaged", bad);
  // The header and two of the six body bytes.
  write_file(dir / "short", basic("abcdef").substr(0, 8));
  // The status is the worst one met, wherever it stands: an ok file after a missing one does not
  // bring 2 back down, and a damaged one does not lower it to 1.
  const struct {
    std::vector<std::string> files;
    int status;
  } cases[] = {
      {{"ok1", "ok2"}, 0},       {{"ok1", "damaged", "ok2"}, 1},     {{"short", "ok1"}, 1},
      {{"damaged", "short"}, 1}, {{"ok1", "missing", "damaged"}, 2}, {{"missing", "ok1"}, 2},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& f : c.files) names += f + " ";
    SCOPED_TRACE(names);
    for (const char* mode : {"--json", "-t", "--test"}) {
      std::vector<std::string> args{mode};
      args.insert(args.end(), c.files.begin(), c.files.end());
      const RunResult r = run_program("updinfo", args, {.cwd = dir.path()});
      EXPECT_EQ(r.exit_code, c.status) << mode;
      if (std::string_view(mode) == "--json") {
        const std::vector<std::string> lines = lines_of(r.out);
        // The loop below indexes both lists by the same number, so the sizes must agree first.
        ASSERT_EQ(lines.size(), c.files.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
          const std::optional<JsonObject> o = Json::object(lines[i]);
          ASSERT_TRUE(o) << lines[i];
          EXPECT_EQ(o->at("file").text, c.files[i]);  // in the order given
        }
      }
    }
  }

  // The table: a heading, the files in order with the name last, then the totals.
  const RunResult r =
      run_program("updinfo", {"ok1", "ok2", "damaged", "short", "missing"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "updinfo: missing: No such file or directory\n");
  // Each column as wide as what it holds; the two checksums in one when they agree; the totals
  // count the lengths of complete files only.
  char crc[5];
  // Four hex digits and the terminator fill the five bytes exactly.
  std::snprintf(crc, sizeof crc, "%04x", model::crc("abcdef"));
  // The total of 15 is 3 + 6 + 6 for ok1, ok2 and damaged; the 6 of the incomplete file is left
  // out.
  const std::vector<std::string> expected = {
      "form     status     length checksum  trailing param1 param2  file",
      "basic    ok              3 1ee4             0      -      -  ok1",
      "extended ok              6 " + std::string(crc) + "             0      1      2  ok2",
      "basic    damaged         6 " + std::string(crc) + "/",
      "basic    incomplete      6 " + std::string(crc) + "/-           -      -      -  short",
      "-        unreadable      - -                -      -      -  missing",
      "total                   15                  0                "
      "5 files: 2 ok, 1 damaged, 1 incomplete, 1 unreadable",
  };
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The damaged row is compared only up to the slash, because its computed checksum is not
    // worked out here.
    if (i == 3) {
      EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }
  // Every column starts where its heading does.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(lines[i].rfind("  "), lines[0].rfind("  "));

  // -t names only the files that are not ok, in order.
  const RunResult t = run_program("updinfo", {"-t", "ok1", "damaged", "ok2", "short", "missing"},
                                  {.cwd = dir.path()});
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err,
            "updinfo: damaged: damaged\nupdinfo: short: incomplete\n"
            "updinfo: missing: unreadable: No such file or directory\n");
}

TEST(Updinfo, StandardInputFromAPipe) {
  // Larger than one 128 KiB read piece and than a pipe holds by default, so the input has to
  // arrive in several reads.
  const std::string plain = random_bytes(500000, 11);
  const std::int64_t length = static_cast<std::int64_t>(plain.size());
  const std::int64_t crc = model::crc(plain);
  // A pipe has no size to ask for, so a short body and the count of trailing bytes can only be
  // found by reading to the end of the stream.
  const struct {
    const char* name;
    std::string input;
    Expected expected;
  } cases[] = {
      {"basic with trailing bytes", basic(plain) + std::string(200000, 't'),
       ok_basic(plain, 200000)},
      {"extended", extended(plain), ok_extended(plain)},
      {"stream ends in the body",
       basic(plain).substr(0, 400000),
       {"basic", "incomplete", length, crc}},
      {"length far beyond the end",
       model::le(0xFFFFFFF0u, 4) + model::le(7, 2) + "abc",
       {"basic", "incomplete", 0xFFFFFFF0u, 7}},
      {"empty stream", "", {"basic", "incomplete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_json_run({"--json", "-"}, "-", c.expected, {.input = c.input});
  }
  // "--" lets a file be called "-t"; "./-" is a file called "-".
  ScratchDir dir;
  write_file(dir / "-t", basic("t"));
  write_file(dir / "-", basic("dash"));
  expect_json_run({"--json", "--", "-t"}, "-t", ok_basic("t"), {.cwd = dir.path()});
  // The report must give the name as it was typed, with the "./".
  expect_json_run({"--json", "./-"}, "./-", ok_basic("dash"), {.cwd = dir.path()});
}

TEST(Updinfo, RestoresToStdout) {
  ScratchDir dir;
  const std::string a = random_bytes(3 << 20, 12);
  const std::string b = random_bytes(1000, 13);
  // Bytes after the body are not content: they must not appear in the output, and they are no
  // error either.
  write_file(dir / "a", basic(a) + "trailing");
  write_file(dir / "b", extended(b));
  write_file(dir / "empty", basic(""));
  // The restored contents follow one another with nothing in between, and the empty file adds
  // nothing.
  RunResult r = run_program("updinfo", {"-c", "a", "b", "empty"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == a + b) << "restored content differs";

  r = run_program("updinfo", {"--stdout", "-"}, {.input = extended(b)});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == b);

  // What was written is not verified: the status and stderr say so.
  const model::Damaged damaged = model::damaged(basic(b), b, 94, 0x20);
  write_file(dir / "damaged", damaged.file);
  r = run_program("updinfo", {"-c", "damaged", "b"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "updinfo: damaged: damaged\n");
  // The damaged content is written all the same, and the next file is still restored after it.
  EXPECT_TRUE(r.out == damaged.restored + b);

  // A length beyond the end of a file is found before anything is written, also when the file
  // ends while its first bytes could still be the extended mark.
  write_file(dir / "undecided", extended(b).substr(0, keys::XTAG.size()));
  r = run_program("updinfo", {"-c", "undecided"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "updinfo: undecided: incomplete\n");
  EXPECT_EQ(r.out, "");
  // The header and 494 of the 1000 body bytes.
  write_file(dir / "short", basic(b).substr(0, 500));
  r = run_program("updinfo", {"-c", "short", "missing", "b"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "updinfo: short: incomplete\n"
            "updinfo: missing: unreadable: No such file or directory\n");
  // Nothing of the short file may be in the output, and neither failure stops the last file from
  // being restored.
  EXPECT_TRUE(r.out == b);
}

// Restored into a regular file as a shell redirects stdout: past the first 4 MiB the content goes
// around the page cache (checked by the next test), from wherever the file's position was, and it
// lands as plain writes would land it: after what the file holds, the position after the last
// byte.
TEST(Updinfo, RestoresIntoARegularFile) {
  using Redirect = RunOptions::Redirect;
  ScratchDir dir;
  // The extra 4097 bytes are one page and one byte, so the content ends off a page boundary even
  // when it starts on one. The odd size of the small file makes a large one that follows it start
  // off a boundary as well.
  const std::string large = random_bytes((5 << 20) + 4097, 16);
  const std::string small = random_bytes(70001, 17);
  write_file(dir / "large", basic(large));
  write_file(dir / "small", extended(small));
  // The damaged byte lies before the 4 MiB mark, yet the verdict must come out right after the
  // whole body has been written.
  const model::Damaged damaged = model::damaged(basic(large), large, 3000000, 0x20);
  write_file(dir / "damaged", damaged.file);
  const struct {
    const char* name;
    Redirect redirect;
    std::string before;  // what OUT holds before the run
    std::vector<std::string> args;
    std::string content;
    int status;
    std::string err;
  } cases[] = {
      {"> OUT", Redirect::truncate, "old", {"-c", "large", "small"}, large + small, 0, ""},
      {">> OUT", Redirect::append, "head", {"-c", "small", "large"}, small + large, 0, ""},
      {"at an odd position", Redirect::at_end, "odd head", {"-c", "large"}, large, 0, ""},
      // Past 4 MiB in the middle of the second file, at an odd position.
      {"crossing 4 MiB", Redirect::at_end, "x", {"-c", "small", "large"}, small + large, 0, ""},
      {"damaged",
       Redirect::truncate,
       "",
       {"-c", "damaged", "small"},
       damaged.restored + small,
       1,
       "updinfo: damaged: damaged\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / "out";
    write_file(out, c.before);
    const RunResult r = run_program(
        "updinfo", c.args, {.cwd = dir.path(), .stdout_file = out, .stdout_redirect = c.redirect});
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
    // Only truncation drops what the file held before; in the other two modes it must survive in
    // front.
    const std::string kept = c.redirect == Redirect::truncate ? "" : c.before;
    const std::string now = read_file(out);
    EXPECT_EQ(now.size(), kept.size() + c.content.size());
    EXPECT_TRUE(now == kept + c.content) << "the file does not hold what plain writes would";
    // A later writer sharing the descriptor continues from this position, so it must stand at the
    // end. In the 4 MiB row that is 1 + 70001 + 5246977 = 5316979.
    EXPECT_EQ(r.stdout_position, kept.size() + c.content.size());
  }
}

// Whether the file system of `dir` takes writes around the page cache, as the writer past 4 MiB
// asks: uncached writes, or direct I/O in page-sized blocks.
bool writes_around_the_cache(const std::string& dir) {
  constexpr int DONTCACHE = 0x80;  // RWF_DONTCACHE, Linux 6.14
  constexpr unsigned PAGE = 4096;
  // Made inside `dir`, because the answer belongs to the file system and not to the machine.
  const std::string probe = dir + "/probe";
  const int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  alignas(PAGE) static char block[PAGE];
  iovec v{block, sizeof block};
  // A kernel or file system that does not take the flag fails the call, which leads on to the
  // question about direct I/O. A short write does not count as support.
  bool around = pwritev2(fd, &v, 1, 0, DONTCACHE) == static_cast<ssize_t>(sizeof block);
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the open descriptor itself.
  if (!around && statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0) {
    // An alignment of 0 means the file takes no direct I/O. Otherwise page-sized blocks fit if it
    // divides 4096: 512 does, 65536 does not.
    const auto fits = [](std::uint32_t align) { return align != 0 && PAGE % align == 0; };
    // A kernel that does not know the request leaves its bit out of the mask, and the alignment
    // fields then say nothing.
    around = (sx.stx_mask & STATX_DIOALIGN) != 0 && fits(sx.stx_dio_mem_align) &&
             fits(sx.stx_dio_offset_align);
  }
  close(fd);
  unlink(probe.c_str());
  return around;
}

// Which pages of the file at `path` the page cache holds once the file is flushed.
std::vector<bool> cached_pages(const std::string& path) {
  std::vector<bool> cached;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Dirty pages stay in the cache until they are written back, so without the flush they would be
  // counted as cached. An empty file is turned away because mmap refuses a length of 0. Each
  // failure returns an empty list.
  if (fd < 0 || fdatasync(fd) != 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) close(fd);
    return cached;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return cached;
  // One entry per page, rounded up: 4097 bytes need two.
  std::vector<unsigned char> v((size + 4095) / 4096);
  // mincore tells which pages are resident without touching them. Reading through the mapping
  // instead would load the very pages being counted.
  if (mincore(map, size, v.data()) == 0) {
    // Only the lowest bit has a meaning; the others are reserved.
    for (unsigned char page : v) cached.push_back((page & 1) != 0);
  }
  munmap(map, size);
  return cached;
}

// Past the first 4 MiB, the restored content goes around the page cache: once the file is
// flushed, the cache holds next to none of its pages there (a plain copy leaves them all).
TEST(Updinfo, RestoresPast4MiBAroundThePageCache) {
  ScratchDir dir;
  if (!writes_around_the_cache(dir.path())) {
    GTEST_SKIP() << "the scratch directory's file system takes no uncached or direct writes";
  }
  const std::string large = random_bytes(12 << 20, 19);
  write_file(dir / "large", basic(large));
  const std::string out = dir / "out";
  const RunResult r =
      run_program("updinfo", {"-c", "large"}, {.cwd = dir.path(), .stdout_file = out});
  ASSERT_EQ(r.exit_code, 0);
  // Must come before read_file(out) below, which would bring the pages into the cache.
  const std::vector<bool> cached = cached_pages(out);
  // Also catches the empty list cached_pages returns on failure, before the iterator arithmetic
  // below. 12 MiB divides evenly into 3072 pages.
  ASSERT_EQ(cached.size(), large.size() / 4096);
  const std::size_t first = (4 << 20) / 4096;
  const auto past = std::count(cached.begin() + first, cached.end(), true);
  // Of the 3072 pages, 1024 lie before the mark and 2048 after it. A tenth is 204, so at most 203
  // of them may be cached.
  EXPECT_LT(past, static_cast<long>(cached.size() - first) / 10)
      << past << " of the " << cached.size() - first << " pages past 4 MiB are in the page cache";
  EXPECT_TRUE(read_file(out) == large);
}

// A full disk under a redirected stdout: in the plain writes, in the writer's blocks past 4 MiB
// and in what it holds back at the end of a file. Reported as before, before the next file's
// verdict, with no more written than fitted.
TEST(Updinfo, FullFileUnderStdoutIsTrouble) {
  ScratchDir dir;
  write_file(dir / "large", basic(random_bytes((11 << 20) / 2, 18)));
  std::string damaged = basic("abc");
  damaged[7] ^= 1;
  write_file(dir / "damaged", damaged);
  // The content is 5.5 MiB and the limits are 1, 4.5 and 5.25 MiB, so each run meets its limit
  // before the end, the first one below the 4 MiB mark.
  for (const std::uint64_t limit : {1u << 20, 9u << 19, 21u << 18}) {
    SCOPED_TRACE(limit);
    const std::string out = dir / "out";
    const RunResult r =
        run_program("updinfo", {"-c", "large", "damaged"},
                    {.cwd = dir.path(), .file_size_limit = limit, .stdout_file = out});
    // Writing past the size limit raises SIGXFSZ, which by default kills the process. The program
    // has to end by itself, with a message, instead.
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 2);
    // The exact match also shows that the second file's verdict is missing: the run stops at the
    // failed output.
    EXPECT_EQ(r.err, "updinfo: standard output: File too large\n");
    EXPECT_LE(read_file(out).size(), limit);
  }
}

TEST(Updinfo, RestoreRefusedOnATerminal) {
  ScratchDir dir;
  write_file(dir / "a", basic("abc"));
  const RunResult r =
      run_program("updinfo", {"-c", "a"}, {.cwd = dir.path(), .stdout_terminal = true});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "updinfo: restored content not written to a terminal\n");
  // The refusal goes to stderr, and nothing of the content may reach the terminal.
  EXPECT_EQ(r.console, "");
  // Reports are for terminals.
  const RunResult t = run_program("updinfo", {"a"}, {.cwd = dir.path(), .stdout_terminal = true});
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_NE(t.console.find("ok"), std::string::npos);
}

// The reader of stdout has gone (updinfo *.upd | head -1): the run ends as a pipe's writer
// does, of SIGPIPE, without a word, in every mode that writes to stdout.
TEST(Updinfo, ClosedPipeEndsQuietly) {
  ScratchDir dir;
  write_file(dir / "large", basic(random_bytes(4 << 20, 14)));
  write_file(dir / "small", basic("abc"));
  // Enough rows to overfill a pipe, so the program cannot finish writing before the reader goes
  // away.
  const std::vector<std::string> many(20000, "small");
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool closed_before;  // the reader has gone before the first write
  } cases[] = {
      {"-c", {"-c", "large"}, false},
      {"table", many, false},
      {"table, reader gone at once", {"small", "small"}, true},
      {"json",
       [&] {
         std::vector<std::string> a{"--json"};
         a.insert(a.end(), many.begin(), many.end());
         return a;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started and finished in two steps, so the reading end can be closed while the program is
    // still running.
    Child child =
        start_program("updinfo", c.args, {.cwd = dir.path(), .stdout_closed = c.closed_before});
    if (!c.closed_before) {
      // Writes fail with EPIPE once the pipe is full.
      close(child.handles().out_fd);
      // The closed number could be given to another file, so it must not stay in the handles.
      child.handles().out_fd = -1;
    }
    const RunResult r = finish(child);
    // A signal, not an exit code: a shell sees the same end as with other programs in a pipeline.
    EXPECT_EQ(r.term_signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Updinfo, OddNamesInJson) {
  ScratchDir dir;
  // U+FFFD in UTF-8. In JSON it is expected once for each byte that is not part of a valid
  // sequence, so the cut three-byte sequence E2 82 gives two of them.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string name;
    std::string in_json;  // the name as the JSON string decodes
    // Control characters are expected as "?", while bytes that are not UTF-8 stay as they are. An
    // empty string means the table is not checked for this name.
    std::string in_table;
  } cases[] = {
      {"quote\"back\\slash", "quote\"back\\slash", "quote\"back\\slash"},
      {"line\nfeed\ttab\rcr", "line\nfeed\ttab\rcr", "line?feed?tab?cr"},
      {"ctl\x01\x1f\x7f", "ctl\x01\x1f\x7f", "ctl???"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin1 \xE9t\xE9", "latin1 " + fffd + "t" + fffd, "latin1 \xE9t\xE9"},
      {"lone \xC3 and \xFF\xFE", "lone " + fffd + " and " + fffd + fffd, ""},
      {"overlong \xC0\xAF surrogate \xED\xA0\x80 beyond \xF4\x90\x80\x80",
       "overlong " + fffd + fffd + " surrogate " + fffd + fffd + fffd + " beyond " + fffd + fffd +
           fffd + fffd,
       ""},
      {"cut \xE2\x82", "cut " + fffd + fffd, ""},
  };
  std::vector<std::string> args{"--json"};
  for (const auto& c : cases) {
    // The content is the name itself, so the length and checksum tie each report to its own file.
    write_file(dir / c.name, basic(c.name));
    args.push_back(c.name);
  }
  const RunResult r = run_program("updinfo", args, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<JsonObject> o = Json::object(lines[i]);
    ASSERT_TRUE(o) << "not valid JSON: " << lines[i];
    expect_report(*o, cases[i].in_json, ok_basic(cases[i].name));
  }
  for (const auto& c : cases) {
    if (c.in_table.empty()) continue;
    const RunResult t = run_program("updinfo", {c.name}, {.cwd = dir.path()});
    const std::vector<std::string> rows = lines_of(t.out);
    // A single file gets a heading and a row, without the line of totals.
    ASSERT_EQ(rows.size(), 2u) << t.out;
    EXPECT_TRUE(rows[1].ends_with("  " + c.in_table)) << rows[1];
  }
}

TEST(Updinfo, CommandLine) {
  ScratchDir dir;
  write_file(dir / "a", basic("abc"));
  const std::string usage = "usage: updinfo [OPTION]... FILE...\n";
  const std::string hint = "Try 'updinfo --help' for more information.\n";
  // A wrong command line gives 2, the same status as an unreadable file, and prints to stderr
  // only.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, usage},
      {{"-t"}, 2, usage},
      {{"--bogus", "a"}, 2, "updinfo: unrecognized option '--bogus'\n" + hint},
      {{"a", "-x"}, 2, "updinfo: invalid option -- 'x'\n" + hint},
      {{"-tz", "a"}, 2, "updinfo: invalid option -- 'z'\n" + hint},
      {{"-t-", "a"}, 2, "updinfo: invalid option -- '-'\n" + hint},  // not the option "--"
      {{"-c", "--json", "a"}, 2, "updinfo: -c, -t and --json exclude one another\n" + hint},
      {{"-tc", "a"}, 2, "updinfo: -c, -t and --json exclude one another\n" + hint},
      {{"a", "--test"}, 0, ""},  // options may follow the files
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run_program("updinfo", c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, c.status);
    // Holds for the accepted row too: -t has nothing to say about an intact file.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  expect_help_and_version("updinfo", usage);
  RunResult r = run_program("updinfo", {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  // Help that was asked for goes to stdout with status 0, whereas the same usage line after a
  // missing operand goes to stderr with status 2.
  EXPECT_TRUE(r.out.starts_with(usage));
  EXPECT_NE(r.out.find("--json"), std::string::npos);
  EXPECT_EQ(r.err, "");
  r = run_program("updinfo", {"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("updinfo ")) << r.out;
}

}  // namespace
}  // namespace upd::test
