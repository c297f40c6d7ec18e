// splitcoding tcam: the table image of a rule file, entry by entry in priority order.
#include <iostream>
#include <memory>

#include "commands.hpp"
#include "input.hpp"
#include "nft_reading.hpp"
#include "options.hpp"
#include "range/schemes.hpp"
#include "report/figures.hpp"
#include "rule_set_options.hpp"
#include "ruleset/backends/ovs.hpp"
#include "ruleset/rule_forms.hpp"
#include "ruleset/rule_options.hpp"
#include "status.hpp"

namespace splitcoding {
namespace {

// Value and mask are always written as a pair, since the value alone does not say which bits
// count.
void append_text(std::string& line, const Field& field) {
  append_hex(line, field.value);
  line += '/';
  append_hex(line, field.mask);
}

// Adds one entry to `lines` without writing it. The flags for the checkers and the connection
// columns must be the same for a whole image, or its text lines would differ in their number of
// fields.
void append_line(std::string& lines, const ImageEntry& entry, Format format, bool first,
                 bool checkers, ConnectionColumns columns) {
  if (format == Format::json) {
    // The separator goes in front of each object, so the last one needs no special case and no
    // comma trails. Only JSON looks at `first`.
    lines += first ? "\n" : ",\n";
    append_json_object(
        lines, [&](JsonMembers& members) { visit_image_entry(entry, members, checkers, columns); });
    return;
  }
  lines += std::to_string(entry.rule);
  lines += ' ';
  lines += action_name(entry.action);
  // Each element pairs a name with a pointer to a member of ImageEntry, so the order of
  // kImageFields is the order of the text columns.
  for (const auto& field : kImageFields) {
    lines += ' ';
    append_text(lines, entry.*(field.second));
  }
  // The text form puts the checkers between the fixed fields and the connection fields, the order
  // that format_help promises.
  if (checkers) {
    lines += ' ';
    append_hex(lines, entry.checker_value);
    lines += '/';
    append_hex(lines, entry.checker_mask);
  }
  // The flags in columns.written are indexed like kConnectionFields, so a skipped field leaves no
  // gap in the line.
  for (std::size_t i = 0; i < kConnectionFields.size(); ++i) {
    if (!columns.written[i]) continue;
    lines += ' ';
    append_text(lines, entry.*kConnectionFields[i].second);
  }
  lines += '\n';
}

// Writes out what `lines` holds and empties it.
void write_lines(std::ostream& out, std::string& lines) {
  out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  // Tested straight after the write and before the text is dropped, so a failed write is noticed
  // at this piece and not at the end of the image.
  check_written(out);
  lines.clear();
}

// Writes the entries made for each rule in one piece, so that an image cut short by a malformed
// line (which per-rule images meet only as they reach it) ends with a whole rule.
void write_image(std::istream& in, const std::string& name, Scheme scheme,
                 const RuleOptions& rule_options, Format format, std::ostream& out) {
  const Lookup lookup = rule_options.lookup;
  TableImage image(in, name, scheme, rule_options);
  // The pointer is null when there is no chain to report on, and then no note is written.
  if (const ChainReading* chain = image.chain_reading()) report_left_out(name, *chain, std::cerr);
  const ConnectionColumns columns = connection_columns(image.chain_reading());
  // The compiler's counts are known once the image is constructed, so this note can come before
  // the first entry, unlike the one on direct rules at the end.
  report_fallback(name, image.fallback_rules(), image.fallback_stages(), std::cerr);
  if (format == Format::json) out << '[';
  bool first = true;
  std::string lines;
  // Rules are numbered from 1, so the first entry of a per-rule image already differs from 0 and
  // flushes an empty string, which writes nothing.
  std::uint64_t current_rule = 0;
  const auto flush = [&] { write_lines(out, lines); };
  try {
    // Entries are pulled one at a time until next() returns an empty optional, so the text held
    // here stays small however long the image is.
    while (const std::optional<ImageEntry> entry = image.next()) {
      // A single-lookup rule's entries carry several rule numbers, so the pieces are cut by size.
      if (lookup == Lookup::per_rule ? entry->rule != current_rule : lines.size() >= 1 << 16) {
        // Comes before the new entry is added. In a per-rule image with entries of rules 1, 1 and
        // 2, the third one sends out both lines of rule 1. Otherwise a piece goes out once it has
        // reached 65536 bytes, which it can pass by part of a line.
        flush();
      }
      current_rule = entry->rule;
      append_line(lines, *entry, format, first, rule_options.range_checkers > 0, columns);
      first = false;
    }
  } catch (const InputError&) {
    // What was gathered before the malformed line is still written, then the error goes on so that
    // the command ends with a failure status. Other exceptions, such as those from a failed write,
    // are not caught here and lead to no second write.
    flush();
    throw;
  }
  // The loop flushes only when another entry follows, so the last piece is still waiting here.
  flush();
  if (format == Format::json) out << "\n]\n";
  // A file-order image is made as it is written: its count is whole only now.
  report_direct_rules(name, image.direct_rules(), std::cerr);
}

// Open vSwitch flows need the whole image before the first line: their priorities depend on every
// entry's overlaps. So nothing is written for a file that fails anywhere, nor for an entry the
// switch could not take.
void write_flows(std::istream& in, const std::string& name, Scheme scheme,
                 const RuleOptions& rule_options, const ovs::FlowTarget& target,
                 std::ostream& out) {
  // Reads the input and builds the whole image at once; a malformed line therefore throws before
  // anything is written.
  const ovs::SwitchImage image = ovs::switch_image(in, name, scheme, rule_options);
  if (image.chain) report_left_out(name, *image.chain, std::cerr);
  report_fallback(name, image.fallback_rules, image.fallback_stages, std::cerr);
  report_direct_rules(name, image.direct_rules, std::cerr);
  if (image.run_level_entries > 0) {
    std::cerr << "splitcoding: " << printable(name)
              << ": the priority levels ran out of work; the last " << image.run_level_entries
              << (image.run_level_entries == 1 ? " flow takes its level" : " flows take levels")
              << " by runs of flows that do not overlap (the order is still kept, on more "
                 "levels than the fewest)\n";
  }
  // A loop of its own, ahead of the writing: merged with the loop below, a flow that is refused
  // would leave the flows before it in the output.
  for (const ImageEntry& entry : image.entries) ovs::check_flow(entry, target);
  if (image.dropped_rules > 0) {
    std::cerr << "splitcoding: " << printable(name) << ": " << image.dropped_rules
              << (image.dropped_rules == 1 ? " rule takes" : " rules take")
              << " no flows: a port condition on protocols other than TCP, UDP and SCTP, which "
                 "have no ports in Open vSwitch, matches no packet\n";
  }
  std::string lines;
  // Entries and priorities are two lists matched by position, so neither may be sorted or filtered
  // alone.
  for (std::size_t i = 0; i < image.entries.size(); ++i) {
    ovs::append_flow(lines, image.entries[i], image.priorities[i], target);
    lines += '\n';
    // Writes at 65536 bytes or more and after the last flow. Comparing i + 1 with the size finds
    // the last one without subtracting from an unsigned size; with no entries the loop does not
    // run and nothing is written.
    if (lines.size() >= 1 << 16 || i + 1 == image.entries.size()) write_lines(out, lines);
  }
}

// The values carry their defaults, so they cannot show whether an option was typed. The option
// pointers tell that by their count, and they are null until add_tcam_command sets them.
struct TcamOptions {
  std::string scheme = "split";
  RuleSetChoice rules;
  std::string format = "text";
  std::string table = "0";
  std::string flags_field = "pkt_mark";
  std::string file;
  // Whether --table and --flags-field were given.
  const CLI::Option* table_option = nullptr;
  const CLI::Option* flags_field_option = nullptr;
};

// --table and --flags-field, which only the ovs format takes. With nft input the flags are the
// packet's TCP flags: tcp_flags, the only field --flags-field names then.
ovs::FlowTarget flow_target(const TcamOptions& options, InputFormat input) {
  const std::optional<std::uint64_t> table = parse_unsigned(options.table);
  // An empty result means that the text is no unsigned number. It is tested first, because the
  // comparison reads the value.
  if (!table || *table > ovs::kMaxTable) {
    throw UsageError("--table '" + options.table + "' is not a table from 0 to " +
                     std::to_string(ovs::kMaxTable) +
                     ": the flows resubmit to the next table, and 254 is the last");
  }
  if (input == InputFormat::nft) {
    // The count is tested because the default text is pkt_mark: without it, nft input would be
    // refused even when --flags-field was not given. Naming tcp_flags explicitly is accepted.
    if (options.flags_field_option->count() > 0 &&
        options.flags_field != ovs::kTcpFlagsField.name) {
      throw UsageError("--flags-field '" + options.flags_field +
                       "' does not go with --input nft: an nftables rule's flags are the "
                       "packet's TCP flags, matched as tcp_flags");
    }
    // The cast cannot lose anything, as the table was held to kMaxTable above. The third member is
    // set only for nft input; the return below leaves it at its default.
    return {static_cast<std::uint32_t>(*table), ovs::kTcpFlagsField, true};
  }
  // Unknown names come back empty, and the message takes the accepted names from the same backend,
  // so the list needs no copy here.
  const std::optional<ovs::FlagsField> flags = ovs::flags_field(options.flags_field);
  if (!flags) {
    throw UsageError("--flags-field '" + options.flags_field +
                     "' is not a field that holds the rules' 16-bit flags with a mask; one of " +
                     ovs::flags_field_names() + " (reg0 carries the rule)");
  }
  return {static_cast<std::uint32_t>(*table), *flags};
}

// --format ovs: the options only flows take, checked, then the flows written.
void run_flows(const TcamOptions& options, const RuleOptions& rule_options, std::ostream& out) {
  const Lookup lookup = rule_options.lookup;
  // The lookup, the scheme and the flow options are settled before the file is opened, so usage
  // errors come before any reading.
  if (lookup != Lookup::single) {
    throw UsageError(
        "--format ovs writes the single-lookup image only: a flow table is one "
        "lookup, so --lookup per-rule does not go with it");
  }
  const Scheme scheme = parse_scheme(options.scheme, ovs::switch_schemes(),
                                     "has no image Open vSwitch can match (a "
                                     "rule-level image over the ports as packets "
                                     "carry them)");
  const ovs::FlowTarget target = flow_target(options, rule_options.input);
  reading_chain([&] {
    with_input(options.file, [&](std::istream& in) {
      write_flows(in, options.file, scheme, rule_options, target, out);
    });
  });
}

// --format text or json: the scheme checked, then the image written.
void run_image(const TcamOptions& options, const RuleOptions& rule_options, Format format,
               std::ostream& out) {
  // Checked against the rule options too, since range checkers go with the prefix scheme only;
  // this also happens before the file is opened.
  const Scheme scheme = parse_image_scheme(options.scheme, rule_options);
  reading_chain([&] {
    with_input(options.file, [&](std::istream& in) {
      write_image(in, options.file, scheme, rule_options, format, out);
    });
  });
}

// The command once parsed: the rule options and the format, then the flows or the image.
void run_tcam(const TcamOptions& options, std::ostream& out) {
  // The order of the checks decides which message a command line with several mistakes gets: first
  // the rule options, then the format, then the combinations of the two. The scheme and the values
  // of the flow options follow in the function called.
  const RuleOptions rule_options = parse_rule_options(options.rules);
  const int range_checkers = rule_options.range_checkers;
  const Format format = parse_format(options.format, {Format::text, Format::json, Format::ovs});
  if (range_checkers > 0 && format == Format::ovs) {
    throw UsageError(
        "--range-checkers does not go with --format ovs: Open vSwitch has no range "
        "checkers to set the bits the entries match");
  }
  // Asks whether the options were given, not what they hold: --table 0 with text output is refused
  // although 0 is the default, and leaving both out is accepted.
  if (format != Format::ovs &&
      (options.table_option->count() > 0 || options.flags_field_option->count() > 0)) {
    throw UsageError("--table and --flags-field go with --format ovs only");
  }
  if (format == Format::ovs) {
    run_flows(options, rule_options, out);
  } else {
    run_image(options, rule_options, format, out);
  }
}

constexpr const char* kDescription =
    "Write the table image of a rule file (ClassBench filter format), entries in priority "
    "order, rules numbered from 1 in file order; with --input nft, of one chain of an "
    "nftables ruleset, rules numbered by their position in the chain. By default the image is "
    "for one first-match "
    "lookup over the whole table (an ordinary TCAM): the first entry that matches a packet "
    "classifies it, as its RULE when it says 'in' and as matching no rule when it says 'out'; "
    "split coding's is compiled from the rule set as a whole (rules that do not overlap "
    "rearranged, entries no packet reaches left out), or with --order file kept in the file's "
    "order. "
    "With --lookup per-rule, each rule's entries are read on their own: a rule matches a "
    "packet exactly when the first of its entries that matches says 'in'. --format ovs writes "
    "the single-lookup image (compiled, or with --order file in the file's order, whose flows may "
    "need fewer priority levels) as Open vSwitch flows.";

// These are promises about write_image and write_flows: where a per-rule image stops, and that
// flows are written only after every check. A change to when those functions write has to be
// matched here.
constexpr const char* kExitStatus =
    "0 on success, 1 for a file that cannot be read or has a malformed line (a per-rule image "
    "then stops at that line: check the status; a single-lookup image, or one with range "
    "checkers, is not written at all) or an nftables rule a 5-tuple table cannot hold (nothing "
    "is written), for flows that need more priorities than Open vSwitch has, or for output "
    "that could not be written, 2 for a usage error (among them an nftables chain that --chain "
    "does not tell).";

// --format's help, with the schemes Open vSwitch can match.
std::string format_help() {
  std::string switch_scheme_names;
  // The same list that run_flows checks --scheme against, so the help and the check cannot drift
  // apart.
  for (const Scheme scheme : ovs::switch_schemes()) {
    if (!switch_scheme_names.empty()) switch_scheme_names += ", ";
    switch_scheme_names += scheme_name(scheme);
  }
  // The text layout spelled out here is the one append_line writes, with the optional columns in
  // the same order; a change to one needs the other.
  return "text: 'RULE ACTION SRC_IP DST_IP SRC_PORT DST_PORT PROTO FLAGS', each field "
         "0xVALUE/0xMASK, and CHECKERS with range checkers, then for an nftables chain CT_STATE, "
         "IIF and OIF, each only when the chain matches it (the kernel's state bits: invalid 1, "
         "established 2, related 4, new 8, untracked 64; interfaces by their number in the "
         "chain, 0 for any it does not name; JSON keys ct_state, iif, oif); json: an array with "
         "one object per entry and line; ovs: Open vSwitch flows for 'ovs-ofctl add-flows' of the "
         "single-lookup image (schemes " +
         switch_scheme_names +
         "), the rule number in the cookie and in reg0; an nftables chain's connection state "
         "as ct_state (new, est, rel, inv; untracked as -trk), its input interface number N "
         "as in_port=N (OpenFlow port N: give the bridge's ports the numbers 'splitcoding "
         "rules' lists), and no output interface (refused: a flow matches no output port)";
}

}  // namespace

Command add_tcam_command(CLI::App& app) {
  // Shared with the returned action, because the parser writes into these fields after this
  // function has returned and the action reads them later still.
  auto options = std::make_shared<TcamOptions>();
  CLI::App* command = add_command(app, "tcam", kDescription, kExitStatus);
  // default_str only sets what the help shows. The value in force is the initial one in
  // TcamOptions, so the two must be changed together; the same holds for --table and --flags-field
  // below.
  command
      ->add_option("--scheme", options->scheme,
                   "The scheme, one of those with a rule-level image: " +
                       rule_image_scheme_descriptions() + ".")
      ->type_name("SCHEME")
      ->default_str("split");
  add_lookup_options(command, options->rules,
                     "With --scheme prefix: K range checkers (0 to 64), assigned as 'rules "
                     "--range-checkers K' lists them; a rule's range with a checker is matched by "
                     "the checker's bit instead of its prefixes, in a ninth field CHECKERS over K "
                     "bits (bit c for checker c). The image, every entry in, reads the same under "
                     "either lookup");
  add_format(command, options->format, format_help());
  // Kept in the options so that run_tcam can ask whether --table was given. The option itself
  // belongs to the command, which must outlive the action.
  options->table_option =
      command
          ->add_option(
              "--table", options->table,
              "With --format ovs: the flows' table, 0 to 253; they resubmit to the next one")
          ->type_name("N")
          ->default_str("0");
  // Needed twice after parsing: run_tcam refuses the option outside the ovs format, and
  // flow_target refuses most values with nft input only if it was given.
  options->flags_field_option =
      command
          ->add_option("--flags-field", options->flags_field,
                       "With --format ovs: the packet field the rules' flags are matched on: " +
                           ovs::flags_field_names() +
                           "; with --input nft the flags are the packet's TCP flags, matched as "
                           "tcp_flags (the default then, and the only value it takes)")
          ->type_name("FIELD")
          ->default_str("pkt_mark");
  add_input_options(command, options->rules.input);
  add_positional(command, "FILE", options->file, "The rule file; - reads standard input");
  // Parsing has finished when this runs, so run_tcam sees final values and counts.
  return {command, [options](std::ostream& out) { run_tcam(*options, out); }};
}

}  // namespace splitcoding
