// splitcoding tcam: the table image of a rule file, entry by entry in priority order.
#include "tcam.hpp"

#include <memory>

#include "commands.hpp"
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

void append_json(std::string& line, const char* key, const Field& field) {
  line += ", \"";
  line += key;
  line += "\": {\"value\": \"";
  append_hex(line, field.value);
  line += "\", \"mask\": \"";
  append_hex(line, field.mask);
  line += "\"}";
}

// Writes each rule's entries as soon as the rule is read, in one piece, so memory stays that of
// one rule.
void write_image(std::istream& in, const std::string& name, Scheme scheme, Format format,
                 std::ostream& out) {
  RuleReader reader(in, name);
  if (format == Format::json) out << '[';
  bool first = true;
  std::uint64_t number = 0;
  std::string lines;
  while (const std::optional<Rule> rule = reader.next()) {
    const std::string rule_number = std::to_string(++number);
    lines.clear();
    for (const TcamEntry& entry : rule_entries(*rule, scheme)) {
      const char* action = entry.action == Action::in ? "in" : "out";
      if (format == Format::json) {
        lines += first ? "\n{\"rule\": " : ",\n{\"rule\": ";
        lines += rule_number;
        lines += ", \"action\": \"";
        lines += action;
        lines += '"';
        append_json(lines, "source_ip", entry.source_ip);
        append_json(lines, "destination_ip", entry.destination_ip);
        append_json(lines, "source_port", entry.source_port);
        append_json(lines, "destination_port", entry.destination_port);
        append_json(lines, "protocol", entry.protocol);
        append_json(lines, "flags", entry.flags);
        lines += '}';
      } else {
        lines += rule_number;
        lines += ' ';
        lines += action;
        for (const Field* field : {&entry.source_ip, &entry.destination_ip, &entry.source_port,
                                   &entry.destination_port, &entry.protocol, &entry.flags}) {
          lines += ' ';
          append_text(lines, *field);
        }
        lines += '\n';
      }
      first = false;
    }
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    check_written(out);
  }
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
  std::string format = "text";
  std::string file;
};

}  // namespace

Command add_tcam_command(CLI::App& app) {
  auto options = std::make_shared<TcamOptions>();
  CLI::App* command = add_command(
      app, "tcam",
      "Write the table image of a rule file (ClassBench filter format): every rule's entries in "
      "priority order, rules numbered from 1 in file order. Each entry carries the rule's "
      "address prefixes, protocol and flags; a rule matches a packet exactly when the first of "
      "its entries that matches says 'in'.",
      "0 on success, 1 for a file that cannot be read or has a malformed line (the image then "
      "stops at that line: check the status) or output that could not be written, 2 for a "
      "usage error.");
  command
      ->add_option("--scheme", options->scheme,
                   "split: rule-level split coding, the ports' out entries ahead of the cross "
                   "product of their in entries; prefix: the cross product of the ports' prefix "
                   "covers, all in")
      ->type_name("SCHEME")
      ->default_str("split");
  add_format(command, options->format,
             "text: 'RULE ACTION SRC_IP DST_IP SRC_PORT DST_PORT PROTO FLAGS', each field "
             "0xVALUE/0xMASK; json: an array with one object per entry and line");
  add_positional(command, "FILE", options->file, "The rule file; - reads standard input");
  return {command, [options](std::ostream& out) {
            const Scheme scheme =
                parse_scheme(options->scheme, image_schemes(), "has no rule-level table image");
            const Format format = parse_format(options->format, {Format::text, Format::json});
            with_input(options->file, [&](std::istream& in) {
              write_image(in, options->file, scheme, format, out);
            });
          }};
}

}  // namespace splitcoding
