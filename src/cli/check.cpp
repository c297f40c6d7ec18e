// splitcoding check: a table image that tcam wrote, looked up packet by packet against a linear
// search over the rules it was made from.
#include <iostream>
#include <memory>

#include "commands.hpp"
#include "input.hpp"
#include "nft_reading.hpp"
#include "options.hpp"
#include "range/schemes.hpp"
#include "rule_set_options.hpp"
#include "ruleset/images/image_check.hpp"
#include "ruleset/rule_forms.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {
namespace {

// Each numeric or named option stays as text until the command runs, so a bad value surfaces as a
// UsageError there and not inside CLI11. The initial values are the real defaults; the default_str
// calls below only print them in the help, so change both together.
struct CheckOptions {
  std::string scheme = "split";
  std::string samples = "10000";
  std::string seed = "1";
  std::string rules;
  std::string image;
  RuleSetChoice rule_set;
};

// Dotted form, highest byte first. The shift binds tighter than the &, so each term is (ip >> n) &
// 0xff: 0x0A000102 gives 10.0.1.2.
std::string address(std::uint32_t ip) {
  return std::to_string(ip >> 24) + '.' + std::to_string(ip >> 16 & 0xff) + '.' +
         std::to_string(ip >> 8 & 0xff) + '.' + std::to_string(ip & 0xff);
}

std::string hex(std::uint64_t value) {
  std::string text;
  append_hex(text, value);
  return text;
}

// The checker bits are shown only when the image was read with range checkers, which is how
// check() sets the second argument.
std::string packet_text(const Disagreement& d, bool checkers) {
  const PacketHeader& p = d.packet;
  std::string text = "source " + address(p.source_ip) + " port " + std::to_string(p.source_port) +
                     ", destination " + address(p.destination_ip) + " port " +
                     std::to_string(p.destination_port) + ", protocol " +
                     std::to_string(p.protocol) + ", flags " + hex(p.flags);
  if (checkers) text += ", checker bits " + hex(d.checker_bits);
  return text;
}

// Tests whether a number is present, not its value, so rule 0 prints as "rule 0".
std::string rule_text(std::optional<std::uint64_t> rule) {
  return rule ? "rule " + std::to_string(*rule) : "no rule";
}

// What the image says of the packet and which of its entries says it.
std::string answer_text(const Disagreement& d, const ImageFile& image, Lookup lookup) {
  std::string text = "the image gives it " + rule_text(d.answer) + " (";
  // No entry decided the answer. Under a single lookup that means nothing matched. Under a
  // per-rule lookup the text speaks only of the expected rule's entries, since entries of other
  // rules may still have matched; when no rule was expected there is none to name, and the general
  // wording is used.
  if (!d.entry) {
    text += lookup == Lookup::single || !d.expected
                ? "no entry matches it"
                : "none of " + rule_text(d.expected) + "'s entries matches it";
    return text + ')';
  }
  // The same index picks the entry and its line number, so image.entries and image.lines must stay
  // parallel.
  const ImageEntry& entry = image.entries[*d.entry];
  text += "line " + std::to_string(image.lines[*d.entry]) + ", ";
  text += lookup == Lookup::single
              ? "the first entry to match it"
              : "the first of rule " + std::to_string(entry.rule) + "'s entries to match it";
  // An entry that says in has its rule named already at the start of the text as the answer; one
  // that says out leaves the answer to something else, so its own rule is added here.
  text += entry.action == Action::in ? ", says in"
                                     : ", says out for rule " + std::to_string(entry.rule);
  return text + ')';
}

// Shared by --samples and --seed. parse_unsigned takes decimal or 0x hex, so 0x10 gives 16 and 0
// is accepted, while -1, 1.5 or a number past 64 bits throws. `what` finishes the message, as in
// "--samples 'x' is not a number of packets".
std::uint64_t count_option(const std::string& text, const char* option, const char* what) {
  const std::optional<std::uint64_t> value = parse_unsigned(text);
  if (!value) {
    throw UsageError(std::string(option) + " '" + printable(text) + "' is not " + what);
  }
  return *value;
}

// Reads the rules, then the image, then compares them. A disagreement leaves as a
// std::runtime_error, not a UsageError, and nothing has gone to `out` by then: the only output is
// the closing line of agreement.
void check(const CheckOptions& options, const RuleOptions& rule_options,
           const ImageCheckOptions& check_options, std::ostream& out) {
  // Declared outside the callbacks because with_input lends its stream only for the length of the
  // call; the results have to outlive it.
  CheckedRules rules;
  // Wraps the read because a bad choice of chain shows up only while the ruleset is being read,
  // and has to come out as a usage error.
  reading_chain([&] {
    with_input(options.rules, [&](std::istream& in) {
      rules = read_checked_rules(in, options.rules, rule_options);
    });
  });
  // The notes go to standard error, keeping `out` for the result, and come before the image is
  // opened, so they appear even when reading the image fails.
  if (rules.chain) report_left_out(options.rules, *rules.chain, std::cerr);
  ImageFile image;
  with_input(options.image, [&](std::istream& in) {
    image = read_image(in, options.image, rule_options.range_checkers);
  });
  check_rule_numbers(image, rules, options.image);
  const ImageCheck result = check_image(rules, image.entries, check_options);
  // The reference is tested for holding a value, not for what it holds, and points into `result`,
  // which lives until the throw has built its message.
  if (const std::optional<Disagreement>& d = result.disagreement) {
    throw std::runtime_error(printable(options.image) + ": the packet " +
                             packet_text(*d, rule_options.range_checkers > 0) + " is " +
                             (d->expected
                                  ? rule_text(d->expected) + "'s (the first rule that holds it)"
                                  : "held by no rule") +
                             ", but " + answer_text(*d, image, check_options.lookup));
  }
  // The total is the sum of the two counts that follow it: 1200 packets at ends and 10000 sampled
  // are reported as 11200.
  out << printable(options.image) << " agrees with " << printable(options.rules) << " on "
      << result.end_packets + result.sampled_packets << " packets: " << result.end_packets
      << " at the ends of ranges, blocks and entries, " << result.sampled_packets << " sampled\n";
}

}  // namespace

