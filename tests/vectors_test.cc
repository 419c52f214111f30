// Every test vector under testdata/ against its manifest, through the library's one-shot and
// streaming readers and, for vectors made with this build's keys, through updinfo and updrecv.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/json.h"
#include "tests/support/sha256.h"
#include "upd/upd.h"

namespace upd::test {
namespace {

// Both tables and the .upd files are looked up directly under this directory. Each test parses the
// tables afresh, so no state passes from one test to another.
const std::string TESTDATA = UPD_TESTDATA_DIR;

// One manifest row. The numbers stay as text and the results are turned into the same text for
// comparing, so their spelling in the table matters. A "-" in body_length or plain_sha256 switches
// off the checks that depend on it.
struct Vector {
  std::string file, keys, form;
  std::size_t size = 0;
  std::string sha256, verdict, body_length, checksum, param1, param2, plain_sha256;
};

// Splits at tabs. An empty field between two tabs is kept, but one after a final tab is not:
// "a\t\tb" gives three fields, "a\tb\t" two. An empty line gives no fields, so callers test for
// that before looking at f[0].
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream in(line);
  for (std::string s; std::getline(in, s, '\t');) f.push_back(s);
  return f;
}

// Two digits make one byte: "0aff" gives 0x0A, 0xFF. An odd last digit is dropped, and a pair that
// does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Manifest {
  std::map<std::string, upd_keys> keys;
  std::vector<Vector> vectors;
};

// Rows are told apart by their first field, and other rows are skipped. A file that cannot be
// opened gives an empty manifest rather than an error; the minimum count in
// ManifestListsEveryFileAndBothKinds is what notices it.
Manifest read_manifest() {
  Manifest m;
  std::ifstream in(TESTDATA + "/manifest.tsv");
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = fields(line);
    if (!f.empty() && f[0] == "keys" && f.size() == 7) {
      // Zeroed first because same_keys compares a whole stretch of the struct, including any bytes
      // the copies below do not fill.
      upd_keys k{};
      k.size = sizeof k;
      const std::string parts[5] = {unhex(f[2]), unhex(f[3]), unhex(f[4]), unhex(f[5]),
                                    unhex(f[6])};
      // The counts are fixed, so the hex fields must decode to at least 8, 7, 7, 6 and 7 bytes.
      std::memcpy(k.key_a, parts[0].data(), 8);
      std::memcpy(k.key_b, parts[1].data(), 7);
      std::memcpy(k.xkey_1, parts[2].data(), 7);
      std::memcpy(k.xkey_2, parts[3].data(), 6);
      std::memcpy(k.xtag, parts[4].data(), 7);
      m.keys[f[1]] = k;
    } else if (!f.empty() && f[0] == "vector") {
      // A row of the wrong length fails the test but does not stop the reading; one that is too
      // short is left out so that the indexes below stay in range.
      EXPECT_EQ(f.size(), 13u) << line;
      if (f.size() < 13) continue;
      m.vectors.push_back(
          {f[1], f[2], f[3], std::stoul(f[4]), f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
    }
  }
  return m;
}

// Any word other than the three named here counts as truncated, a misspelt one included.
int expected_status(const std::string& verdict) {
  if (verdict == "ok") return UPD_OK;
  if (verdict == "checksum") return UPD_ERROR_CHECKSUM;
  if (verdict == "form") return UPD_ERROR_FORM;
  return UPD_ERROR_TRUNCATED;
}

// Serves both for the form asked and for the form found: "any" becomes UPD_FORM_UNKNOWN, which
// asks for no particular form.
int form_code(const std::string& form) {
  if (form == "basic") return UPD_FORM_BASIC;
  if (form == "extended") return UPD_FORM_EXTENDED;
  return UPD_FORM_UNKNOWN;
}

// forms.tsv: what a reader told each form, or nothing ("any"), finds in a file.
struct FormVerdict {
  std::string file, asked, verdict, form;
};

// Rows without exactly five fields are dropped silently; the minimum of 20 in
// EveryReaderFindsTheSameForm guards against losing many.
std::vector<FormVerdict> read_forms() {
  std::vector<FormVerdict> v;
  std::ifstream in(TESTDATA + "/forms.tsv");
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = fields(line);
    if (f.size() == 5 && f[0] == "form") v.push_back({f[1], f[2], f[3], f[4]});
  }
  return v;
}

// The verdict and form of a restorer made for `version`, fed `data` a byte at a time.
std::pair<int, int> streamed_verdict(std::uint32_t version, const upd_keys& k, int asked,
                                     const std::string& data) {
  upd_restorer* r = nullptr;
  EXPECT_EQ(upd_restorer_create_v(version, &k, asked, 0, &r), UPD_OK);
  int st = UPD_OK;
  for (std::size_t i = 0; i < data.size() && st == UPD_OK; ++i) {
    char o[3];
    std::size_t used = 0, got = 0;
    st = upd_restorer_update(r, &data[i], 1, &used, o, sizeof o, &got);
  }
  // After an error the end call is left out, but finish below still runs.
  if (st == UPD_OK || st == UPD_END) {
    char last[2];
    std::size_t got = 0;
    st = upd_restorer_end(r, last, sizeof last, &got);
  }
  upd_info info{};
  info.size = sizeof info;
  const int verdict = upd_restorer_finish(r, &info);
  // An error met while streaming must come back unchanged from finish. With UPD_OK so far, finish
  // may still give a verdict of its own.
  EXPECT_TRUE(st == UPD_OK || st == verdict) << st;
  upd_restorer_free(r);
  return {verdict, info.form};
}

