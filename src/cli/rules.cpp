// splitcoding rules: every scheme on the port ranges of classifier rule sets.
#include <algorithm>
#include <iostream>
#include <memory>

#include "commands.hpp"
#include "input.hpp"
#include "options.hpp"
#include "range/counting.hpp"
#include "range/schemes.hpp"
#include "report/figures.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {
namespace {

constexpr auto kSplit = static_cast<std::size_t>(Scheme::split);

// How far split coding's entries are from another scheme's, in percent of the other's.
std::string percent_apart(std::uint64_t split, std::uint64_t other) {
  if (other == 0) return "-";
  return exact_decimal(BigInt{split > other ? split - other : other - split} * 100, other, 2) + "%";
}

// Per port: the distinct ranges, then the entries over the rules and over the distinct ranges,
// split coding's first and each other scheme's beside its comparison with split coding.
void write_text(const RuleSetSummary& summary, std::ostream& out) {
  out << printable(summary.file) << ": " << summary.rules
      << (summary.rules == 1 ? " rule\n" : " rules\n");
  std::vector<std::vector<std::string>> table{{"port", "distinct"}};
  for (const char* group : {"", " (distinct)"}) {
    for (const SchemeInfo& scheme : kSchemes) {
      table[0].push_back(std::string(scheme.name) + group);
      if (!scheme.versus_split.empty()) table[0].emplace_back(scheme.versus_split);
    }
  }
  for (const auto& [name, tally] : {std::pair{"source", &summary.source_port},
                                    std::pair{"destination", &summary.destination_port}}) {
    std::vector<std::string>& row =
        table.emplace_back(std::vector<std::string>{name, std::to_string(tally->distinct)});
    for (const auto* entries : {&tally->entries, &tally->distinct_entries}) {
      for (std::size_t i = 0; i < kSchemes.size(); ++i) {
        row.push_back(std::to_string((*entries)[i]));
        if (!kSchemes[i].versus_split.empty())
          row.push_back(percent_apart((*entries)[kSplit], (*entries)[i]));
      }
    }
  }
  out << aligned_table(table, 1);
  out << "entries of the rules in one TCAM, prefix expansion of both ports: "
      << summary.prefix_rule_entries << '\n';
  out << "entries of the rules in one TCAM, split coding of both ports, each rule's entries read "
         "on their own: "
      << summary.split_rule_entries << ", saving "
      << percent_apart(summary.split_rule_entries, summary.prefix_rule_entries) << '\n';
  if (summary.split_single_lookup_entries) {
    out << "entries of the rules in one TCAM, split coding of both ports, one lookup over the "
           "whole table: "
        << *summary.split_single_lookup_entries << ", saving "
        << percent_apart(*summary.split_single_lookup_entries, summary.prefix_rule_entries) << '\n';
  }
  out << "entries of the rules in one TCAM, Gray coding of both ports, either lookup: "
      << summary.gray_rule_entries << ", saving "
      << percent_apart(summary.gray_rule_entries, summary.prefix_rule_entries) << '\n';
  if (summary.split_single_lookup_file_order_entries) {
    const std::uint64_t file_order = *summary.split_single_lookup_file_order_entries;
    out << "entries of the rules in one TCAM, split coding of both ports, one lookup over the "
           "whole table, rules in file order: "
        << file_order << ", saving " << percent_apart(file_order, summary.prefix_rule_entries)
        << '\n';
  }
  if (summary.split_single_lookup_fallback_rules.value_or(0) > 0) {
    out << "rules of the one-lookup table that the compiler, out of work, left in file order: "
        << *summary.split_single_lookup_fallback_rules << '\n';
  }
}

void write_rule_summaries(const std::vector<RuleSetSummary>& summaries, Format format,
                          std::ostream& out) {
  if (format == Format::json) {
    std::string text = "[";
    append_object_lines(text, summaries, [](JsonMembers& members, const RuleSetSummary& summary) {
      visit_rule_summary(summary, members);
    });
    out << text << "\n]\n";
    return;
  }
  for (const RuleSetSummary& s : summaries) {
    if (&s != &summaries.front()) out << '\n';
    write_text(s, out);
  }
}

// One line on standard error when the compiler ran out of work on a file.
void report_fallback(const std::string& file, std::uint64_t rules) {
  if (rules == 0) return;
  std::cerr << "splitcoding: " << printable(file) << ": the compiler ran out of work; " << rules
            << (rules == 1 ? " rule is" : " rules are")
            << " imaged in file order (the table is still exact)\n";
}

struct RulesOptions {
  std::string format = "text";
  std::string lookup = "single";
  std::string order = "compiled";
  std::vector<std::string> files;
};

}  // namespace

Command add_rules_command(CLI::App& app) {
  auto options = std::make_shared<RulesOptions>();
  CLI::App* command = add_command(
      app, "rules",
      "Price the source and destination port ranges of classifier rule sets (ClassBench filter "
      "format) at 16 bits under every scheme, over all rules and over distinct ranges, split "
      "coding against each other scheme; then the entries of whole rules in one TCAM. Under "
      "--lookup single (the default) the rules are kept in memory for the figure of an image "
      "read by one lookup; --lookup per-rule leaves it out and reads each file as a stream. The "
      "schemes: " +
          scheme_descriptions() + ".",
      "0 on success, 1 for a file that cannot be read or has a malformed line (then nothing is "
      "printed) or output that could not be written, 2 for a usage error.");
  add_lookup(command, options->lookup);
  const CLI::Option* order = add_order(command, options->order);
  add_format(command, options->format, "Output format: text or json");
  command->add_option("FILE", options->files, "Rule files; - reads standard input (once)")
      ->type_name("")
      ->required();
  return {command, [options, order](std::ostream& out) {
            const Format format = parse_format(options->format, {Format::text, Format::json});
            const Lookup lookup = parse_lookup(options->lookup);
            const RuleOptions rule_options =
                lookup_options(lookup, parse_order(options->order, order->count() > 0, lookup));
            if (std::count(options->files.begin(), options->files.end(), "-") > 1) {
              throw UsageError("standard input ('-') can be read only once");
            }
            // Every file is read before anything is printed, so a bad one leaves no partial
            // result.
            std::vector<RuleSetSummary> summaries;
            for (const std::string& file : options->files) {
              with_input(file, [&](std::istream& in) {
                summaries.push_back(summarize_rules(in, file, rule_options));
              });
              report_fallback(file,
                              summaries.back().split_single_lookup_fallback_rules.value_or(0));
            }
            write_rule_summaries(summaries, format, out);
          }};
}

}  // namespace splitcoding