Command add_check_command(CLI::App& app) {
  // CLI11 keeps references to these strings and fills them during the parse, after this function
  // has returned. The copy of the shared_ptr in the returned lambda keeps them alive until then
  // and through the run.
  auto options = std::make_shared<CheckOptions>();
  CLI::App* command = add_command(
      app, "check",
      "Check a table image that tcam wrote, text or JSON, against the rule file it was made "
      "from. Each packet is classified twice: by a linear search over the rules, which gives it "
      "the first rule that holds it (or none), and by a lookup over the image as the table reads "
      "it, which by default gives it the rule of the first entry that matches it when that entry "
      "says 'in', and none when it says 'out' or no entry matches (with --lookup per-rule, the "
      "first rule whose own first matching entry says 'in'). The packets are those at the "
      "ends of every rule's ranges and fields, of the aligned blocks holding its port ranges and "
      "of every entry's fields (each end, one below it and one above, the two ports' ends "
      "crossed), the corners where an entry meets a rule, and then a random sample "
      "drawn inside the rules and entries; the same command line checks the same packets. The "
      "rules are read as tcam reads them, so give check the options that tcam was given: "
      "--input, --chain and --skip-unsupported for the rules, and --scheme, --lookup and "
      "--range-checkers for how the image is read (--order and --threads are taken too, and "
      "change nothing: images of either order are read alike, and an image is the same on any "
      "number of threads).",
      "0 when the image gives every packet checked the rule the rules give it (one line says "
      "how many packets were checked), 1 with the first packet on which they disagree (standard "
      "error names its fields, the rule expected, and the image's answer with the line of the "
      "entry that gave it), or for a file that cannot be read or has a malformed line, 2 for a "
      "usage error.");
  command
      ->add_option("--scheme", options->scheme,
                   "The scheme tcam wrote the image with. Only gray changes how it is read: its "
                   "port fields are patterns over the ports' Gray codes, so the packets' ports are "
                   "Gray-coded before the lookup; split and prefix images are read alike")
      ->type_name("SCHEME")
      ->default_str("split");
  add_lookup_options(
      command, options->rule_set,
      "The K that tcam was given: the image's entries then carry checker bits (its CHECKERS "
      "column, or its range_checkers objects), and as the image does not say which ranges the "
      "checkers test, they are assigned again from the rules as tcam assigns them; each "
      "packet's bits are then computed from its ports");
  command
      ->add_option("--samples", options->samples,
                   "The random packets checked beyond those at the ends")
      ->type_name("N")
      ->default_str("10000");
  command
      ->add_option("--seed", options->seed,
                   "The seed of the random sample; another seed draws other packets")
      ->type_name("S")
      ->default_str("1");
  add_input_options(command, options->rule_set.input);
  add_positional(command, "RULES", options->rules, "The rule file; - reads standard input");
  add_positional(command, "IMAGE", options->image,
                 "The image tcam wrote from it; - reads standard input");
  // Runs after the parse. Every option is converted before check() opens a file, so a usage error
  // is reported without reading any input. The rule options come first because the lookup and the
  // image's scheme are taken from or checked with them.
  return {command, [options](std::ostream& out) {
            const RuleOptions rule_options = parse_rule_options(options->rule_set);
            ImageCheckOptions check_options;
            check_options.lookup = rule_options.lookup;
            check_options.scheme = parse_image_scheme(options->scheme, rule_options);
            check_options.samples =
                count_option(options->samples, "--samples", "a number of packets");
            check_options.seed = count_option(options->seed, "--seed", "a number");
            // Both names would read the one std::cin, and what the rules consumed could not be
            // read again as the image.
            if (options->rules == "-" && options->image == "-") {
              throw UsageError("RULES and IMAGE cannot both be standard input");
            }
            check(*options, rule_options, check_options, out);
          }};
}

}  // namespace splitcoding
