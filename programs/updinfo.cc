// updinfo: tells what wrapped files hold and whether they are intact, or restores them to stdout.
#include <new>
#include <span>
#include <string>
#include <vector>

#include "flows/inspect.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "programs/info_options.h"
#include "programs/info_report.h"
#include "programs/outcomes.h"
#include "trust/check.h"

namespace {

using namespace upd;

platform::Status put(const std::string& text) {
  return platform::stdout_write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

int inspect_all(int argc, char** argv) {
  info::Options options;
  if (auto status = info::parse_options(argc, argv, &options)) return *status;
  const info::Mode mode = options.mode;
  // No FILE is opened before every key set has been taken.
  std::vector<flows::Network> networks;
  flows::KeyFileError key_error;
  if (!flows::pick_key_sets({.files = options.key_files,
                             .builtin = options.builtin_keys,
                             .restore = mode == info::Mode::restore},
                            &networks, &key_error)) {
    return cli::report_info_keys_unusable(key_error);
  }
  if (mode == info::Mode::restore && platform::stdout_is_terminal()) {
    return cli::report_info_restore_to_terminal();
  }
  // Restored content to a regular file goes around the page cache where that pays.
  platform::StdoutStream content;
  const flows::Sink sink = [&](std::span<const std::uint8_t> data) { return content.write(data); };
  // The keys first: one that cannot be used is a usage error, before any file is read.
  trust::Keys keys;
  const bool signatures = !options.trust_files.empty();
  if (std::string where, why;
      signatures && !trust::read_keys(options.trust_files, &keys, &where, &why)) {
    return cli::report_info_unusable_key(where, why);
  }

  platform::Status output;
  info::Layout layout;
  if (mode == info::Mode::table) {
    // The columns are chosen before the first row is written, from the files' first bytes.
    std::vector<flows::Glance> glances;
    glances.reserve(options.files.size());
    for (const std::string& file : options.files) glances.push_back(flows::glance(file, networks));
    layout = info::table_layout(glances, networks, signatures);
    output = put(info::table_heading(layout));
  }
  info::Totals totals;
  for (std::size_t i = 0; i < options.files.size() && output.ok(); ++i) {
    const flows::Report r =
        flows::inspect(options.files[i], networks, mode == info::Mode::restore ? &sink : nullptr,
                       &output, signatures ? &keys : nullptr);
    // Each file's content out in full before its verdict, as plain writes would have it.
    if (output.ok() && mode == info::Mode::restore) output = content.finish();
    if (!output.ok()) break;
    totals.add(r);
    cli::report_inspected(r, mode == info::Mode::test || mode == info::Mode::restore);
    if (mode == info::Mode::table) output = put(info::table_row(r, layout, networks));
    if (mode == info::Mode::json) output = put(info::json_line(r, networks));
  }
  if (!output.ok() && mode == info::Mode::restore) content.finish();
  if (mode == info::Mode::table && totals.files >= 2 && output.ok()) {
    output = put(info::table_totals(totals, layout));
  }
  if (!output.ok()) return cli::report_info_output_failed(output);
  return cli::report_info_totals(totals);
}

}  // namespace

int main(int argc, char** argv) {
  // Also ignores SIGXFSZ: a file-size limit on a redirected stdout shows as a failed write.
  if (!upd::platform::prepare_process()) return upd::cli::report_info_out_of_memory();
  try {
    return inspect_all(argc, argv);
  } catch (const std::bad_alloc&) {
    return upd::cli::report_info_out_of_memory();
  }
}
