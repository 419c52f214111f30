// updenc: replaces an update file with its basic wrapped form.
#include <new>
#include <string>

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
      "\n",
      cli::WRAPPER_OPTIONS};
  cli::Command command;
  if (auto status = cli::parse_command(argc, argv, 1, usage, &command)) return *status;
  if (!platform::prepare_process()) return cli::report_wrapper_out_of_memory();
  platform::Status why;
  const cli::Verbose verbose{usage.program, &why};
  std::string file;
  try {
    flows::Network keys;
    if (!cli::select_keys(usage, command.keys, &keys)) return cli::EXIT_FAILED;
    file = command.operands[0];
    return cli::report_wrapped(flows::wrap_file(file, keys.formats.basic, 0, 0, &why), file,
                               command.verbose ? &verbose : nullptr);
  } catch (const std::bad_alloc&) {
    return command.verbose ? cli::report_wrapper_out_of_memory(verbose, file)
                           : cli::report_wrapper_out_of_memory();
  }
}
