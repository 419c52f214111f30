// Where the four programs' outcomes become their fixed messages and exit statuses.
#pragma once

#include <string>
#include <string_view>

#include "flows/receive.h"
#include "flows/wrap.h"
#include "programs/info_report.h"

namespace upd::cli {

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;        // the wrappers gave up; the receiver did nothing
inline constexpr int EXIT_UNFINISHED = 255;  // a wrapper's close, or a discarded update's deletion
inline constexpr int EXIT_INFO_DIFFERENT = 1;  // updinfo: a file is damaged or incomplete
inline constexpr int EXIT_INFO_TROUBLE = 2;    // updinfo: unreadable, usage, output, memory

// Prints what a wrapper's outcome calls for, on the console and on stderr, and returns its
// status. `path` is the file as the user named it; `key_error`, why its key file cannot be used
// ("PROGRAM: KEYFILE: REASON" or "PROGRAM: KEYFILE:LINE: REASON", status 1).
// With `verbose` (the reason behind the outcome), a failure adds the line "PROGRAM: FILE: REASON"
// on stderr after the fixed messages.
int report_wrapped(std::string_view program, flows::Wrapped outcome, const std::string& path,
                   const flows::KeyFileError& key_error, const platform::Status* verbose = nullptr);
// A wrapper that ran out of memory: the file itself is fine, so this is a failure to write the
// wrapped form.
int report_wrapper_out_of_memory();
// The same, with the line --verbose adds.
int report_wrapper_out_of_memory(std::string_view program, const std::string& path);

// Prints the receiver's message after an installation, or why its key file (in `detail`) cannot
// be used, or why `signature` (when given) refused the update named `path`; returns the status.
// With `verbose`, adds "updrecv: FILE: WHAT" on stderr, what was done with FILE and why.
int report_received(flows::Received outcome, const flows::ReceiveDetail& detail);
int report_received(flows::Received outcome, const flows::ReceiveDetail& detail,
                    const std::string& path, const trust::SignatureCheck* signature, bool verbose);
// A --trust KEYFILE that cannot be used (`where`: the file, or the crypto library): "updrecv:
// WHERE: WHY" on stderr, and status 1, before any file is touched.
int report_unusable_key(const std::string& where, const std::string& why);
// Memory ran out: nothing was installed, and the update was kept. With `verbose_path`, says so.
int report_receiver_out_of_memory(const std::string* verbose_path = nullptr);

// updinfo's, each returning its status when it ends the run:
// Memory ran out: "updinfo: Cannot allocate memory".
int report_info_out_of_memory();
// A --keys KEYFILE that cannot be used or repeats a set, before any FILE is opened.
int report_info_keys_unusable(const flows::KeyFileError& error);
// A --trust KEYFILE that cannot be used (`where`: the file, or the crypto library).
int report_info_unusable_key(const std::string& where, const std::string& why);
// -c with stdout a terminal: nothing is restored.
int report_info_restore_to_terminal();
// What stderr says of one inspected file: with `quiet` (-t, -c), "updinfo: FILE: WHAT" for each
// one not ok or not validly signed; otherwise only why it is unreadable, or its signature invalid.
void report_inspected(const flows::Report& r, bool quiet);
// Writing the report or the content failed: a reader that has gone ends the run as a pipe's
// writer ends, without a word; anything else is "updinfo: WHERE: REASON".
int report_info_output_failed(const platform::Status& output);
// The status once every FILE is inspected: 2 when any was unreadable, 0 when every one is intact
// (and validly signed, when signatures are asked for), else 1.
int report_info_totals(const info::Totals& totals);

}  // namespace upd::cli
