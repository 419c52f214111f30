// updrecv: restores a wrapped update into "temp.xxx", verifies it and installs it under its name.
#include <new>
#include <string>
#include <vector>

#include "flows/receive.h"
#include "platform/console.h"
#include "platform/process.h"
#include "programs/cli.h"
#include "programs/outcomes.h"
#include "programs/trust_options.h"
#include "trust/check.h"

namespace {

using namespace upd;

const cli::OptionHelp OPTIONS[] = {
    {0, "--trust KEYFILE", "trust the minisign public key in KEYFILE; repeatable"},
    cli::KEYS_OPTION,
    {0, "--verbose", "say on stderr what was done with FILE, and why"},
    cli::END_OPTION,
    cli::HELP_OPTION,
    cli::VERSION_OPTION,
};

const cli::Usage USAGE{
    "updrecv", "[--trust KEYFILE]... FILE",
    "Restores the wrapped update FILE into temp.xxx in the current directory,\n"
    "checks it against its checksum and, when it agrees, puts the plain\n"
    "content in place of FILE. A damaged FILE is deleted.\n"
    "With --trust, FILE is installed only when FILE.minisig beside it is a valid\n"
    "minisign signature of it by one of the keys given; otherwise it is kept.\n"
    "\n",
    OPTIONS, 23};

// Receives the file the command names, under its key set; `*file` gets its name.
int receive_named(const cli::Command& command, trust::SignatureCheck* signature,
                  std::string* file) {
  *file = command.operands[0];
  flows::ReceiveDetail detail;
  const flows::Received outcome = flows::receive(*file, command.keys, signature, &detail);
  if (signature == nullptr && !command.verbose) return cli::report_received(outcome, detail);
  return cli::report_received(outcome, detail, *file, signature, command.verbose);
}

// A receive that checks signatures. The keys come first: one that cannot be used leaves every
// file as it was.
int receive_signed(int argc, char** argv, cli::Command* command, std::string* file) {
  std::vector<std::string> key_files;
  bool missing_value = false;
  std::vector<char*> args = cli::take_trust_options(argc, argv, &key_files, &missing_value);
  if (missing_value) {
    platform::stderr_write("updrecv: option '--trust' requires an argument\n");
    platform::stderr_write(cli::usage_line(USAGE));
    return cli::EXIT_FAILED;
  }
  const int rest = static_cast<int>(args.size()) - 1;
  if (auto status = cli::parse_command(rest, args.data(), 1, USAGE, command)) return *status;
  trust::Keys keys;
  std::string where, why;
  if (!trust::read_keys(key_files, &keys, &where, &why)) {
    return cli::report_unusable_key(where, why);
  }
  trust::SignatureCheck signature(keys);
  return receive_named(*command, &signature, file);
}

}  // namespace

int main(int argc, char** argv) {
  // A run without --trust allocates nothing before the memory reserve is set.
  const bool signed_receive = cli::has_trust_option(argc, argv);
  cli::Command command;
  if (!signed_receive) {
    if (auto status = cli::parse_command(argc, argv, 1, USAGE, &command)) return *status;
  }
  if (!platform::prepare_process()) return cli::report_receiver_out_of_memory();
  std::string file;
  try {
    if (signed_receive) return receive_signed(argc, argv, &command, &file);
    return receive_named(command, nullptr, &file);
  } catch (const std::bad_alloc&) {
    // Nothing allocates once the update is installed or discarded, so it is still as it was;
    // unwinding has removed "temp.xxx".
    return cli::report_receiver_out_of_memory(command.verbose ? &file : nullptr);
  }
}