// Pads to four upper-case digits, as the manifest writes checksums: 26 becomes "0x001A".
std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v);
  return b;
}

// Compares from key_a through the 7 bytes of xtag, which leaves the size field out.
bool same_keys(const upd_keys& a, const upd_keys& b) {
  return std::memcmp(a.key_a, b.key_a, offsetof(upd_keys, xtag) + 7 - offsetof(upd_keys, key_a)) ==
         0;
}

TEST(Vectors, ManifestListsEveryFileAndBothKinds) {
  const Manifest m = read_manifest();
  ASSERT_GE(m.vectors.size(), 10u);
  std::size_t failing = 0;
  for (const Vector& v : m.vectors) {
    EXPECT_TRUE(m.keys.count(v.keys)) << v.file;
    failing += v.verdict != "ok";
  }
  EXPECT_GT(failing, 0u);
  std::size_t files = 0;
  for (const std::string& name : entries_of(TESTDATA)) files += name.ends_with(".upd");
  EXPECT_EQ(files, m.vectors.size());
}

TEST(Vectors, LibraryReadsEachAsTheManifestSays) {
  const Manifest m = read_manifest();
  for (const Vector& v : m.vectors) {
    SCOPED_TRACE(v.file);
    const std::string data = read_file(TESTDATA + "/" + v.file);
    // Stops here when the file is not the one the manifest describes, since the results below
    // would then mean nothing.
    ASSERT_EQ(data.size(), v.size);
    ASSERT_EQ(sha256(data), v.sha256);
    const upd_keys& k = m.keys.at(v.keys);
    const int want = expected_status(v.verdict);
    const int form = v.form == "basic" ? UPD_FORM_BASIC : UPD_FORM_EXTENDED;
    // Each vector is read twice: with no form given, then with its own form named. Both must end
    // alike.
    for (int asked : {int{UPD_FORM_UNKNOWN}, form}) {
      upd_info info{};
      info.size = sizeof info;
      EXPECT_EQ(upd_verify(&k, asked, data.data(), data.size(), &info), want);
      EXPECT_EQ(info.form, form);
      if (v.body_length != "-") {
        EXPECT_EQ(std::to_string(info.body_length), v.body_length);
        EXPECT_EQ(hex4(info.checksum), v.checksum);
        EXPECT_EQ(std::to_string(info.param1), v.param1);
        EXPECT_EQ(std::to_string(info.param2), v.param2);
      }
      std::string out(data.size(), '\0');
      std::size_t n = 0;
      EXPECT_EQ(
          upd_restore(&k, asked, data.data(), data.size(), out.data(), out.size(), &n, nullptr),
          want);
      // Does not depend on the verdict: a failing vector that lists a hash has its partial output
      // checked too.
      if (v.plain_sha256 != "-") {
        EXPECT_EQ(sha256(out.substr(0, n)), v.plain_sha256);
      }
      // Streamed a byte at a time.
      upd_restorer* r = nullptr;
      ASSERT_EQ(upd_restorer_create(&k, asked, 0, &r), UPD_OK);
      std::string streamed;
      int st = UPD_OK;
      for (std::size_t i = 0; i < data.size() && st == UPD_OK; ++i) {
        char o[3];
        std::size_t used = 0, got = 0;
        st = upd_restorer_update(r, &data[i], 1, &used, o, sizeof o, &got);
        streamed.append(o, got);
      }
      if (st == UPD_OK) {
        char last[2];
        std::size_t got = 0;
        st = upd_restorer_end(r, last, sizeof last, &got);
        streamed.append(last, got);
      }
      // The first status other than UPD_OK is kept and compared with the expected one.
      if (st == UPD_OK) st = upd_restorer_finish(r, nullptr);
      upd_restorer_free(r);
      EXPECT_EQ(st, want);
      if (v.plain_sha256 != "-") {
        EXPECT_EQ(sha256(streamed), v.plain_sha256);
      }
    }
  }
}

