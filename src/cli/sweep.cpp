// splitcoding sweep: every range of every width in a span, encoded and timed.
#include "range/sweep.hpp"

#include <memory>

#include "commands.hpp"
#include "options.hpp"
#include "range/encoder.hpp"

namespace splitcoding {
namespace {

std::string csv_row(const PassReport& pass) {
  return printf_string("%d,%lld,%lld,%.6f,%.5f\n", pass.width, static_cast<long long>(pass.ranges),
                       static_cast<long long>(pass.entries), pass.ratio, pass.time_us);
}

std::string json_object(const PassReport& pass) {
  return printf_string(
      R"({"width": %d, "ranges": %lld, "entries": %lld, "ratio": %.6f, "time_us": %.5f})",
      pass.width, static_cast<long long>(pass.ranges), static_cast<long long>(pass.entries),
      pass.ratio, pass.time_us);
}

// One report per width, flushed after each so that a watcher sees every width as it ends.
void run_sweep(std::int32_t first, std::int32_t last, Format format, std::ostream& out) {
  if (format == Format::csv) out << "width,ranges,entries,ratio,time_us\n";
  if (format == Format::json) out << '[';
  for (w = first; w <= last; ++w) {
    const PassReport pass = timed_pass<w, total, encoding>();
    switch (format) {
      case Format::text:
      case Format::ovs:  // not a sweep format: the option does not take it
        out << report_line(pass);
        break;
      case Format::csv:
        out << csv_row(pass);
        break;
      case Format::json:
        out << (w == first ? "\n  " : ",\n  ") << json_object(pass);
        break;
    }
    flush_checked(out);  // a reader that has gone stops the sweep here
  }
  if (format == Format::json) out << "\n]\n";
}

struct SweepOptions {
  std::string widths;
  std::string format = "text";
};

}  // namespace

Command add_sweep_command(CLI::App& app) {
  auto options = std::make_shared<SweepOptions>();
  CLI::App* command = add_command(
      app, "sweep",
      "Encode every range of every width in a span, time the encoder, and print one line per "
      "width: the average entries per range and the processor time per range.",
      "0 when the report was written, 1 when it could not be, 2 for a usage error.");
  const CLI::Option* widths =
      add_widths(command, options->widths, "Key widths to sweep, A or A-B (1 to 16)", "1-16");
  add_format(command, options->format, "Output format: text, csv or json");
  return {command, [options, widths](std::ostream& out) {
            const WidthSpan span = widths_or(widths, options->widths, {1, 16}, 16);
            run_sweep(span.first, span.last,
                      parse_format(options->format, {Format::text, Format::csv, Format::json}),
                      out);
          }};
}

}  // namespace splitcoding
