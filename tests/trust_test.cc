// lib/trust: minisign's files parsed, and signatures checked around one pass over the file,
// against the fixed vectors of testdata/signed/ (which need no minisign) and, where Debian's
// minisign is installed, against keys and signatures it makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/file.h"
#include "tests/support/files.h"
#include "tests/support/signed.h"
#include "trust/check.h"
#include "trust/minisign.h"

namespace upd::test {
namespace {

// Checks the layers under a signature verdict from the bottom up: Base64, the key and signature
// parsers, the reading of key files, then whole checks. The parsers return nullptr or a problem
// text, which the tables compare word for word. A check is driven by begin(), update() for each
// piece and finish(), and only then asked for its refusal and detail; check_file() does this for
// all tests but the last, which stops midway.
const std::string& SIGNED = signed_vectors::DIR;
using signed_vectors::split;

// The span borrows the string's memory, so `s` must outlive every use of it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Checks `content` under `name` in `dir` (its signature beside it), fed in random pieces.
trust::SignatureCheck* check_file(trust::SignatureCheck* check, const std::string& dir,
                                  const std::string& name, const std::string& content,
                                  std::uint32_t seed = 1) {
  platform::Directory d;
  EXPECT_TRUE(platform::open_directory(dir, &d).ok());
  // A false return means there is nothing to feed: the caller reads the refusal from the check as
  // it stands, without update() or finish().
  if (!check->begin(d, name, content.size())) return check;
  std::mt19937 rng(seed);
  for (std::size_t at = 0; at < content.size();) {
    // Pieces run from 1 byte to 3 MiB; the + 1 rules out an empty piece, which would leave `at`
    // where it is. The generator is seeded, so a failing split comes back on the next run. Empty
    // content skips the loop and still reaches finish().
    const std::size_t n = std::min<std::size_t>(content.size() - at, rng() % (3 << 20) + 1);
    check->update(bytes(content).subspan(at, n));
    at += n;
  }
  check->finish();
  return check;
}

TEST(Base64, StrictDecodingAndRoundTrip) {
  // In "YQ==" the Q is 16, binary 010000: two bits finish the "a" and four zero bits are left
  // over. R is 17, binary 010001, which sets one of those spare bits, so "YR==" must be refused
  // although a lax decoder would also read "a" from it.
  const struct {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] =
      {
          {"", true, ""},          {"YQ==", true, "a"},
          {"YWI=", true, "ab"},    {"YWJj", true, "abc"},
          {"YR==", false, ""},      // bits left over
          {"YWJ=", false, ""},      // bits left over
          {"YQ=", false, ""},       // not a multiple of 4
          {"Y===", false, ""},      // too much padding
          {"YQ==YWJj", false, ""},  // padding inside
          {"YW Jj", false, ""},    {"YWJj\n", false, ""},
          {"YW-j", false, ""},  // the URL alphabet is not minisign's
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(trust::base64_decode(c.text, &out), c.ok);
    // What a refused text leaves in `out` is not checked. An accepted one must encode back to the
    // very same text, so each byte string has one spelling.
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
      EXPECT_EQ(trust::base64_encode(out.data(), out.size()), c.text);
    }
  }
}

TEST(Minisign, PublicKeyFiles) {
  const std::string key = read_file(SIGNED + "/trusted.pub");
  // Keeps its line end, so rows can put a key line straight after it.
  const std::string comment = key.substr(0, key.find('\n') + 1);
  // The last - 1 drops the final line end; this counts on trusted.pub being exactly two lines,
  // each ended by "\n".
  const std::string line2 = key.substr(comment.size(), key.size() - comment.size() - 1);
  // Each row changes one thing in a good file. The 40 characters of the cut key are still
  // well-formed Base64, ten groups of four giving 30 bytes, so that row tests the length of the
  // key and not the decoder.
  const struct {
    const char* name;
    std::string text;
    const char* problem;  // nullptr: parses
  } cases[] = {
      {"as minisign writes it", key, nullptr},
      {"no line end at the end", comment + line2, nullptr},
      {"CRLF line ends", "untrusted comment: x\r\n" + line2 + "\r\n", nullptr},
      {"empty lines after it", key + "\n\n", nullptr},
      {"any bytes in the untrusted comment", "untrusted comment: \x1b[2J\xff\n" + line2, nullptr},
      {"empty", "", "empty"},
      {"only the comment", comment, "truncated: no key after the comment"},
      {"no comment", line2 + "\n", "not a minisign public key (no untrusted comment)"},
      {"two keys", key + key, "several keys in one file"},
      {"text after it", key + "more\n", "text after the key"},
      {"garbled base64", comment + "*" + line2.substr(1) + "\n", "not a minisign public key"},
      {"a key cut short", comment + line2.substr(0, 40) + "\n", "not a minisign public key"},
      {"a NUL byte", key + std::string(1, '\0'), "not a text file"},
      {"huge", key + std::string(5000, '\n'), "too large for a minisign public key"},
      {"a secret key", read_file(SIGNED + "/trusted.key"), "not a minisign public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trust::PublicKey k;
    const char* problem = trust::parse_public_key(c.text, &k);
    // Both sides turn nullptr into "parses", since a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(problem == nullptr ? std::string("parses") : problem,
              c.problem == nullptr ? std::string("parses") : c.problem);
    if (problem == nullptr) {
      // The expected id is the last word of trusted.pub's own comment, 16 hex digits, with the
      // line end cut off. Rows with another comment must give it too, so the id has to come from
      // the key line.
      EXPECT_EQ(trust::key_id_hex(k.id), comment.substr(comment.rfind(' ') + 1, 16));
    }
  }
}

TEST(Minisign, SignatureFields) {
  trust::Signature s;
  ASSERT_EQ(trust::parse_signature(read_file(SIGNED + "/good.minisig"), &s), nullptr);
  EXPECT_EQ(s.algorithm, trust::Algorithm::hashed);
  EXPECT_EQ(s.trusted_comment, "timestamp:1798000000\tfile:update.bin\thashed");
  EXPECT_EQ(trust::signed_file_name(s.trusted_comment), "update.bin");
  ASSERT_EQ(trust::parse_signature(read_file(SIGNED + "/legacy.minisig"), &s), nullptr);
  EXPECT_EQ(s.algorithm, trust::Algorithm::legacy);
  // No file field and an empty one are different answers: nullopt here, "" on the next line.
  // Fields are split at tabs, the first "file:" wins, and "afile:x" does not count because the
  // name must start the field.
  EXPECT_EQ(trust::signed_file_name("timestamp:1"), std::nullopt);
  EXPECT_EQ(trust::signed_file_name("file:"), "");
  EXPECT_EQ(trust::signed_file_name("a\tfile:x\ty\tfile:z"), "x");
  EXPECT_EQ(trust::signed_file_name("afile:x"), std::nullopt);

  const std::string good = read_file(SIGNED + "/good.minisig");
  const std::vector<std::string> lines = split(good, '\n');
  ASSERT_EQ(lines.size(), 4u);
  // "RX" decodes to an "E" and a second byte of 0x70 or more, which is neither the "d" nor the "D"
  // of the known algorithms, while the length stays right. Cutting 4 characters off the global
  // signature leaves valid Base64 that is 3 bytes short.
  const struct {
    const char* name;
    std::string text;
    const char* problem;
  } bad[] = {
      {"empty", "", "empty"},
      {"two lines", lines[0] + "\n" + lines[1] + "\n", "truncated"},
      {"no untrusted comment", lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" + lines[3],
       "not a minisign signature (no untrusted comment)"},
      {"no trusted comment", lines[0] + "\n" + lines[1] + "\n" + "comment: x\n" + lines[3] + "\n",
       "not a minisign signature (no trusted comment)"},
      {"garbled signature",
       lines[0] + "\n*" + lines[1].substr(1) + "\n" + lines[2] + "\n" + lines[3],
       "not a minisign signature"},
      {"garbled global signature",
       lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n",
       "not a minisign signature (global signature)"},
      {"unknown algorithm",
       lines[0] + "\nRX" + lines[1].substr(2) + "\n" + lines[2] + "\n" + lines[3],
       "unknown signature algorithm"},
      {"two signatures", good + good, "text after the signature"},
      {"huge trusted comment",
       lines[0] + "\n" + lines[1] + "\n" + lines[2] + std::string(20000, 'x') + "\n" + lines[3],
       "too large for a minisign signature"},
      {"a NUL byte", good + std::string(1, '\0'), "not a text file"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    trust::Signature out;
    const char* problem = trust::parse_signature(c.text, &out);
    // No row here has a null problem, so a text that parses shows up as "parses" against the
    // expected message.
    EXPECT_EQ(problem == nullptr ? std::string("parses") : problem, c.problem);
  }
}

TEST(Trust, KeyVectors) {
  for (const auto& row : signed_vectors::rows("key")) {
    SCOPED_TRACE(row[0]);
    trust::Keys keys;
    std::string where, why;
    const bool ok = trust::read_keys({SIGNED + "/" + row[0]}, &keys, &where, &why);
    // The manifest's second field is either "ok" or the exact reason, so rewording a reason in the
    // library means changing the manifest as well.
    EXPECT_EQ(ok ? "ok" : why, row[1]);
    if (ok) {
      EXPECT_EQ(keys.size(), 1u);
    } else {
      // On failure `where` must name the file at fault, as it was given, so that a user with
      // several key files can tell which one.
      EXPECT_EQ(where, SIGNED + "/" + row[0]);
    }
  }
  trust::Keys keys;
  std::string where, why;
  EXPECT_FALSE(trust::read_keys({SIGNED + "/no-such.pub"}, &keys, &where, &why));
  // These two texts are the system's own for ENOENT and EISDIR, not words of the parser.
  EXPECT_EQ(why, "No such file or directory");
  EXPECT_FALSE(trust::read_keys({SIGNED}, &keys, &where, &why));
  EXPECT_EQ(why, "Is a directory");
}

TEST(Trust, SignatureVectors) {
  const std::string content = read_file(SIGNED + "/update.bin");
  const auto rows = signed_vectors::signature_rows();
  // rows() returns an empty list when the manifest cannot be opened; without this floor the loop
  // would run zero times and the test would pass.
  ASSERT_GE(rows.size(), 15u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.signature + " with " + row.key_files[0]);
    trust::Keys keys;
    std::vector<std::string> key_files;
    for (const std::string& k : row.key_files) key_files.push_back(SIGNED + "/" + k);
    std::string where, why;
    // A failed ASSERT ends the whole test, not just this row, so every key file named in a
    // signature row has to be readable.
    ASSERT_TRUE(trust::read_keys(key_files, &keys, &where, &why)) << where << ": " << why;
    ScratchDir dir;
    signed_vectors::lay_out(dir.path(), row);
    trust::SignatureCheck check(keys);
    // The content is the same for all rows; only the signature and the keys vary.
    check_file(&check, dir.path(), "update.bin", content);
    const trust::Refusal r = check.refusal();
    // Folds the refusals into the manifest's three verdicts: everything but none and missing
    // counts as "invalid". The reason column, where it is not "-", then pins the exact refusal.
    const std::string verdict = r == trust::Refusal::none      ? "valid"
                                : r == trust::Refusal::missing ? "missing"
                                                               : "invalid";
    EXPECT_EQ(verdict, row.verdict) << check.detail();
    if (row.reason != "-") {
      EXPECT_EQ(trust::refusal_name(r), row.reason);
    }
    // Holds both ways: a valid file has no detail, and any refusal must explain itself.
    EXPECT_EQ(check.detail().empty(), verdict == "valid");
    // The same signature under another name is for another file, unless it names none.
    if (verdict == "valid") {
      write_file(dir / "renamed.bin", content);
      write_file(dir / "renamed.bin.minisig", read_file(dir / "update.bin.minisig"));
      trust::SignatureCheck renamed(keys);
      check_file(&renamed, dir.path(), "renamed.bin", content);
      // refusal_name() gives "valid" for Refusal::none, so one comparison covers both outcomes.
      EXPECT_EQ(trust::refusal_name(renamed.refusal()),
                std::string(row.signature == "no-file-field.minisig" ? "valid" : "other name"));
    }
  }
}

// What a signature file that is not a regular file, or a huge one, gives.
TEST(Trust, SignatureFileOfTheWrongKind) {
  const std::string content = read_file(SIGNED + "/update.bin");
  trust::Keys keys;
  std::string where, why;
  ASSERT_TRUE(trust::read_keys({SIGNED + "/trusted.pub"}, &keys, &where, &why));
  // The lambdas capture nothing, which lets them convert to plain function pointers; SIGNED is
  // reachable because it is at namespace scope.
  const struct {
    const char* name;
    void (*make)(const ScratchDir&);
    const char* detail;
  } cases[] = {
      {"a directory",
       [](const ScratchDir& d) { std::filesystem::create_directory(d / "update.bin.minisig"); },
       "signature unreadable: update.bin.minisig: Is a directory"},
      {"huge",
       [](const ScratchDir& d) {
         // The text starts with a good signature and only line ends follow, so it is the size
         // alone that gets it refused.
         write_file(d / "update.bin.minisig",
                    read_file(SIGNED + "/good.minisig") + std::string(20000, '\n'));
       },
       "signature unreadable: update.bin.minisig: too large for a minisign file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "update.bin", content);
    c.make(dir);
    trust::SignatureCheck check(keys);
    check_file(&check, dir.path(), "update.bin", content);
    // A signature that is there but cannot be read must not be reported as missing.
    EXPECT_EQ(check.refusal(), trust::Refusal::unreadable);
    EXPECT_EQ(check.detail(), c.detail);
  }
}

// Runs a shell command; its status.
int shell(const std::string& command) { return std::system(command.c_str()); }

// std::system returns a wait status rather than a plain exit code, so callers compare it with 0
// only.
bool have_minisign() { return shell("command -v minisign >/dev/null 2>&1") == 0; }

// Keys and signatures made by minisign itself, over sizes around the hash's block (128 bytes),
// the size from which the hash runs beside the reading, and its 1 MiB pieces.
TEST(Trust, AgainstMinisign) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed (Debian minisign)";
  ScratchDir dir;
  const std::string d = dir.path();
  // -W makes a secret key without a password, so neither this command nor the signing below stops
  // to ask for one.
  ASSERT_EQ(shell("cd '" + d + "' && minisign -G -W -p k.pub -s k.sec >/dev/null"), 0);
  trust::Keys keys;
  std::string where, why;
  ASSERT_TRUE(trust::read_keys({d + "/k.pub"}, &keys, &where, &why)) << why;
  for (std::size_t size : {0u, 1u, 127u, 128u, 129u, (1u << 20) - 1, 1u << 20, (3u << 20) + 5}) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size, static_cast<std::uint32_t>(size) + 3);
    write_file(dir / "f.bin", content);
    // Signs the f.bin just written and replaces the f.bin.minisig of the size before.
    ASSERT_EQ(shell("cd '" + d + "' && minisign -S -s k.sec -m f.bin >/dev/null"), 0);
    trust::SignatureCheck check(keys);
    check_file(&check, d, "f.bin", content, static_cast<std::uint32_t>(size));
    EXPECT_EQ(check.refusal(), trust::Refusal::none) << check.detail();
    // Empty content has no byte to flip, and size - 1 would wrap to the largest value, so substr()
    // would return the unchanged content, for which the signature is valid.
    if (size == 0) continue;
    // One byte changed anywhere is another file.
    std::string changed = content;
    // Flips the lowest bit of the middle byte; for size 1 that is byte 0.
    changed[size / 2] ^= 0x01;
    // f.bin on disk stays as signed: the check judges the bytes it is fed, and only the signature
    // is taken from the directory.
    trust::SignatureCheck other(keys);
    check_file(&other, d, "f.bin", changed);
    EXPECT_EQ(other.refusal(), trust::Refusal::bad_signature);
    // Given short, or with a byte more.
    trust::SignatureCheck shorter(keys), longer(keys);
    // check_file() announces the length it really feeds, so begin() sees no contradiction and the
    // refusal has to come from the signature.
    check_file(&shorter, d, "f.bin", content.substr(0, size - 1));
    check_file(&longer, d, "f.bin", content + "x");
    EXPECT_EQ(shorter.refusal(), trust::Refusal::bad_signature);
    EXPECT_EQ(longer.refusal(), trust::Refusal::bad_signature);
  }
}

// A check given up midway, its hash still running beside, ends cleanly.
TEST(Trust, AbandonedCheckEnds) {
  const std::string content = random_bytes(5 << 20, 9);
  trust::Keys keys;
  std::string where, why;
  ASSERT_TRUE(trust::read_keys({SIGNED + "/trusted.pub"}, &keys, &where, &why));
  ScratchDir dir;
  // This signature belongs to other content, which does not matter here as no verdict is asked
  // for.
  write_file(dir / "update.bin.minisig", read_file(SIGNED + "/good.minisig"));
  platform::Directory d;
  ASSERT_TRUE(platform::open_directory(dir.path(), &d).ok());
  trust::SignatureCheck check(keys);
  // Asserted because a check that refused at once would have no work under way to abandon.
  ASSERT_TRUE(check.begin(d, "update.bin", content.size()));
  // Feeds 4 of the 5 MiB announced and never calls finish(). The test's point is the destructor at
  // the closing brace: it must return without hanging or crashing. `check` is declared last, so it
  // goes first, while the keys, the directory and the content still exist.
  check.update(bytes(content).first(4 << 20));
}

}  // namespace
}  // namespace upd::test
