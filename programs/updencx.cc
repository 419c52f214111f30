// updencx: replaces an update file with its extended wrapped form, carrying two numbers.
#include <new>

#include "flows/formats.h"
#include "flows/wrap.h"
#include "platform/process.h"
#include "programs/cli.h"
#include "programs/number.h"
#include "programs/outcomes.h"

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
  if (auto status = cli::check_arguments(argc, argv, 3, usage)) return *status;
  if (!platform::prepare_process()) return cli::report_wrapper_out_of_memory();
  try {
    const flows::Wrapped outcome =
        flows::wrap_file(argv[1], flows::builtin_formats().extended, cli::parse_param(argv[2]),
                         cli::parse_param(argv[3]));
    return cli::report_wrapped(outcome, argv[1]);
  } catch (const std::bad_alloc&) {
    return cli::report_wrapper_out_of_memory();
  }
}
