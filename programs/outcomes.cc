// The programs' messages and exit statuses.
#include "programs/outcomes.h"

#include <cerrno>
#include <new>

#include "platform/console.h"
#include "platform/process.h"
#include "programs/cli.h"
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
  // The line is built before stderr_write is called, so when the concatenation throws nothing has
  // been printed, and the handler can write the line from its start in pieces without joining
  // them.
  try {
    platform::stderr_write("Cannot open " + path + " file For CRC check.\n");
  } catch (const std::bad_alloc&) {
    platform::stderr_write("Cannot open ");
    platform::stderr_write(path);
    platform::stderr_write(" file For CRC check.\n");
  }
}

// Makes the file's name printable but sends `what` as it is, so a caller that puts another file
// name into `what` passes it through printable first, as where_and_why does. Building the line can
// throw std::bad_alloc, which the out-of-memory reports catch.
void say(std::string_view program, const std::string& path, const std::string& what) {
  platform::stderr_write(std::string(program) + ": " + printable(path) + ": " + what + "\n");
}

// The reason of `why`, after the file it concerns when that is not FILE itself ("temp.xxx").
std::string where_and_why(const platform::Status& why, const std::string& path) {
  std::string_view where = why.path;
  // In the current directory, as either system spells it.
  if (where.starts_with("./") || where.starts_with(".\\")) where.remove_prefix(2);
  // The caller's line already names FILE, so only another file is named again: for path "fw.bin",
  // a why.path of "./temp.xxx" gives "temp.xxx: REASON", while "fw.bin" or an empty one gives the
  // reason alone.
  if (where.empty() || where == path) return why.reason();
  return printable(where) + ": " + why.reason();
}

std::string received_what(flows::Received outcome, const std::string& path,
                          const flows::ReceiveDetail& d) {
  using Cause = flows::ReceiveDetail::Cause;
  // For the causes that lead to deletion. Only discard_failed reads `d.why`, giving for instance
  // "checksum mismatch, not deleted: REASON"; any other outcome is worded as deleted.
  const auto discarded = [&](const char* what) {
    return outcome == flows::Received::discard_failed
               ? std::string(what) + ", not deleted: " + d.why.reason()
               : std::string(what) + ", deleted";
  };
  switch (d.cause) {
    case Cause::none:
      return "verified and installed, " + std::to_string(d.length) + " bytes";
    case Cause::not_opened:
      if (d.deleted) return d.why.reason() + ", deleted";
      // With ENOENT there is no file, so the line does not claim that one was kept.
      return d.why.error == ENOENT ? d.why.reason() : d.why.reason() + ", kept";
    case Cause::local_fault:
      return where_and_why(d.why, path) + ", kept";
    case Cause::header_incomplete:
      return discarded("header incomplete");
    case Cause::body_incomplete:
      return discarded("body incomplete");
    case Cause::mismatch:
      return discarded("checksum mismatch");
    case Cause::extended:
      return "an intact file of the extended form, kept";
    case Cause::changed:
      return "changed while it was read, kept";
    case Cause::refused:
      return "signature not valid, kept";
    case Cause::not_installed:
      return "verified but not installed: " + where_and_why(d.why, path) +
             (d.kept_temp ? ", kept; temp.xxx holds the content" : ", kept");
  }
  // Each case above returns, so only a cause without a case gets here.
  return "kept";
}

int wrapper_messages(flows::Wrapped outcome, const std::string& path) {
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
    // Nothing is printed for a failed close: status 255 alone tells it apart, unless
    // report_wrapped adds its verbose line.
    case flows::Wrapped::close_failed:
      return EXIT_UNFINISHED;
    case flows::Wrapped::keys_unusable:  // reported with its key file
      return EXIT_FAILED;
  }
  return output_failed();
}

// A key file that cannot be used: "PROGRAM: FILE: REASON", "PROGRAM: FILE:LINE: REASON", or which
// set FILE repeats. Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of a chain of
// concatenations here.
int report_unusable_keys(std::string_view program, const flows::KeyFileError& error, int status) {
  using Cause = flows::KeyFileError::Cause;
  std::string line(program);
  line += ": ";
  line += printable(error.file);
  switch (error.cause) {
    case Cause::unreadable:
      line += ": ";
      line += error.read.reason();
      break;
    case Cause::wrong:
      line += ':';
      line += std::to_string(error.fault.line);
      line += ": ";
      line += error.fault.reason();
      break;
    case Cause::repeated:
      line += ": the same key set as ";
      line += printable(error.same_as);
      line += " (";
      line += error.fingerprint;
      line += ')';
      break;
  }
  line += '\n';
  platform::stderr_write(line);
  // The caller chooses the status because the programs differ: EXIT_FAILED (1) for the wrappers
  // and updrecv, EXIT_INFO_TROUBLE (2) for updinfo.
  return status;
}

// A --trust KEYFILE that cannot be used: "PROGRAM: WHERE: WHY", WHERE the file or the crypto
// library.
int unusable_trust_file(std::string_view program, const std::string& where, const std::string& why,
                        int status) {
  platform::stderr_write(std::string(program) + ": " + where + ": " + why + "\n");
  return status;
}

}  // namespace

int report_wrapped(std::string_view program, flows::Wrapped outcome, const std::string& path,
                   const flows::KeyFileError& key_error, const platform::Status* verbose) {
  // Has to come before wrapper_messages, which knows nothing of `key_error` and would return the
  // status without a word. Returning here also keeps the verbose line from following a reason
  // already given.
  if (outcome == flows::Wrapped::keys_unusable) {
    return report_unusable_keys(program, key_error, EXIT_FAILED);
  }
  const int status = wrapper_messages(outcome, path);
  if (verbose != nullptr && outcome != flows::Wrapped::done) {
    // A failed outcome may come with a Status that holds no error; "failed" then stands in for the
    // reason.
    say(program, path, !verbose->ok() ? verbose->reason() : "failed");
  }
  return status;
}