// One verdict and one form for each file and form asked, from every reader of the library and,
// for the build's keys, from updinfo (which tells the form) and updrecv (which expects basic).
TEST(Vectors, EveryReaderFindsTheSameForm) {
  const Manifest m = read_manifest();
  const std::vector<FormVerdict> forms = read_forms();
  ASSERT_GE(forms.size(), 20u);
  std::map<std::string, const Vector*> by_file;
  // The pointers lead into m.vectors, which must not change while by_file is in use.
  for (const Vector& v : m.vectors) by_file[v.file] = &v;
  for (const FormVerdict& f : forms) {
    SCOPED_TRACE(f.file + ", asked " + f.asked);
    ASSERT_TRUE(by_file.count(f.file));
    const Vector& v = *by_file.at(f.file);
    const upd_keys& k = m.keys.at(v.keys);
    const std::string data = read_file(TESTDATA + "/" + f.file);
    const int asked = form_code(f.asked);
    const int want = expected_status(f.verdict);
    upd_info info{};
    info.size = sizeof info;
    EXPECT_EQ(upd_verify(&k, asked, data.data(), data.size(), &info), want);
    EXPECT_EQ(info.form, form_code(f.form));
    std::string out(data.size(), '\0');
    std::size_t n = 0;
    // Overwrites the form upd_verify left, so that upd_restore has to set it itself.
    info.form = -1;
    EXPECT_EQ(upd_restore(&k, asked, data.data(), data.size(), out.data(), out.size(), &n, &info),
              want);
    EXPECT_EQ(info.form, form_code(f.form));
    for (std::uint32_t version : {10000u, std::uint32_t{UPD_VERSION_NUMBER}}) {
      EXPECT_EQ(streamed_verdict(version, k, asked, data), std::make_pair(want, form_code(f.form)))
          << "version " << version;
    }
    // Neither program is run for "extended": updinfo stands for "any", updrecv for "basic".
    if (!same_keys(k, *upd_builtin_keys()) || f.asked == "extended") continue;
    ScratchDir dir;
    write_file(dir / "f", data);
    if (f.asked == "any") {
      const RunResult r = run_program("updinfo", {"--json", dir / "f"});
      // Takes the first output line, or all of the output when it has no newline.
      const auto o = Json::object(r.out.substr(0, r.out.find('\n')));
      ASSERT_TRUE(o.has_value()) << r.out;
      const std::map<std::string, std::string> status = {
          {"ok", "ok"}, {"checksum", "damaged"}, {"truncated", "incomplete"}};
      EXPECT_EQ(o->at("status").text, status.at(f.verdict));
      EXPECT_EQ(o->at("form").text, f.form);
    } else {
      RunOptions opt;
      // updrecv makes its temp.xxx in the current directory, so it runs inside the scratch one.
      opt.cwd = dir.path();
      const RunResult r = run_program("updrecv", {dir / "f"}, opt);
      // An intact extended file was given to the wrong program: refused and kept, not deleted.
      const bool intact_extended = v.form == "extended" && v.verdict == "ok";
      // Refusing an intact extended file gives 1; installing a good basic update and deleting a
      // damaged one both give 0, so the next check tells those two apart.
      EXPECT_EQ(r.exit_code, intact_extended ? 1 : 0) << r.err;
      EXPECT_EQ(exists(dir / "f"), f.verdict == "ok" || intact_extended);  // installed, or deleted
    }
  }
}

// The programs carry the build's keys: they read the vectors made with the same keys.
TEST(Vectors, ProgramsReadEachAsTheManifestSays) {
  const Manifest m = read_manifest();
  std::size_t checked = 0;
  for (const Vector& v : m.vectors) {
    if (!same_keys(m.keys.at(v.keys), *upd_builtin_keys())) continue;
    SCOPED_TRACE(v.file);
    ++checked;
    ScratchDir dir;
    const std::string data = read_file(TESTDATA + "/" + v.file);
    write_file(dir / "f", data);
    const RunResult info = run_program("updinfo", {"--json", dir / "f"});
    const auto o = Json::object(info.out.substr(0, info.out.find('\n')));
    ASSERT_TRUE(o.has_value()) << info.out;
    const std::map<std::string, std::string> status = {
        {"ok", "ok"}, {"checksum", "damaged"}, {"truncated", "incomplete"}};
    EXPECT_EQ(o->at("status").text, status.at(v.verdict));
    EXPECT_EQ(o->at("form").text, v.form);
    if (v.verdict != "truncated") {
      EXPECT_EQ(o->at("body_length").text, v.body_length);
      // The JSON holds the checksum in decimal: 4660 becomes "0x1234" before the comparison.
      EXPECT_EQ(hex4(std::stoul(o->at("checksum").text)), v.checksum);
    }
    if (v.form != "basic") continue;
    RunOptions opt;
    opt.cwd = dir.path();
    const RunResult r = run_program("updrecv", {dir / "f"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (v.verdict == "ok") {
      // After an install the same path holds the restored bytes instead of the wrapped ones.
      EXPECT_EQ(sha256(read_file(dir / "f")), v.plain_sha256);
    } else {
      EXPECT_FALSE(exists(dir / "f"));  // a damaged or short update is deleted
    }
  }
  // With no matching keys the loop checks nothing, so the test reports a skip instead of a pass.
  if (checked == 0) GTEST_SKIP() << "this build's keys are none of the vectors'";
}

}  // namespace
}  // namespace upd::test
