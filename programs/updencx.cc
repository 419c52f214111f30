// updencx: replaces an update file with its extended wrapped form, carrying two numbers.
#include <new>
#include <string>

#include "flows/formats.h"
#include "flows/wrap.h"
#include "platform/process.h"
#include "programs/cli.h"
#include "programs/number.h"
#include "programs/outcomes.h"

int main(int argc, char** argv) {
  using namespace upd;
  const cli::Usage usage{
      "updencx", "FILE N1 N2",
      "Replaces FILE, under the same name, with its extended wrapped form: a\n"
      "header with a scrambled tag, the content's length and checksum and the\n"
      "numbers N1 and N2 (each kept modulo 65536), then the scrambled content.\n"
      "Prints nothing on success.\n"
      "\n",
      cli::WRAPPER_OPTIONS};
  cli::Command command;
  if (auto status = cli::parse_command(argc, argv, 3, usage, &command)) return *status;
  if (!platform::prepare_process()) return cli::report_wrapper_out_of_memory();
  platform::Status why;
  const cli::Verbose verbose{usage.program, &why};
  std::string file;
  try {
    flows::Network keys;
    if (!cli::select_keys(usage, command.keys, &keys)) return cli::EXIT_FAILED;
    file = command.operands[0];
    const flows::Wrapped outcome =
        flows::wrap_file(file, keys.formats.extended, cli::parse_param(command.operands[1]),
                         cli::parse_param(command.operands[2]), &why);
    return cli::report_wrapped(outcome, file, command.verbose ? &verbose : nullptr);
  } catch (const std::bad_alloc&) {
    return command.verbose ? cli::report_wrapper_out_of_memory(verbose, file)
                           : cli::report_wrapper_out_of_memory();
  }
}