int report_wrapper_out_of_memory() { return output_failed(); }

int report_wrapper_out_of_memory(std::string_view program, const std::string& path) {
  // The fixed message goes out first, with no string joined here, so it does not depend on the
  // verbose line. If that line cannot be allocated it is dropped and the status stays the same.
  const int status = output_failed();
  try {
    say(program, path, "Cannot allocate memory");
  } catch (const std::bad_alloc&) {
  }
  return status;
}

int report_received(flows::Received outcome, const flows::ReceiveDetail& detail) {
  switch (outcome) {
    case flows::Received::installed:
      platform::stdout_write("\r\nNetwork update received.\r\n");
      return EXIT_DONE;
    // A discarded update ends with status 0 like an installed one, but silently; only a deletion
    // that failed turns this into 255.
    case flows::Received::discarded:
      return EXIT_DONE;
    case flows::Received::discard_failed:
      return EXIT_UNFINISHED;
    case flows::Received::keys_unusable:
      return report_unusable_keys("updrecv", detail.key_error, EXIT_FAILED);
    // Both end with status 1 and print nothing here; the longer overload below is what explains
    // them.
    case flows::Received::kept:
    case flows::Received::refused:
      break;
  }
  return EXIT_FAILED;
}

// Leaves the status and the fixed messages to the two-argument overload, so --verbose and
// signatures never change the status. It adds the refusal's line before that call or the verbose
// line after it, not both.
int report_received(flows::Received outcome, const flows::ReceiveDetail& detail,
                    const std::string& path, const trust::SignatureCheck* signature, bool verbose) {
  const bool refused = outcome == flows::Received::refused && signature != nullptr;
  // The refusal's own line already says what was done and why; nothing was done without keys.
  if (refused) say("updrecv", path, "not installed: " + signature->detail());
  const int status = report_received(outcome, detail);
  if (verbose && !refused && outcome != flows::Received::keys_unusable) {
    say("updrecv", path, received_what(outcome, path, detail));
  }
  return status;
}

int report_unusable_key(const std::string& where, const std::string& why) {
  return unusable_trust_file("updrecv", where, why, EXIT_FAILED);
}

int report_receiver_out_of_memory(const std::string* verbose_path) {
  if (verbose_path != nullptr) {
    try {
      say("updrecv", *verbose_path, "Cannot allocate memory, kept");
    } catch (const std::bad_alloc&) {
    }
  }
  return EXIT_FAILED;
}

int report_info_out_of_memory() {
  platform::stderr_write("updinfo: Cannot allocate memory\n");
  return EXIT_INFO_TROUBLE;
}

int report_info_keys_unusable(const flows::KeyFileError& error) {
  return report_unusable_keys("updinfo", error, EXIT_INFO_TROUBLE);
}

int report_info_unusable_key(const std::string& where, const std::string& why) {
  return unusable_trust_file("updinfo", where, why, EXIT_INFO_TROUBLE);
}

int report_info_restore_to_terminal() {
  platform::stderr_write("updinfo: restored content not written to a terminal\n");
  return EXIT_INFO_TROUBLE;
}

void report_inspected(const flows::Report& r, bool quiet) {
  const std::string name = "updinfo: " + printable(r.file) + ": ";
  std::string signature;
  // `signature` stays empty for every other state, and the tests below take empty as nothing to
  // report.
  if (r.signature == flows::Signed::missing) signature = "signature missing";
  if (r.signature == flows::Signed::invalid) signature = "signature invalid: " + r.signature_detail;
  // An unreadable file has no verdict, so it does not count as ok.
  const bool ok = r.verdict == codec::Verdict::ok;
  if (quiet && (!ok || !signature.empty())) {
    // An intact file contributes no verdict, which is why the comma depends on `line`: a damaged
    // file without its signature gives "VERDICT, signature missing", an intact one just "signature
    // missing".
    std::string line = ok ? "" : flows::verdict_name(r.verdict);
    if (!r.verdict) line += ": " + r.error.reason();
    if (!signature.empty()) line += (line.empty() ? "" : ", ") + signature;
    platform::stderr_write(name + line + "\n");
  } else if (!r.verdict) {
    // Outside quiet mode the reason for an unreadable file goes before an invalid signature, and a
    // missing signature gets no line here.
    platform::stderr_write(name + r.error.reason() + "\n");
  } else if (r.signature == flows::Signed::invalid) {
    platform::stderr_write(name + signature + "\n");
  }
}

int report_info_output_failed(const platform::Status& output) {
  // The reader has gone (updinfo ... | head).
  if (output.error == EPIPE) platform::end_as_broken_pipe();
  platform::stderr_write("updinfo: " + output.path + ": " + output.reason() + "\n");
  return EXIT_INFO_TROUBLE;
}

int report_info_totals(const info::Totals& totals) {
  // Tested first so that trouble outranks damage: one unreadable file among damaged ones gives 2,
  // not 1.
  if (totals.unreadable != 0) return EXIT_INFO_TROUBLE;
  // A file not validly signed, when signatures are asked for, is not intact.
  return totals.by_verdict[static_cast<int>(codec::Verdict::ok)] == totals.files &&
                 totals.not_validly_signed() == 0
             ? EXIT_DONE
             : EXIT_INFO_DIFFERENT;
}

}  // namespace upd::cli
