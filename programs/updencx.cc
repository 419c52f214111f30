// updencx: replaces an update file with its extended wrapped form, carrying two numbers.
#include <new>
#include <string>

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
                         "\n",
                         cli::WRAPPER_OPTIONS, cli::WRAPPER_COLUMN};
  cli::Command command;
  // Asks for three operands, FILE, N1 and N2, which is what makes operands[0] to operands[2] valid
  // below.
  if (auto status = cli::parse_command(argc, argv, 3, usage, &command)) return *status;
  if (!platform::prepare_process()) return cli::report_wrapper_out_of_memory();
  platform::Status why;
  flows::KeyFileError key_error;
  // Outlives the try block because the handler names it in the verbose line.
  std::string file;
  try {
    file = command.operands[0];
    // parse_param reports no errors, so no number stops the wrap: 70000 is stored as 70000 - 65536
    // = 4464, 40000 as 40000 - 65536 = -25536, and text without digits as 0. The conversion
    // happens before wrap_file is called, so the file is not yet touched.
    const flows::WrapRequest request{.form = codec::Form::extended,
                                     .key_file = command.keys,
                                     .param1 = cli::parse_param(command.operands[1]),
                                     .param2 = cli::parse_param(command.operands[2])};
    const flows::Wrapped outcome = flows::wrap_file(file, request, &why, &key_error);
    return cli::report_wrapped(usage.program, outcome, file, key_error,
                               command.verbose ? &why : nullptr);
  } catch (const std::bad_alloc&) {
    // Both overloads return the same status; the one with arguments only adds the line naming the
    // file.
    return command.verbose ? cli::report_wrapper_out_of_memory(usage.program, file)
                           : cli::report_wrapper_out_of_memory();
  }
}
