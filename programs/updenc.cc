// updenc: replaces an update file with its basic wrapped form.
#include <new>

#include "flows/formats.h"
#include "flows/wrap.h"
#include "platform/process.h"
#include "programs/cli.h"
#include "programs/outcomes.h"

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
  if (auto status = cli::check_arguments(argc, argv, 1, usage)) return *status;
  if (!platform::prepare_process()) return cli::report_wrapper_out_of_memory();
  try {
    return cli::report_wrapped(flows::wrap_file(argv[1], flows::builtin_formats().basic), argv[1]);
  } catch (const std::bad_alloc&) {
    return cli::report_wrapper_out_of_memory();
  }
}
