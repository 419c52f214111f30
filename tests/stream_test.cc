// The streaming encoder and decoders against the slow model, fed in pieces of every size.
#include "codec/stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "tests/support/files.h"
#include "tests/support/model.h"

namespace upd::codec {
namespace {

std::vector<std::uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }
std::string str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

const std::vector<std::uint8_t> KA = vec("\x11\x22\x33\x44\x55\x66\x77\x88");
const std::vector<std::uint8_t> KB = vec("\x91\xa2\xb3\xc4\xd5\xe6\xf7");
const std::vector<std::uint8_t> X1 = vec("\xe1\x57\x7a\xb3\xc9\x0f\x2d");
const std::vector<std::uint8_t> X2 = vec("\x9d\x42\xf6\x18\x8e\xc5");
const std::vector<std::uint8_t> XT = vec("UPDX\x93\xa7\xf4");

const KeySet KEYS{KA, KB, X1, X2, XT};

std::string model_wrap(Form form, std::string_view plain, std::int16_t p1 = 0,
                       std::int16_t p2 = 0) {
  return form == Form::basic ? model::wrap_basic(plain, str(KA), str(KB))
                             : model::wrap_extended(plain, str(XT), str(X1), str(X2), p1, p2);
}

// Splits `size` bytes into pieces of random sizes, small ones often.
std::vector<std::size_t> random_pieces(std::size_t size, std::mt19937& gen) {
  std::vector<std::size_t> pieces;
  for (std::size_t at = 0; at < size;) {
    const std::size_t most = gen() % 4 == 0 ? 5000 : 9;
    const std::size_t n = std::min<std::size_t>(size - at, gen() % most + 1);
    pieces.push_back(n);
    at += n;
  }
  return pieces;
}

// What a FileDecoder makes of `file` fed in `pieces`.
struct Decoded {
  std::string body;  // the body bytes given out, in order
  FileDecoder d;
};

Decoded decode(const Formats& formats, std::optional<Form> form, Pass pass, const std::string& file,
               const std::vector<std::size_t>& pieces) {
  Decoded out{"", FileDecoder(formats, form, pass)};
  std::vector<std::uint8_t> bytes = vec(file);
  std::size_t at = 0;
  auto take = [&](const FileDecoder::Taken& t) {
    out.body += str(t.held);
    out.body += str(t.body);
  };
  for (std::size_t n : pieces) {
    take(out.d.update(std::span(bytes).subspan(at, n)));
    at += n;
  }
  take(out.d.finish());
  return out;
}

// What the encoder writes is the model's wrapped file, and the file decoder, told the form or
// finding it, gives back the content and accepts it, however either splits the bytes; bytes
// behind the body are counted, and any one changed body byte is caught.
TEST(Stream, RoundTripInPiecesOfEverySize) {
  const Formats formats = make_formats(KEYS);
  std::mt19937 gen(19);
  for (Form form : {Form::basic, Form::extended}) {
    for (std::size_t size : {0u, 1u, 2u, 7u, 8u, 41u, 42u, 56u, 57u, 1000u, 64511u, 64512u}) {
      for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << " size " << size
                                        << " trial " << trial);
        const std::string plain = test::random_bytes(size, gen());
        Encoder e(formats.of(form), 12, -1);
        std::vector<std::uint8_t> body = vec(plain);
        std::size_t at = 0;
        for (std::size_t n : random_pieces(size, gen)) {
          ASSERT_TRUE(e.update(std::span(body).subspan(at, n)));
          at += n;
        }
        const std::string wrapped = str(e.header()) + str(body);
        ASSERT_EQ(wrapped, model_wrap(form, plain, 12, -1));
        ASSERT_EQ(e.length(), size);

        const std::string file = wrapped + "trailing";
        for (std::optional<Form> told : {std::optional<Form>(form), std::optional<Form>()}) {
          for (Pass pass : {Pass::restore, Pass::check}) {
            Decoded r = decode(formats, told, pass, file, random_pieces(file.size(), gen));
            EXPECT_EQ(r.d.form(), form);
            EXPECT_EQ(r.d.verdict(), Verdict::ok);
            EXPECT_EQ(r.d.computed(), model::crc(plain));
            EXPECT_EQ(r.d.trailing(), 8u);
            ASSERT_TRUE(r.d.header());
            EXPECT_EQ(r.d.header()->body_length, size);
            EXPECT_EQ(r.d.header()->param1, form == Form::extended ? 12 : 0);
            EXPECT_EQ(r.body, pass == Pass::restore ? plain : str(body));
          }
        }
        if (size > 1) {
          std::string changed = wrapped;
          changed[formats.of(form).header_size + 1 + gen() % (size - 1)] ^=
              static_cast<char>(1 + gen() % 255);
          for (Pass pass : {Pass::restore, Pass::check}) {
            EXPECT_EQ(decode(formats, form, pass, changed, {changed.size()}).d.verdict(),
                      Verdict::damaged);
          }
        }
      }
    }
  }
}

