// updencx as a user meets it, and the parser of its two numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "programs/number.h"
#include "tests/support/expect.h"
#include "tests/support/harness.h"
#include "tests/support/keys.h"
#include "tests/support/messages.h"
#include "tests/support/model.h"

namespace upd::test {
namespace {

// Checks how updencx turns its two number arguments into the 16-bit fields at offsets 87 and 89 of
// the header it writes. One table drives two tests: the first calls the parser directly, the
// second runs the program and reads both fields back from the file. A separate test covers the
// argument count, where a refused run must leave the file as it was.
constexpr std::size_t HEADER = 91;

// Goes through unsigned char because a plain char from 0x80 up may be negative and would smear its
// sign over the other byte. The bytes 00 80 give 0x8000, which the cast turns into -32768. The
// caller makes sure that offset + 1 lies inside the file.
std::int16_t field_at(const std::string& file, std::size_t offset) {
  const auto lo = static_cast<unsigned char>(file[offset]);
  const auto hi = static_cast<unsigned char>(file[offset + 1]);
  return static_cast<std::int16_t>(lo | (hi << 8));
}

// The stored value is the number reduced modulo 65536 into the signed range: "-32769" plus 65536
// gives 32767.
struct NumberCase {
  std::string text;
  std::int16_t stored;
};

// Expected values worked out by hand: 10^16 and above are multiples of 65,536, as are 2^31 and
// 2^32.
const NumberCase NUMBER_CASES[] = {
    {"12", 12},
    {"-1", -1},
    {"0", 0},
    {"-0", 0},
    {"+5", 5},
    {" +5", 5},
    {"\t\n\v\f\r 42", 42},
    {"7x", 7},
    {"x7", 0},
    {"12.9", 12},
    {"0x1F", 0},
    {"1e3", 1},
    {"5 6", 5},
    {"", 0},
    {"   ", 0},
    {"+", 0},
    {"-", 0},
    {"- 5", 0},
    {"+-5", 0},
    {"--5", 0},
    {"\xA0"
     "5",
     0},  // not a C white-space character
    {"32767", 32767},
    {"32768", -32768},
    {"-32768", -32768},
    {"-32769", 32767},
    {"65535", -1},
    {"65536", 0},
    {"65537", 1},
    {"-65536", 0},
    {"-65537", -1},
    {"2147483647", -1},
    {"2147483648", 0},
    {"-2147483649", -1},
    {"4294967296", 0},
    {"4294967297", 1},
    {"18446744073709551617", 1},  // 2^64 + 1
    {"-18446744073709551615", 1},
    {"100000000000000000000000000000000000042", 42},
    {"000000000000000000000000000000000000042", 42},
    {std::string(1000, '9'), -1},  // 10^1000 - 1
    {std::string("-").append(1000, '9'), 1},
};

TEST(ParseParam, StoresTheSignedValueModulo65536) {
  for (const auto& c : NUMBER_CASES) {
    EXPECT_EQ(cli::parse_param(c.text), c.stored) << '"' << c.text << '"';
  }
}

TEST(Updencx, NumbersReachTheHeader) {
  ScratchDir dir;
  for (const auto& c : NUMBER_CASES) {
    SCOPED_TRACE('"' + c.text + '"');
    // Written anew for each row, because updencx replaces the file with its wrapped form.
    write_file(dir / "f", "x");
    expect_silent_success(run_program("updencx", {"f", c.text, c.text}, {.cwd = dir.path()}));
    const std::string got = read_file(dir / "f");
    // Has to stop the test on a mismatch, since field_at indexes without a check.
    ASSERT_EQ(got.size(), HEADER + 1);
    EXPECT_EQ(field_at(got, 87), c.stored);
    EXPECT_EQ(field_at(got, 89), c.stored);
  }
}

TEST(Updencx, CommandLine) {
  ScratchDir dir;
  write_file(dir / "f", "plain");
  // A missing number is a usage error, never a stored guess.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"f"}, {"f", "1"}}) {
    SCOPED_TRACE(args.size());
    RunResult r = run_program("updencx", args, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: updencx FILE N1 N2\n");
    EXPECT_EQ(r.console, "");
    EXPECT_EQ(read_file(dir / "f"), "plain");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"f"});
  }
  // Arguments after the two numbers are ignored.
  expect_silent_success(run_program("updencx", {"f", "1", "2", "extra"}, {.cwd = dir.path()}));
  // Two different numbers, so swapped fields would show here.
  EXPECT_EQ(read_file(dir / "f"), wrapped("plain", 1, 2));
}

}  // namespace
}  // namespace upd::test
