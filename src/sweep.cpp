/*
 * Runs one timed pass per width and writes each result as a text line, a CSV row or a JSON object.
 * run_sweep drives timed_pass and hands its PassReport to the formatter for the chosen format. CSV
 * gets its header first, and the JSON objects share one array.
 */
#include "sweep.hpp"

#include "encoder.hpp"

namespace splitcoding {

std::string report_line(const PassReport& pass) {
  return printf_string("w = %d, average range expansion ratio is %lf, average time:%.5lfus\n",
                       pass.width, pass.ratio, pass.time_us);
}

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

}  // namespace

void run_sweep(std::int32_t first, std::int32_t last, Format format, std::ostream& out) {
  if (format == Format::csv) out << "width,ranges,entries,ratio,time_us\n";
  if (format == Format::json) out << '[';
  // The counter is the object timed_pass reads as width_var, so assigning it here sets the width
  // of the next pass; a local variable could not be that argument.
  for (w = first; w <= last; ++w) {
    const PassReport pass = timed_pass<w, total, encoding>();
    switch (format) {
      case Format::text:
        out << report_line(pass);
        break;
      case Format::csv:
        out << csv_row(pass);
        break;
      case Format::json:
        out << (w == first ? "\n  " : ",\n  ") << json_object(pass);
        break;
    }
    out.flush();
  }
  if (format == Format::json) out << "\n]\n";
  out.flush();
}

}  // namespace splitcoding