// What is missing is incomplete: the header cut short, or the body; a file whose first bytes are
// not the extended mark is refused as the extended form.
TEST(Stream, IncompleteAndWrongForm) {
  const Formats formats = make_formats(KEYS);
  const std::string plain = test::random_bytes(3000, 5);
  for (Form form : {Form::basic, Form::extended}) {
    const std::string wrapped = model_wrap(form, plain);
    const std::size_t header = formats.of(form).header_size;
    const struct {
      const char* what;
      std::size_t keep;
      bool has_header;
    } cases[] = {{"empty", 0, false},
                 {"header cut short", header - 1, false},
                 {"no body", header, true},
                 {"body cut short", wrapped.size() - 1, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string cut = wrapped.substr(0, c.keep);
      Decoded r = decode(formats, std::nullopt, Pass::restore, cut, {cut.size()});
      EXPECT_EQ(r.d.verdict(), Verdict::incomplete);
      EXPECT_EQ(r.d.header().has_value(), c.has_header);
      EXPECT_FALSE(r.d.computed());
    }
  }
  Decoded r = decode(formats, Form::extended, Pass::restore, model_wrap(Form::basic, plain), {100});
  EXPECT_TRUE(r.d.wrong_form());
  EXPECT_EQ(r.d.verdict(), Verdict::incomplete);
}

// A basic file whose first bytes begin like the extended mark keeps the form undecided for a
// byte or two more; those bytes are body bytes, given back once the form is known, and a file
// that ends undecided is basic.
TEST(Stream, BodyBytesHeldWhileTheFormIsUndecided) {
  const std::string plain = "xyz";
  const std::uint16_t crc = crc_update(0, vec(plain));
  // A tag constant whose scrambled mark starts with this file's header: length 3, then its
  // checksum.
  std::vector<std::uint8_t> xtag = {0x03,
                                    X1[1],
                                    X1[2],
                                    X1[3],
                                    static_cast<std::uint8_t>((crc & 0xFF) ^ X1[4]),
                                    static_cast<std::uint8_t>((crc >> 8) ^ X1[5]),
                                    0x5A};
  ASSERT_TRUE(xtag[4] != 0 && xtag[5] != 0);
  const KeySet keys{KA, KB, X1, X2, xtag};
  const Formats formats = make_formats(keys);
  const std::string file = model::wrap_basic(plain, str(KA), str(KB));
  ASSERT_EQ(file.substr(0, 6), str(std::span(formats.extended.tag).first(6)));
  for (std::size_t piece : {1u, 2u, 7u, 100u}) {
    SCOPED_TRACE(piece);
    std::vector<std::size_t> pieces(file.size() / piece, piece);
    if (file.size() % piece) pieces.push_back(file.size() % piece);
    Decoded r = decode(formats, std::nullopt, Pass::restore, file, pieces);
    EXPECT_EQ(r.d.form(), Form::basic);
    EXPECT_EQ(r.body, plain);
    EXPECT_EQ(r.d.verdict(), Verdict::ok);
  }
  // Only the header, and the form undecided to the end.
  Decoded r = decode(formats, std::nullopt, Pass::restore, file.substr(0, 6), {6});
  EXPECT_EQ(r.d.form(), Form::basic);
  ASSERT_TRUE(r.d.header());
  EXPECT_EQ(r.d.header()->body_length, 3u);
  EXPECT_EQ(r.d.verdict(), Verdict::incomplete);
}

}  // namespace
}  // namespace upd::codec
