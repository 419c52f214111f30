// updrecv: restores a wrapped update into "temp.xxx", verifies it and installs it under its name.
#include <new>
#include <string>

#include "flows/formats.h"
#include "flows/receive.h"
#include "platform/process.h"
#include "programs/cli.h"
#include "programs/outcomes.h"

int main(int argc, char** argv) {
  using namespace upd;
  const cli::Usage usage{
      "updrecv", "[OPTION]... FILE",
      "Restores the wrapped update FILE into temp.xxx in the current directory,\n"
      "checks it against its checksum and, when it agrees, puts the plain\n"
      "content in place of FILE. A damaged FILE is deleted.\n"
      "\n"
      "      --keys KEYFILE  use the keys of KEYFILE instead of the built-in ones\n"
      "      --verbose       say on stderr what was done with FILE, and why\n"
      "      --              end the options: the next argument is FILE\n"
      "      --help          print this help and exit\n"
      "      --version       print the version and exit"};
  cli::Command command;
  if (auto status = cli::parse_command(argc, argv, 1, usage, &command)) return *status;
  if (!platform::prepare_process()) return cli::report_receiver_out_of_memory();
  std::string file;
  try {
    flows::Network keys;
    if (!cli::select_keys(usage, command.keys, &keys)) return cli::EXIT_FAILED;
    file = command.operands[0];
    flows::ReceiveDetail detail;
    const flows::Received outcome = flows::receive(file, keys.formats, &detail);
    return cli::report_received(outcome, file, command.verbose ? &detail : nullptr);
  } catch (const std::bad_alloc&) {
    // Nothing allocates once the update is installed or discarded, so it is still as it was;
    // unwinding has removed "temp.xxx".
    return cli::report_receiver_out_of_memory(command.verbose ? &file : nullptr);
  }
}
