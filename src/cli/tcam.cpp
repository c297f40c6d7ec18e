// splitcoding tcam: the table image of a rule file, entry by entry in priority order.
#include "tcam.hpp"

#include <memory>

#include "commands.hpp"
#include "figures.hpp"
#include "input.hpp"
#include "options.hpp"
#include "schemes.hpp"

namespace splitcoding {
namespace {

void append_text(std::string& line, const Field& field) {
  append_hex(line, field.value);
  line += '/';
  append_hex(line, field.mask);
}

void append_line(std::string& lines, const ImageEntry& entry, Format format, bool first) {
  if (format == Format::json) {
    lines += first ? "\n" : ",\n";
    append_json_object(lines, [&](JsonMembers& members) { visit_image_entry(entry, members); });
    return;
  }
  lines += std::to_string(entry.rule);
  lines += ' ';
  lines += action_name(entry.action);
  for (const auto& field : kImageFields) {
    lines += ' ';
    append_text(lines, entry.*(field.second));
  }
  lines += '\n';
}

// Writes the entries made for each rule in one piece, so that an image cut short by a malformed
// line (which per-rule images meet only as they reach it) ends with a whole rule.
void write_image(std::istream& in, const std::string& name, Scheme scheme, Lookup lookup,
                 Format format, std::ostream& out) {
  TableImage image(in, name, scheme, lookup);
  if (format == Format::json) out << '[';
  bool first = true;
  std::string lines;
  std::uint64_t current_rule = 0;
  const auto flush = [&] {
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    check_written(out);
    lines.clear();
  };
  try {
    while (const std::optional<ImageEntry> entry = image.next()) {
      // A single-lookup rule's entries carry several rule numbers, so the pieces are cut by size.
      if (lookup == Lookup::per_rule ? entry->rule != current_rule : lines.size() >= 1 << 16) {
        flush();
      }
      current_rule = entry->rule;
      append_line(lines, *entry, format, first);
      first = false;
    }
  } catch (const InputError&) {
    flush();
    throw;
  }
  flush();
  if (format == Format::json) out << "\n]\n";
}

std::vector<Scheme> image_schemes() {
  std::vector<Scheme> schemes;
  for (const SchemeInfo& info : kSchemes) {
    if (info.rule_image != RuleImage::none) schemes.push_back(info.scheme);
  }
  return schemes;
}

struct TcamOptions {
  std::string scheme = "split";
  std::string lookup = "single";
  std::string format = "text";
  std::string file;
};

}  // namespace

Command add_tcam_command(CLI::App& app) {
  auto options = std::make_shared<TcamOptions>();
  CLI::App* command = add_command(
      app, "tcam",
      "Write the table image of a rule file (ClassBench filter format), entries in priority "
      "order, rules numbered from 1 in file order. By default the image is for one first-match "
      "lookup over the whole table (an ordinary TCAM): the first entry that matches a packet "
      "classifies it, as its RULE when it says 'in' and as matching no rule when it says 'out'. "
      "With --lookup per-rule, each rule's entries are read on their own: a rule matches a "
      "packet exactly when the first of its entries that matches says 'in'.",
      "0 on success, 1 for a file that cannot be read or has a malformed line (a per-rule image "
      "then stops at that line: check the status; a single-lookup image is not written at all) "
      "or output that could not be written, 2 for a usage error.");
  command
      ->add_option("--scheme", options->scheme,
                   "split: rule-level split coding, the ports' out entries ahead of the cross "
                   "product of their in entries; prefix: the cross product of the ports' prefix "
                   "covers, all in; gray: the cross product of the ports' Gray patterns, all in, "
                   "ports matched as their Gray codes PORT ^ (PORT >> 1), which the switch must "
                   "compute before the lookup")
      ->type_name("SCHEME")
      ->default_str("split");
  add_lookup(command, options->lookup);
  add_format(command, options->format,
             "text: 'RULE ACTION SRC_IP DST_IP SRC_PORT DST_PORT PROTO FLAGS', each field "
             "0xVALUE/0xMASK; json: an array with one object per entry and line");
  add_positional(command, "FILE", options->file, "The rule file; - reads standard input");
  return {command, [options](std::ostream& out) {
            const Scheme scheme =
                parse_scheme(options->scheme, image_schemes(), "has no rule-level table image");
            const Lookup lookup = parse_lookup(options->lookup);
            const Format format = parse_format(options->format, {Format::text, Format::json});
            with_input(options->file, [&](std::istream& in) {
              write_image(in, options->file, scheme, lookup, format, out);
            });
          }};
}

}  // namespace splitcoding
