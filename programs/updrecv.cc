// updrecv: restores a wrapped update into "temp.xxx", verifies it and installs it under its name.
#include <new>

#include "flows/receive.h"
#include "platform/process.h"
#include "programs/cli.h"
#include "programs/outcomes.h"

int main(int argc, char** argv) {
  using namespace upd;
  const cli::Usage usage{
      "updrecv", "FILE",
      "Restores the wrapped update FILE into temp.xxx in the current directory,\n"
      "checks it against its checksum and, when it agrees, puts the plain\n"
      "content in place of FILE. A damaged FILE is deleted.\n"
      "\n"
      "      --help     print this help and exit\n"
      "      --version  print the version and exit"};
  if (auto status = cli::check_arguments(argc, argv, 1, usage)) return *status;
  if (!platform::prepare_process()) return cli::report_receiver_out_of_memory();
  try {
    return cli::report_received(flows::receive(argv[1]));
  } catch (const std::bad_alloc&) {
    // Nothing allocates once the update is installed or discarded, so it is still as it was;
    // unwinding has removed "temp.xxx".
    return cli::report_receiver_out_of_memory();
  }
}
