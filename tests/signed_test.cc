// Signed updates as an operator makes them: keys and signatures from Debian's minisign, files
// wrapped by updenc, received by updrecv --trust and inspected by updinfo --trust.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "tests/support/expect.h"
#include "tests/support/harness.h"
#include "tests/support/json.h"
#include "tests/support/keys.h"

namespace upd::test {
namespace {

using Names = std::vector<std::string>;

int shell(const std::string& command) { return std::system(command.c_str()); }

// Two key pairs, "a" and "b", made by minisign in a directory of their own, and signing with them.
class Signer {
 public:
  Signer() {
    if (shell("command -v minisign >/dev/null 2>&1") != 0) return;
    available_ = shell("cd '" + keys_.path() +
                       "' && minisign -G -W -p a.pub -s a.key >/dev/null && "
                       "minisign -G -W -p b.pub -s b.key >/dev/null") == 0;
  }
  bool available() const { return available_; }
  std::string pub(const std::string& key) const { return keys_ / (key + ".pub"); }

  // Signs `file` with `key`, writing FILE.minisig beside it; `options` go to minisign as they are.
  void sign(const std::string& file, const std::string& key = "a",
            const std::string& options = "") const {
    ASSERT_EQ(shell("minisign -S -s '" + keys_ / (key + ".key") + "' -m '" + file + "' " + options +
                    " >/dev/null"),
              0);
  }

