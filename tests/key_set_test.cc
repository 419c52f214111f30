// The programs built again with the tests' own key set (tests/support/test.keys): what they write
// is the model's under that set, and a file wrapped under the default keys is not intact for
// them. So the build's keys reach the programs, and a test cannot pass only because the tests and
// the programs share the default keys.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "codec/key_file.h"
#include "tests/support/expect.h"
#include "tests/support/harness.h"
#include "tests/support/json.h"
#include "tests/support/messages.h"
#include "tests/support/model.h"

namespace upd::test {
namespace {

const std::string TESTDATA = UPD_TESTDATA_DIR;

// A key set as the model takes it.
struct Keys {
  std::string key_a, key_b, xkey_1, xkey_2, xtag;

  bool operator==(const Keys&) const = default;
  std::string basic(std::string_view plain) const { return model::wrap_basic(plain, key_a, key_b); }
  std::string extended(std::string_view plain, std::int16_t p1, std::int16_t p2) const {
    return model::wrap_extended(plain, xtag, xkey_1, xkey_2, p1, p2);
  }
};

Keys from(const codec::KeyValues& k) {
  return {model::str(k.key_a), model::str(k.key_b), model::str(k.xkey_1), model::str(k.xkey_2),
          model::str(k.xtag)};
}

// The set the test programs were built with.
Keys test_keys() {
  codec::KeyValues k;
  codec::KeyFileFault fault;
  if (!codec::parse_key_file(read_file(UPD_TEST_KEYS), &k, &fault)) {
    throw std::runtime_error(UPD_TEST_KEYS ": line " + std::to_string(fault.line) + ": " +
                             std::string(fault.reason()));
  }
  return from(k);
}

// The build's default set, as the test vectors spell it ("keys default ..." in their manifest).
Keys default_keys() {
  std::ifstream in(TESTDATA + "/manifest.tsv");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("keys\tdefault\t")) continue;
    std::string text;
    const char* names[] = {"key_a", "key_b", "xkey_1", "xkey_2", "xtag"};
    std::size_t at = line.find('\t', 5) + 1;
    for (const char* name : names) {
      const std::size_t end = line.find('\t', at);
      text += std::string(name) + " = " + line.substr(at, end - at) + "\n";
      at = end == std::string::npos ? end : end + 1;
    }
    codec::KeyValues k;
    codec::KeyFileFault fault;
    if (codec::parse_key_file(text, &k, &fault)) return from(k);
    throw std::runtime_error("manifest.tsv: bad default keys: " + std::string(fault.reason()));
  }
  throw std::runtime_error("manifest.tsv names no default keys");
}

// A program built with the test set.
std::string with_test_keys(const std::string& name) {
  return std::string(UPD_TEST_KEYS_BIN_DIR) + "/" + name;
}

// updinfo's verdict on `path`, as its JSON line says.
std::string status_of(const std::string& updinfo, const std::string& path) {
  const RunResult r = run_program(updinfo, {"--json", path});
  const auto o = Json::object(r.out.substr(0, r.out.find('\n')));
  if (!o || !o->contains("status")) return "no report: " + r.out + r.err;
  return o->at("status").text;
}

TEST(TestKeys, DifferFromTheDefaults) {
  EXPECT_FALSE(test_keys() == default_keys());
  const Keys t = test_keys(), d = default_keys();
  for (const auto& [a, b] : {std::pair{t.key_a, d.key_a},
                             {t.key_b, d.key_b},
                             {t.xkey_1, d.xkey_1},
                             {t.xkey_2, d.xkey_2},
                             {t.xtag, d.xtag}}) {
    EXPECT_NE(a, b) << "each key differs, so that each is seen to reach the programs";
  }
}

// The wrappers write the model's bytes under the test set, which the receiver and updinfo built
// with it find intact.
TEST(TestKeys, ProgramsWriteAndReadTheModelsFormUnderThem) {
  const Keys keys = test_keys();
  const std::string plain = random_bytes(5000, 61);
  ScratchDir dir;
  write_file(dir / "b", plain);
  expect_silent_success(run_program(with_test_keys("updenc"), {"b"}, {.cwd = dir.path()}));
  EXPECT_TRUE(read_file(dir / "b") == keys.basic(plain));
  EXPECT_EQ(status_of(with_test_keys("updinfo"), dir / "b"), "ok");
  expect_installed(run_program(with_test_keys("updrecv"), {"b"}, {.cwd = dir.path()}));
  EXPECT_TRUE(read_file(dir / "b") == plain);

  write_file(dir / "x", plain);
  expect_silent_success(
      run_program(with_test_keys("updencx"), {"x", "12", "-1"}, {.cwd = dir.path()}));
  EXPECT_TRUE(read_file(dir / "x") == keys.extended(plain, 12, -1));
  EXPECT_EQ(status_of(with_test_keys("updinfo"), dir / "x"), "ok");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"b", "x"}));
}

// Files wrapped under the default keys, by the model and among the test vectors: updinfo built
// with the test set finds none intact, and its receiver deletes the basic ones as damaged.
TEST(TestKeys, DefaultKeysFilesAreNotIntactUnderThem) {
  const Keys defaults = default_keys();
  const std::string plain = random_bytes(3000, 62);
  const struct {
    const char* name;
    std::string file;
    bool basic;
  } cases[] = {
      {"basic, by the model", defaults.basic(plain), true},
      {"extended, by the model", defaults.extended(plain, 12, -1), false},
      {"basic-abc.upd", read_file(TESTDATA + "/basic-abc.upd"), true},
      {"basic-random300.upd", read_file(TESTDATA + "/basic-random300.upd"), true},
      {"extended-abc.upd", read_file(TESTDATA + "/extended-abc.upd"), false},
      {"extended-random300.upd", read_file(TESTDATA + "/extended-random300.upd"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "update.bin", c.file);
    EXPECT_NE(status_of(with_test_keys("updinfo"), dir / "update.bin"), "ok");
    if (!c.basic) continue;
    expect_silent(run_program(with_test_keys("updrecv"), {"update.bin"}, {.cwd = dir.path()}), 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{TEMP_XXX});
  }
}

}  // namespace
}  // namespace upd::test
