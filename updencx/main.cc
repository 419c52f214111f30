// updencx: replaces an update file with its extended wrapped form, carrying two numbers.
#include <new>

#include "cli/cli.h"
#include "cli/number.h"
#include "codec/header.h"
#include "codec/scramble.h"
#include "platform/process.h"
#include "upd/build_keys.h"
#include "wrap/wrap.h"

// Builds a header from N1, N2 and a scrambled tag, then passes it with the key stream to
// wrap_file, whose result becomes the exit status.
int main(int argc, char** argv) {
  using namespace upd;
  const cli::Usage usage{"updencx", "FILE N1 N2",
                         "Replaces FILE, under the same name, with its extended wrapped form: a\n"
                         "header with a scrambled tag, the content's length and checksum and the\n"
                         "numbers N1 and N2 (each kept modulo 65536), then the scrambled content.\n"
                         "Prints nothing on success.\n"
                         "\n"
                         "      --help     print this help and exit\n"
                         "      --version  print the version and exit"};
  if (int status = cli::check_arguments(argc, argv, 3, usage); status >= 0) return status;
  if (!platform::prepare_process()) return wrap::out_of_memory();
  try {
    codec::ExtendedHeader header;
    // Relies on the check for three operands above; kept modulo 65536, 65537 becomes 1.
    header.param1 = cli::parse_param(argv[2]);
    header.param2 = cli::parse_param(argv[3]);
    // updinfo and updrecv recognise this form by a tag made from the same pair, so all three must
    // change together.
    header.tag = codec::make_tag(keys::XTAG, keys::XKEY_1);
    const codec::KeyStream keys = codec::make_key_stream(keys::XKEY_1, keys::XKEY_2);
    // Passing an ExtendedHeader selects the longer header; its length and checksum are still unset
    // here.
    return wrap::wrap_file(argv[1], keys, header);
  } catch (const std::bad_alloc&) {
    return wrap::out_of_memory();
  }
}