 private:
  ScratchDir keys_;
  bool available_ = false;
};

#define REQUIRE_MINISIGN(signer) \
  if (!(signer).available()) GTEST_SKIP() << "minisign is not installed (Debian minisign)"

std::string wrap(const ScratchDir& dir, const std::string& name, const std::string& plain) {
  write_file(dir / name, plain);
  EXPECT_EQ(run_program("updenc", {name}, {.cwd = dir.path()}).exit_code, 0);
  return read_file(dir / name);
}

struct Refused {
  const char* name;
  // Prepares in/update.bin (and whatever lies beside it) in `in`.
  std::function<void(const ScratchDir& in, const Signer& s)> make;
  std::string why;  // what stderr says after "not installed: "
};

TEST(SignedReceive, EachRefusalKeepsTheUpdateAndLeavesNothing) {
  Signer signer;
  REQUIRE_MINISIGN(signer);
  const std::string plain = random_bytes(300000, 41);
  const Refused cases[] = {
      {"unsigned", [](const ScratchDir& in, const Signer&) { wrap(in, "update.bin", "x"); },
       "no signature: no update.bin.minisig"},
      {"signed by a key that is not trusted",
       [&](const ScratchDir& in, const Signer& s) {
         wrap(in, "update.bin", plain);
         s.sign(in / "update.bin", "b");
       },
       "signed by a key that is not trusted (key id "},
      {"signed, then wrapped again with other content (intact by its checksum)",
       [&](const ScratchDir& in, const Signer& s) {
         wrap(in, "update.bin", plain);
         s.sign(in / "update.bin");
         wrap(in, "update.bin", "other content");
       },
       "bad signature: the file is not what was signed"},
      {"a byte appended after signing, which the checksum ignores",
       [&](const ScratchDir& in, const Signer& s) {
         const std::string w = wrap(in, "update.bin", plain);
         s.sign(in / "update.bin");
         write_file(in / "update.bin", w + "x");
       },
       "bad signature: the file is not what was signed"},
      {"a legacy signature",
       [&](const ScratchDir& in, const Signer& s) {
         wrap(in, "update.bin", plain);
         s.sign(in / "update.bin", "a", "-l");
       },
       "legacy signature (minisign -l, over the whole file): sign without -l"},
      {"signed for another name",
       [&](const ScratchDir& in, const Signer& s) {
         wrap(in, "other.bin", plain);
         s.sign(in / "other.bin");
         rename((in / "other.bin").c_str(), (in / "update.bin").c_str());
         rename((in / "other.bin.minisig").c_str(), (in / "update.bin.minisig").c_str());
       },
       "signed for another name: other.bin"},
      {"the trusted comment changed",
       [&](const ScratchDir& in, const Signer& s) {
         wrap(in, "update.bin", plain);
         s.sign(in / "update.bin");
         std::string sig = read_file(in / "update.bin.minisig");
         sig.insert(sig.find("\thashed"), "x");
         write_file(in / "update.bin.minisig", sig);
       },
       "bad signature: the trusted comment does not verify"},
      {"a truncated signature file",
       [&](const ScratchDir& in, const Signer& s) {
         wrap(in, "update.bin", plain);
         s.sign(in / "update.bin");
         const std::string sig = read_file(in / "update.bin.minisig");
         write_file(in / "update.bin.minisig", sig.substr(0, sig.size() / 2));
       },
       "signature unreadable: update.bin.minisig: "},
      {"an empty signature file",
       [&](const ScratchDir& in, const Signer&) {
         wrap(in, "update.bin", plain);
         write_file(in / "update.bin.minisig", "");
       },
       "signature unreadable: update.bin.minisig: empty"},
      {"a huge signature file",
       [&](const ScratchDir& in, const Signer& s) {
         wrap(in, "update.bin", plain);
         s.sign(in / "update.bin");
         write_file(in / "update.bin.minisig",
                    read_file(in / "update.bin.minisig") + std::string(1 << 20, '\n'));
       },
       "signature unreadable: update.bin.minisig: too large for a minisign file"},
      {"a signature that is a link to a good one",
       [&](const ScratchDir& in, const Signer& s) {
         wrap(in, "update.bin", plain);
         s.sign(in / "update.bin");
         rename((in / "update.bin.minisig").c_str(), (in / "good.minisig").c_str());
         symlink("good.minisig", (in / "update.bin.minisig").c_str());
       },
       "signature unreadable: update.bin.minisig: a symbolic link"},
      {"a signature that is a FIFO",
       [&](const ScratchDir& in, const Signer&) {
         wrap(in, "update.bin", plain);
         mkfifo((in / "update.bin.minisig").c_str(), 0644);
       },
       "signature unreadable: update.bin.minisig: not a regular file"},
      {"a signature that is a directory",
       [&](const ScratchDir& in, const Signer&) {
         wrap(in, "update.bin", plain);
         mkdir((in / "update.bin.minisig").c_str(), 0755);
       },
       "signature unreadable: update.bin.minisig: Is a directory"},
      {"a large update with one byte changed after signing",
       [&](const ScratchDir& in, const Signer& s) {
         std::string w = wrap(in, "update.bin", random_bytes(6 << 20, 42));
         s.sign(in / "update.bin");
         w[5 << 20] ^= 1;
         write_file(in / "update.bin", w);
       },
       "bad signature: the file is not what was signed"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir in, work;
    c.make(in, signer);
    const Names before = in.entries();
    const std::string received = read_file(in / "update.bin");
    const std::string path = in / "update.bin";
    const RunResult r =
        run_program("updrecv", {"--trust", signer.pub("a"), path}, {.cwd = work.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.console, "");
    const std::string lead = "updrecv: " + path + ": not installed: ";
    EXPECT_EQ(r.err.substr(0, lead.size() + c.why.size()), lead + c.why) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(in.entries(), before);
    EXPECT_TRUE(read_file(in / "update.bin") == received);
    EXPECT_TRUE(work.entries().empty());
  }
}

// Only as root can a device node be made.
TEST(SignedReceive, SignatureThatIsADeviceIsNeverOpened) {
  Signer signer;
  REQUIRE_MINISIGN(signer);
  if (!running_as_root()) GTEST_SKIP() << "making a device node needs root";
  ScratchDir dir;
  wrap(dir, "update.bin", "content");
  // A device without a driver: opening it would fail, examining it does not.
  ASSERT_EQ(mknod((dir / "update.bin.minisig").c_str(), S_IFCHR | 0644, makedev(42, 0)), 0);
  const RunResult r =
      run_program("updrecv", {"--trust", signer.pub("a"), "update.bin"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "updrecv: update.bin: not installed: signature unreadable: update.bin.minisig: not a "
            "regular file\n");
  EXPECT_EQ(dir.entries(), (Names{"update.bin", "update.bin.minisig"}));
}

TEST(SignedReceive, ValidSignatureInstallsAndTakesItsSignatureAlong) {
  Signer signer;
  REQUIRE_MINISIGN(signer);
  const struct {
    const char* name;
    std::size_t size;
    std::string file;
    const char* key;
  } cases[] = {
      {"small", 3000, "update.bin", "a"},
      {"empty", 0, "update.bin", "a"},
      {"large, hashed beside the reading", (9 << 20) + 7, "update.bin", "a"},
      {"by the second key trusted", 3000, "update.bin", "b"},
      {"a name with control characters and bytes that are not UTF-8", 100, "\x1b[31m\xff.bin", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir in, work;
    const std::string plain = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    wrap(in, c.file, plain);
    signer.sign(in / c.file, c.key);
    const RunResult r = run_program(
        "updrecv", {"--trust", signer.pub("a"), "--trust=" + signer.pub("b"), in / c.file},
        {.cwd = work.path()});
    expect_installed(r);
    EXPECT_TRUE(read_file(in / c.file) == plain);
    EXPECT_EQ(in.entries(), Names{c.file});
    EXPECT_TRUE(work.entries().empty());
  }
}

// A network of its own keys (--keys) and signatures (--trust) together: the update is installed
// under the key file's set only when it is validly signed, and updinfo names both.
TEST(SignedReceive, KeyFileAndTrustTogether) {
  Signer signer;
  REQUIRE_MINISIGN(signer);
  ScratchDir dir;
  write_file(dir / "net.keys", "key_a = 0102030405060708\nkey_b = 0a0b0c0d0e0f10\n");
  const std::string plain = random_bytes(5000, 45);
  write_file(dir / "update.bin", plain);
  ASSERT_EQ(
      run_program("updenc", {"--keys", "net.keys", "update.bin"}, {.cwd = dir.path()}).exit_code,
      0);
  signer.sign(dir / "update.bin");
  RunResult r =
      run_program("updinfo", {"--trust", signer.pub("a"), "--keys", "net.keys", "-t", "update.bin"},
                  {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  r = run_program("updinfo", {"--keys", "net.keys", "--trust", signer.pub("a"), "update.bin"},
                  {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The key set's column, then the signature's, before the name.
  const std::size_t end = r.out.find('\n');
  ASSERT_NE(end, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.substr(0, end).ends_with(" keys      signature      file")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" net.keys  valid          update.bin\n")) << r.out;
  r = run_program("updrecv",
                  {"--trust", signer.pub("a"), "--verbose", "--keys=net.keys", "update.bin"},
                  {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\r\nNetwork update received.\r\n");
  EXPECT_EQ(r.err, "updrecv: update.bin: verified and installed, 5000 bytes\n");
  EXPECT_TRUE(read_file(dir / "update.bin") == plain);
  EXPECT_EQ(dir.entries(), (Names{"net.keys", "update.bin"}));
}

// Signed by a trusted key but damaged when it was signed: deleted as any damaged update, with its
// signature, and no unverified content left in temp.xxx.
TEST(SignedReceive, DamagedButSignedIsDeletedLeavingNothing) {
  Signer signer;
  REQUIRE_MINISIGN(signer);
  const std::string w = wrapped(random_bytes(5000, 43));
  for (const std::string& received : {w.substr(0, 3), w.substr(0, 4000), [&] {
                                        std::string d = w;
                                        d[100] ^= 1;
                                        return d;
                                      }()}) {
    ScratchDir dir;
    write_file(dir / "update.bin", received);
    signer.sign(dir / "update.bin");
    expect_silent(
        run_program("updrecv", {"--trust", signer.pub("a"), "update.bin"}, {.cwd = dir.path()}), 0);
    EXPECT_TRUE(dir.entries().empty());
  }
}

// Without --trust a receive is what it always was: a signature beside the update, good or not,
// is neither read nor touched.
TEST(SignedReceive, WithoutTrustNothingChanges) {
  ScratchDir dir;
  const std::string plain = random_bytes(3000, 44);
  write_file(dir / "update.bin", wrapped(plain));
  write_file(dir / "update.bin.minisig", "not a signature");
  expect_installed(run_program("updrecv", {"update.bin"}, {.cwd = dir.path()}));
  EXPECT_TRUE(read_file(dir / "update.bin") == plain);
  EXPECT_EQ(read_file(dir / "update.bin.minisig"), "not a signature");
}

TEST(SignedReceive, RefusalNamesShowControlCharactersAsQuestionMarks) {
  Signer signer;
  REQUIRE_MINISIGN(signer);
  ScratchDir dir;
  const std::string name = "\x1b[31m\xff.bin";
  write_file(dir / name, wrapped("x"));
  const RunResult r =
      run_program("updrecv", {"--trust", signer.pub("a"), name}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "updrecv: ?[31m\xff.bin: not installed: no signature: no ?[31m\xff.bin.minisig\n");
}

// updinfo --trust reports each file's signature and changes nothing; a file not validly signed is
// not intact.
TEST(SignedInspect, TableTestAndJson) {
  Signer signer;
  REQUIRE_MINISIGN(signer);
  ScratchDir dir;
  wrap(dir, "a.bin", random_bytes(9 << 20, 45));  // large: checked in place, hashed beside
  signer.sign(dir / "a.bin");
  wrap(dir, "b.bin", "unsigned");
  const std::string c = wrap(dir, "c.bin", "signed, then a byte appended");
  signer.sign(dir / "c.bin");
  write_file(dir / "c.bin", c + "x");
  const Names before = dir.entries();
  const std::vector<std::string> trust{"--trust", signer.pub("a")};
  auto args = [&](std::vector<std::string> more) {
    more.insert(more.begin(), trust.begin(), trust.end());
    return more;
  };

  RunResult r = run_program("updinfo", args({"a.bin"}), {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  r = run_program("updinfo", args({"a.bin", "b.bin", "c.bin"}), {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("signature      file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  valid          a.bin\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  missing        b.bin\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  bad signature  c.bin\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("3 files: 3 ok; signatures: 1 valid, 1 missing, 1 invalid\n"))
      << r.out;
  EXPECT_EQ(r.err,
            "updinfo: c.bin: signature invalid: bad signature: the file is not what was signed\n");

  r = run_program("updinfo", args({"-t", "a.bin", "b.bin", "c.bin"}), {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "updinfo: b.bin: signature missing\n"
            "updinfo: c.bin: signature invalid: bad signature: the file is not what was signed\n");

  // Standard input has no name to sign; an unreadable file's signature is not known.
  r = run_program("updinfo", args({"--json", "-", "nosuch.bin"}),
                  {.cwd = dir.path(), .input = read_file(dir / "a.bin")});
  EXPECT_EQ(r.exit_code, 2);
  const std::vector<std::string> lines = {r.out.substr(0, r.out.find('\n')),
                                          r.out.substr(r.out.find('\n') + 1)};
  const auto stdin_line = Json::object(lines[0]);
  const auto missing_line = Json::object(lines[1].substr(0, lines[1].size() - 1));
  ASSERT_TRUE(stdin_line && missing_line) << r.out;
  EXPECT_EQ(stdin_line->at("status").text, "ok");
  EXPECT_EQ(stdin_line->at("signature").text, "missing");
  EXPECT_EQ(stdin_line->at("signature_reason").kind, JsonValue::null);
  EXPECT_EQ(missing_line->at("signature").kind, JsonValue::null);
  EXPECT_EQ(dir.entries(), before);

  // A key that cannot be used is trouble before any file is read.
  write_file(dir / "bad.pub", "untrusted comment: x\nnot a key\n");
  r = run_program("updinfo", {"--trust", "bad.pub", "a.bin"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "updinfo: bad.pub: not a minisign public key\n");
  r = run_program("updinfo", {"a.bin", "--trust"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("updinfo: option '--trust' requires an argument\n")) << r.err;
}

}  // namespace
}  // namespace upd::test
