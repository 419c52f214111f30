// The programs' messages and exit statuses.
#include "programs/outcomes.h"

#include <new>

#include "platform/console.h"
#include "trust/check.h"

namespace upd::cli {
namespace {

int input_failed() {
  platform::console_write("ERROR: Couldn't open file..");
  return EXIT_FAILED;
}

int output_failed() {
  platform::console_write("ERROR: Failed incription output");
  return EXIT_FAILED;
}

// The checksum's open-failure line, whole even when there is no memory to build it in.
void report_unopened(const std::string& path) {
  try {
    platform::stderr_write("Cannot open " + path + " file For CRC check.\n");
  } catch (const std::bad_alloc&) {
    platform::stderr_write("Cannot open ");
    platform::stderr_write(path);
    platform::stderr_write(" file For CRC check.\n");
  }
}

}  // namespace

int report_wrapped(flows::Wrapped outcome, const std::string& path) {
  switch (outcome) {
    case flows::Wrapped::done:
      return EXIT_DONE;
    case flows::Wrapped::not_opened:
      report_unopened(path);
      return input_failed();
    case flows::Wrapped::input_failed:
      return input_failed();
    case flows::Wrapped::output_failed:
      return output_failed();
    case flows::Wrapped::too_large:
      platform::console_write("ERROR: File too large");
      return EXIT_FAILED;
    case flows::Wrapped::close_failed:
      return EXIT_UNFINISHED;
  }
  return output_failed();
}

int report_wrapper_out_of_memory() { return output_failed(); }

int report_received(flows::Received outcome) {
  switch (outcome) {
    case flows::Received::installed:
      platform::stdout_write("\r\nNetwork update received.\r\n");
      return EXIT_DONE;
    case flows::Received::discarded:
      return EXIT_DONE;
    case flows::Received::discard_failed:
      return EXIT_UNFINISHED;
    case flows::Received::kept:
    case flows::Received::refused:
      break;
  }
  return EXIT_FAILED;
}

int report_received(flows::Received outcome, const std::string& path,
                    const trust::SignatureCheck& signature) {
  if (outcome == flows::Received::refused) {
    std::string shown = path;
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    platform::stderr_write("updrecv: " + shown + ": not installed: " + signature.detail() + "\n");
  }
  return report_received(outcome);
}

int report_unusable_key(const std::string& where, const std::string& why) {
  platform::stderr_write("updrecv: " + where + ": " + why + "\n");
  return EXIT_FAILED;
}

int report_receiver_out_of_memory() { return EXIT_FAILED; }

}  // namespace upd::cli
