// updrecv: restores a wrapped update into "temp.xxx", verifies it and installs it under its name.
#include <new>
#include <string>

#include "cli/cli.h"
#include "platform/console.h"
#include "platform/process.h"
#include "updrecv/receive.h"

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
  if (int status = cli::check_arguments(argc, argv, 1, usage); status >= 0) return status;
  if (!platform::prepare_process()) return recv::EXIT_NOT_DONE;
  try {
    const recv::Received r = recv::receive(argv[1]);
    if (r.installed) platform::stdout_write("\r\nNetwork update received.\r\n");
    return r.status;
  } catch (const std::bad_alloc&) {
    // Nothing allocates once the update is installed or discarded, so it is still as it was;
    // unwinding has removed "temp.xxx".
    return recv::EXIT_NOT_DONE;
  }
}
