// updenc: replaces an update file with its basic wrapped form.
#include <new>
#include <string>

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
      cli::WRAPPER_OPTIONS, cli::WRAPPER_COLUMN};
  cli::Command command;
  // A returned status ends the run here; past this line the one operand asked for is present, so
  // operands[0] can be read.
  if (auto status = cli::parse_command(argc, argv, 1, usage, &command)) return *status;
  if (!platform::prepare_process()) return cli::report_wrapper_out_of_memory();
  platform::Status why;
  flows::KeyFileError key_error;
  // Declared outside the try so that the handler can still name the file. It is empty there if
  // copying the name is what ran out of memory.
  std::string file;
  try {
    file = command.operands[0];
    const flows::Wrapped outcome = flows::wrap_file(
        file, {.form = codec::Form::basic, .key_file = command.keys}, &why, &key_error);
    // A null pointer, not a flag, is what keeps the extra stderr line off without --verbose.
    return cli::report_wrapped(usage.program, outcome, file, key_error,
                               command.verbose ? &why : nullptr);
  } catch (const std::bad_alloc&) {
    return command.verbose ? cli::report_wrapper_out_of_memory(usage.program, file)
                           : cli::report_wrapper_out_of_memory();
  }
}
