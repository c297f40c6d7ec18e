// splitcoding rules: every scheme on the port ranges of classifier rule sets.
#include <algorithm>
#include <iostream>
#include <memory>

#include "commands.hpp"
#include "input.hpp"
#include "nft_reading.hpp"
#include "options.hpp"
#include "range/counting.hpp"
#include "range/schemes.hpp"
#include "report/figures.hpp"
#include "rule_set_options.hpp"
#include "ruleset/rule_options.hpp"
#include "status.hpp"

namespace splitcoding {
namespace {

// Position of split coding in the per-scheme arrays. write_text reads it beside kSchemes[i], so
// the order of kSchemes has to agree with the values of Scheme.
constexpr auto kSplit = static_cast<std::size_t>(Scheme::split);

// How far split coding's entries are from another scheme's, in percent of the other's.
std::string percent_apart(std::uint64_t split, std::uint64_t other) {
  // Zero entries in the other scheme, as a set without rules would give, leave nothing to divide
  // by, so a dash stands in for the percentage.
  if (other == 0) return "-";
  // The smaller count is taken from the larger because the operands are unsigned and would wrap
  // below zero, which also means that the sign is lost. The difference becomes a BigInt before the
  // multiplication, so times 100 cannot overflow 64 bits. With 30 against 40 it is 10 * 100 / 40,
  // or 25 percent; 50 against 40 gives the same.
  return exact_decimal(BigInt{split > other ? split - other : other - split} * 100, other, 2) + "%";
}

// One table's size in bits, with its entries and key width.
void write_size(std::ostream& out, const std::string& figure, std::uint64_t bits,
                std::uint64_t entries, std::int32_t width) {
  // The size is printed as handed in, not computed here, so the caller has to pass the entries and
  // the width that belong to it. Only exactly 1 takes the singular; 0 reads "0 entries".
  out << figure << ": " << bits << " (" << entries << (entries == 1 ? " entry" : " entries")
      << " of " << width << " bits)\n";
}

// The figure with range checkers, its size in bits, and the checkers in bit order.
void write_checkers(const RuleSetSummary& summary, int asked, std::ostream& out) {
  // The number of checkers really assigned, which can be below the number asked for. Both appear
  // in the text, so the two must not be mixed up.
  const std::size_t chosen = summary.range_checkers.size();
  out << "entries of the rules in one TCAM, " << chosen
      << (chosen == 1 ? " range checker" : " range checkers");
  // With 8 asked and 3 chosen this adds "(8 asked, no other range saves an entry)"; with none
  // chosen the word "other" goes. The cast keeps the value because write_text calls this function
  // only when the number asked for is above 0.
  if (chosen < static_cast<std::size_t>(asked)) {
    out << " (" << asked << " asked, no" << (chosen == 0 ? "" : " other")
        << " range saves an entry)";
  }
  // The saving is measured against prefix expansion of both ports, the same base as the other
  // figures of whole rules.
  out << " and prefix expansion of the other ranges, either lookup: "
      << summary.checker_rule_entries << ", saving "
      << percent_apart(summary.checker_rule_entries, summary.prefix_rule_entries) << '\n';
  // Each checker takes a key bit, so this size goes with checker_key_width_bits and not with the
  // key_width_bits that write_sizes uses.
  write_size(out,
             "bits of the rules in one TCAM, " + std::to_string(chosen) +
                 (chosen == 1 ? " range checker" : " range checkers") +
                 " and prefix expansion of the other ranges, a key bit a checker",
             summary.checker_rule_bits, summary.checker_rule_entries,
             summary.checker_key_width_bits);
  // Without this return an empty list would print a heading with nothing after it.
  if (chosen == 0) {
    out << "range checkers: none, no range takes more than one entry\n";
    return;
  }
  // The bit numbers are not printed one by one: the place in the list is the bit, so the list has
  // to stay in the order the summary holds it.
  out << "range checkers from bit 0:";
  for (const RangeChecker& checker : summary.range_checkers) {
    // The first checker is recognised by its address, which works only while the loop variable is
    // a reference. A copy would never compare equal, and a comma would come before the first item.
    out << (&checker == &summary.range_checkers.front() ? " " : ", ")
        << port_field_name(checker.field) << ' ' << checker.low << '-' << checker.high;
  }
  out << '\n';
}

// A TCAM is sized in bits: the key width, then the tables' sizes, entries times the width.
void write_sizes(const RuleSetSummary& summary, std::ostream& out) {
  // Stays empty for input that is not nft and for a chain that matches none of the three fields,
  // so the sentence below then ends after the flags.
  std::string connection;
  if (summary.nft) {
    // The order here is the order in the printed breakdown, and each field that the chain matches
    // adds 8 bits to it.
    const std::pair<bool, const char*> fields[] = {
        {summary.nft->matches_ct_state, "connection state"},
        {summary.nft->matches_input_interface, "input interface"},
        {summary.nft->matches_output_interface, "output interface"}};
    for (const auto& [matched, name] : fields) {
      if (matched) connection += std::string(", ") + name + " 8";
    }
  }
  // The total comes from the summary while the breakdown is written here, so the two have to be
  // kept in step. The fixed parts make 64 + 32 + 8 + 16 = 120 bits; a chain that matches
  // connection state and input interface has 136.
  out << "key width of the images: " << summary.key_width_bits
      << " bits (addresses 32 each, ports 16 each, protocol 8, flags 16" << connection << ")\n";
  // Absent under --lookup per-rule, which reads the rules as a stream and does not keep them for
  // the one-lookup table.
  if (summary.split_single_lookup_bits) {
    write_size(out,
               "bits of the rules in one TCAM, split coding of both ports, one lookup over the "
               "whole table",
               *summary.split_single_lookup_bits, *summary.split_single_lookup_entries,
               summary.key_width_bits);
  }
  write_size(out, "bits of the rules in one TCAM, prefix expansion of both ports",
             summary.prefix_rule_bits, summary.prefix_rule_entries, summary.key_width_bits);
}

// Per port: the distinct ranges, then the entries over the rules and over the distinct ranges,
// split coding's first and each other scheme's beside its comparison with split coding.
void write_text(const RuleSetSummary& summary, int range_checkers, std::ostream& out) {
  // The file name comes from outside, so it passes through printable before it reaches the
  // terminal, as the chain, type, hook and interface names below do.
  out << printable(summary.file) << ": " << summary.rules
      << (summary.rules == 1 ? " rule\n" : " rules\n");
  if (summary.nft) {
    const ChainReading& chain = *summary.nft;
    out << "nft chain " << printable(chain.chain) << ": " << chain.input_rules
        << (chain.input_rules == 1 ? " rule" : " rules") << ", left out " << chain.ipv6_only_rules
        << " IPv6-only and " << chain.unsupported_rules << " unsupported; verdicts";
    // Here the loop variable is a copy, so the first verdict is told by its value. The same value
    // indexes the chain's counts, which therefore need a slot for each verdict in kVerdicts.
    for (const Verdict verdict : kVerdicts) {
      out << (verdict == kVerdicts.front() ? " " : ", ") << verdict_name(verdict) << ' '
          << chain.verdicts[static_cast<std::size_t>(verdict)];
    }
    out << '\n';
    out << "nft chain rules without a verdict, left out (they never decide a packet): "
        << chain.non_terminal_rules << '\n';
    // An empty hook marks a regular chain, which has no policy of its own: a packet that reaches
    // its end goes back to the calling chain. The policy, type and hook are printed only in the
    // other case.
    if (chain.hook.empty()) {
      out << "nft chain end: return (a regular chain)\n";
    } else {
      out << "nft chain end: policy " << verdict_name(chain.policy) << " (type "
          << printable(chain.type) << ", hook " << printable(chain.hook) << ")\n";
    }
    if (!chain.interfaces.empty()) {
      // Numbered as the image's iif and oif fields hold them; 0 is any other interface.
      out << "nft chain interfaces (0: any other):";
      for (std::size_t i = 0; i < chain.interfaces.size(); ++i) {
        out << (i == 0 ? " " : ", ") << i + 1 << ' ' << printable(chain.interfaces[i]);
      }
      out << '\n';
    }
    if (chain.jump_rules > 0) {
      out << "nft chain jumps, gotos and verdict maps followed (their chains' rules read in "
             "their place): "
          << chain.jump_rules << '\n';
    }
  }
  // The first row is the heading, and the data rows below must have exactly as many cells. Both
  // walk the two groups and then kSchemes, and both add a comparison only where versus_split is
  // not empty; a change to one side alone would shift figures under the wrong headings.
  std::vector<std::vector<std::string>> table{{"port", "distinct"}};
  for (const char* group : {"", " (distinct)"}) {
    for (const SchemeInfo& scheme : kSchemes) {
      table[0].push_back(std::string(scheme.name) + group);
      if (!scheme.versus_split.empty()) table[0].emplace_back(scheme.versus_split);
    }
  }
  // The tallies are paired by pointer, so the figures are read from the summary without copying
  // them.
  for (const auto& [name, tally] : {std::pair{"source", &summary.source_port},
                                    std::pair{"destination", &summary.destination_port}}) {
    // The reference points into the table and lasts only until the next row is added, so each pass
    // takes a new one after its own emplace_back.
    std::vector<std::string>& row =
        table.emplace_back(std::vector<std::string>{name, std::to_string(tally->distinct)});
    // Entries over all rules come first and those over distinct ranges second, matching the plain
    // and the "(distinct)" headings.
    for (const auto* entries : {&tally->entries, &tally->distinct_entries}) {
      for (std::size_t i = 0; i < kSchemes.size(); ++i) {
        row.push_back(std::to_string((*entries)[i]));
        // The comparison stays within one group: split coding's count from the same array is set
        // against this scheme's, so rule totals never meet distinct totals.
        if (!kSchemes[i].versus_split.empty())
          row.push_back(percent_apart((*entries)[kSplit], (*entries)[i]));
      }
    }
  }
  out << aligned_table(table, 1);
  // What an ordinary TCAM can load comes first; the per-rule figure needs other hardware.
  if (summary.split_single_lookup_entries) {
    out << "entries of the rules in one TCAM, split coding of both ports, one lookup over the "
           "whole table: "
        << *summary.split_single_lookup_entries << ", saving "
        << percent_apart(*summary.split_single_lookup_entries, summary.prefix_rule_entries) << '\n';
  }
  // The base of the savings in this part of the report, which is why it has none of its own.
  out << "entries of the rules in one TCAM, prefix expansion of both ports: "
      << summary.prefix_rule_entries << '\n';
  out << "entries of the rules in one TCAM, split coding of both ports, each rule's entries read "
         "on their own (needs hardware that does so, not an ordinary TCAM): "
      << summary.split_rule_entries << ", saving "
      << percent_apart(summary.split_rule_entries, summary.prefix_rule_entries) << '\n';
  out << "entries of the rules in one TCAM, Gray coding of both ports, either lookup: "
      << summary.gray_rule_entries << ", saving "
      << percent_apart(summary.gray_rule_entries, summary.prefix_rule_entries) << '\n';
  // An optional second figure for split coding, printed under its own label so that it can be told
  // from the one-lookup figure above.
  if (summary.split_single_lookup_file_order_entries) {
    const std::uint64_t file_order = *summary.split_single_lookup_file_order_entries;
    out << "entries of the rules in one TCAM, split coding of both ports, one lookup over the "
           "whole table, rules in file order: "
        << file_order << ", saving " << percent_apart(file_order, summary.prefix_rule_entries)
        << '\n';
  }
  // value_or folds a figure that was not made and a count of 0 into the same case, in which the
  // line is left out.
  if (summary.split_single_lookup_fallback_rules.value_or(0) > 0) {
    out << "rules of the one-lookup table that the compiler, out of work, left in file order: "
        << *summary.split_single_lookup_fallback_rules << '\n';
  }
  write_sizes(summary, out);
  // Tests the number asked for, not the number chosen, so a request that gained nothing is still
  // answered. It also keeps zero away from write_checkers.
  if (range_checkers > 0) write_checkers(summary, range_checkers, out);
}

// JSON gives one array over all the summaries, while text gives one block for each with a blank
// line between. The number of range checkers asked for matters only to the text form.
void write_rule_summaries(const std::vector<RuleSetSummary>& summaries, Format format,
                          int range_checkers, std::ostream& out) {
  if (format == Format::json) {
    // The array is built in full before it is written. With no summaries only the brackets are
    // left, which is still valid JSON.
    std::string text = "[";
    append_object_lines(text, summaries, [](JsonMembers& members, const RuleSetSummary& summary) {
      visit_rule_summary(summary, members);
    });
    out << text << "\n]\n";
    return;
  }
  for (const RuleSetSummary& s : summaries) {
    // The address tells the first summary, so the blank line separates blocks and neither leads
    // nor trails the output.
    if (&s != &summaries.front()) out << '\n';
    write_text(s, range_checkers, out);
  }
}

// The parser fills these fields through references taken when the options are added, so an
// instance must stay at one address until the command has run.
struct RulesOptions {
  std::string format = "text";
  RuleSetChoice rules;
  std::vector<std::string> files;
};

}  // namespace

// Only registers the command; nothing is checked or read until the returned action runs after
// parsing. The action holds the shared pointer, which keeps the option values alive once this
// function has returned.
Command add_rules_command(CLI::App& app) {
  auto options = std::make_shared<RulesOptions>();
  CLI::App* command = add_command(
      app, "rules",
      "Price the source and destination port ranges of classifier rule sets (ClassBench filter "
      "format, or with --input nft one chain of an nftables ruleset) at 16 bits under every "
      "scheme, over all rules and over distinct ranges, split "
      "coding against each other scheme; then the entries of whole rules in one TCAM. Under "
      "--lookup single (the default) the rules are kept in memory for the figure of an image "
      "read by one lookup; --lookup per-rule leaves it out and reads each file as a stream. The "
      "schemes: " +
          scheme_descriptions() + ".",
      "0 on success, 1 for a file that cannot be read or has a malformed line or an nftables rule "
      "a 5-tuple table cannot hold (then nothing is printed) or output that could not be "
      "written, 2 for a usage error (among them an nftables chain that --chain does not tell).");
  add_lookup_options(command, options->rules,
                     "Also price the rules with K range checkers (0 to 64), each comparing one "
                     "port field with one range and setting one bit of the key, given greedily to "
                     "the ranges whose checker saves the most prefix entries; the other ranges "
                     "are expanded into prefixes");
  add_format(command, options->format, "Output format: text or json");
  add_input_options(command, options->rules.input);
  command->add_option("FILE", options->files, "Rule files; - reads standard input (once)")
      ->type_name("")
      ->required();
  return {command, [options](std::ostream& out) {
            // The options are checked before a file is opened, so a usage error is reported
            // without reading input first.
            const Format format = parse_format(options->format, {Format::text, Format::json});
            const RuleOptions rule_options = parse_rule_options(options->rules);
            // Standard input is used up by its first reader, and a second "-" would find it at its
            // end.
            if (std::count(options->files.begin(), options->files.end(), "-") > 1) {
              throw UsageError("standard input ('-') can be read only once");
            }
            // Every file is read before anything is printed, so a bad one leaves no partial
            // result.
            std::vector<RuleSetSummary> summaries;
            for (const std::string& file : options->files) {
              // Without --chain an nftables ruleset is read whole: each base chain with rules.
              std::vector<RuleSetSummary> read;
              // The result leaves the nested callbacks through `read`, captured by reference. It
              // is a list because one ruleset can give a summary for each of several chains.
              reading_chain([&] {
                with_input(file, [&](std::istream& in) {
                  read = summarize_nft_ruleset(in, file, rule_options);
                });
              });
              // The notes go to standard error while the files are being read, ahead of the
              // report, and do not mix with the JSON or text on `out`.
              for (RuleSetSummary& summary : read) {
                if (summary.nft) report_left_out(file, *summary.nft, std::cerr);
                report_fallback(file, summary.split_single_lookup_fallback_rules.value_or(0),
                                summary.split_single_lookup_fallback_stages, std::cerr);
                report_direct_rules(file, summary.split_single_lookup_direct_rules, std::cerr);
                // With the compiled order the file-order image is an additional figure, so its
                // note says which figure it means. With --order file the call above already speaks
                // of the file-order image.
                if (rule_options.order == Order::compiled) {
                  report_direct_rules(file, summary.split_single_lookup_file_order_direct_rules,
                                      std::cerr, " of the file-order figure");
                }
                // The move comes last because the notes above still read the summary.
                summaries.push_back(std::move(summary));
              }
            }
            // Passes on the number asked for; write_checkers takes the number chosen from each
            // summary and compares the two.
            write_rule_summaries(summaries, format, rule_options.range_checkers, out);
          }};
}

}  // namespace splitcoding
