// updenc: replaces an update file with its basic wrapped form.
#include <new>

#include "cli/cli.h"
#include "codec/scramble.h"
#include "platform/process.h"
#include "upd/build_keys.h"
#include "wrap/wrap.h"

// Checks the command line, prepares the process, derives the key stream and hands FILE to
// wrap_file, whose result becomes the exit status.
int main(int argc, char** argv) {
  using namespace upd;
  const cli::Usage usage{
      "updenc", "FILE",
      "Replaces FILE, under the same name, with its wrapped form: a header with\n"
      "the content's length and checksum, then the scrambled content. Prints\n"
      "nothing on success.\n"
      "\n"
      "      --help     print this help and exit\n"
      "      --version  print the version and exit"};
  // A negative status means carry on; zero or more ends the run before argv[1] is used.
  if (int status = cli::check_arguments(argc, argv, 1, usage); status >= 0) return status;
  if (!platform::prepare_process()) return wrap::out_of_memory();
  try {
    const codec::KeyStream keys = codec::make_key_stream(keys::KEY_A, keys::KEY_B);
    // The header goes in empty: wrap_file fills in length and checksum.
    return wrap::wrap_file(argv[1], keys, codec::UpdateHeader{});
  } catch (const std::bad_alloc&) {
    return wrap::out_of_memory();
  }
}
