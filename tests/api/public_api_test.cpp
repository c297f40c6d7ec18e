// The installed API, through its one public header only.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <optional>
#include <splitcoding/splitcoding.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/scheme_reference.hpp"

namespace {

using splitcoding::Scheme;

TEST(PublicApi, BadWidthsAndRangesThrowInvalidArgument) {
  // Widths must lie in 1..64, and a range needs low <= high <= 2^width - 1. The bad ranges sit
  // close to those limits: at width 8 the top key is 255, so 256 fails as high alone and as both
  // ends, and at width 63 the value ~0ull is one bit too wide.
  const struct {
    int width;
    std::uint64_t low, high;
  } cases[] = {
      {0, 0, 0},      {65, 0, 0},     {-1, 0, 0},    {1000, 0, 0},  // widths
      {8, 3, 2},      {8, 0, 256},    {8, 256, 256}, {1, 0, 2},     // ranges
      {63, 0, ~0ull}, {16, 0, 65536}, {32, 1, 0},
  };
  for (const reference::SchemeReference& row : reference::kSchemes) {
    const Scheme scheme = row.scheme;
    for (const auto& c : cases) {
      EXPECT_THROW(splitcoding::encode(scheme, c.width, c.low, c.high), std::invalid_argument)
          << c.width << " [" << c.low << ", " << c.high << "]";
      EXPECT_THROW(splitcoding::cost(scheme, c.width, c.low, c.high), std::invalid_argument)
          << c.width << " [" << c.low << ", " << c.high << "]";
    }
    // histogram() takes no range, so the width is the one argument under test here.
    for (const int width : {0, 65, -3}) {
      EXPECT_THROW(splitcoding::histogram(scheme, width), std::invalid_argument) << width;
    }
    // At width 64 every 64-bit value is a key, so the full range must pass; a limit computed by
    // shifting 1 left by 64 would be undefined.
    EXPECT_NO_THROW(splitcoding::encode(scheme, 64, 0, ~0ull));
    // The smallest width, with a single-key range at its top key, 2^1 - 1 = 1.
    EXPECT_NO_THROW(splitcoding::encode(scheme, 1, 1, 1));
  }
}

// A value cast into an enum from outside its range is a bad argument, not a crash or a guess.
TEST(PublicApi, ValuesOutsideTheEnumsThrowInvalidArgument) {
  for (const int value : {static_cast<int>(splitcoding::kSchemeCount), 7, -1}) {
    const auto scheme = static_cast<Scheme>(value);
    // The range 1..2 fits in 8 bits, so the scheme is the one bad argument and must be what causes
    // the throw.
    EXPECT_THROW(splitcoding::cost(scheme, 8, 1, 2), std::invalid_argument) << value;
    EXPECT_THROW(splitcoding::encode(scheme, 8, 1, 2), std::invalid_argument) << value;
    EXPECT_THROW(splitcoding::scheme_name(scheme), std::invalid_argument) << value;
    EXPECT_THROW(splitcoding::lookup_key(scheme, 1), std::invalid_argument) << value;
    EXPECT_THROW(splitcoding::histogram(scheme, 8), std::invalid_argument) << value;
  }
  // Scheme and width are valid in this loop, which leaves the RangeSet value as the cause.
  for (const int value : {2, 5, -1}) {
    EXPECT_THROW(
        splitcoding::histogram(Scheme::split, 8, static_cast<splitcoding::RangeSet>(value)),
        std::invalid_argument)
        << value;
  }
}

// encode() gives the very entries the encode command prints.
TEST(PublicApi, EncodeAgreesWithTheCommandLine) {
  // The larger bounds also test number handling on both paths: 4000000000 does not fit in a signed
  // 32-bit integer, and ~0ull - 5 does not fit in a signed 64-bit one.
  const struct {
    int width;
    std::uint64_t low, high;
  } ranges[] = {
      {4, 1, 13}, {16, 1024, 65535}, {16, 1, 65534}, {32, 7, 4000000000}, {64, 3, ~0ull - 5}};
  for (const reference::SchemeReference& row : reference::kSchemes) {
    const Scheme scheme = row.scheme;
    for (const auto& r : ranges) {
      std::string expected;
      // Entries are joined in the order encode() returns them, so the comparison below also fails
      // if the command prints the same entries in another order.
      for (const splitcoding::Entry& entry : splitcoding::encode(scheme, r.width, r.low, r.high)) {
        std::ostringstream line;
        line << std::hex << "0x" << entry.value << "/0x" << entry.mask << ' '
             << (entry.action == splitcoding::Action::in ? "in" : "out") << '\n';
        expected += line.str();
      }
      const std::string arguments =
          "encode --scheme " + std::string(splitcoding::scheme_name(scheme)) + " " +
          std::to_string(r.width) + " " + std::to_string(r.low) + " " + std::to_string(r.high);
      const testing_support::ProgramRun run = testing_support::run_program(arguments);
      ASSERT_EQ(run.status, 0) << arguments;
      // The command puts one more field in front of each entry. Cutting through the first blank
      // leaves "0xVALUE/0xMASK ACTION", the form built above. On a line without a blank, npos + 1
      // wraps to 0 and the whole line is kept, so it shows up as a mismatch.
      std::istringstream lines(run.out);
      std::string printed, line;
      while (std::getline(lines, line)) printed += line.substr(line.find(' ') + 1) + '\n';
      EXPECT_EQ(printed, expected) << arguments;
      // The command prints one line per entry, so counting newlines in its output checks cost()
      // independently of encode().
      EXPECT_EQ(splitcoding::cost(scheme, r.width, r.low, r.high),
                static_cast<std::uint64_t>(std::count(run.out.begin(), run.out.end(), '\n')))
          << arguments;
    }
  }
}

TEST(PublicApi, HistogramsAndRuleSummaries) {
  const splitcoding::Histogram split = splitcoding::histogram(Scheme::split, 4);
  // Width 4 has 16 * 17 / 2 = 136 ranges.
  EXPECT_EQ(splitcoding::range_count(split), 136);
  EXPECT_EQ(splitcoding::entry_count(split), 313);
  EXPECT_EQ(splitcoding::max_cost(split), 4);
  // 2^64 ranges begin at key 0 and 2^64 end at the top key; the full range is in both groups,
  // which gives 2^65 - 1. That exceeds 64 bits, so the expected value has to be built as a BigInt.
  EXPECT_EQ(splitcoding::range_count(
                splitcoding::histogram(Scheme::optimal, 64, splitcoding::RangeSet::extremal)),
            (splitcoding::BigInt{1} << 65) - 1);
  std::istringstream rules("@1.2.3.4/32 5.6.7.8/32 1024 : 65535 1024 : 65535 0x06/0xFF\n");
  const splitcoding::RuleSetSummary summary = splitcoding::summarize_rules(rules, "inline");
  EXPECT_EQ(summary.rules, 1u);
  // 1024-65535 needs six prefixes, one for each of the blocks starting at 1024, 2048, 4096, 8192,
  // 16384 and 32768. Both ports have this range, and the rule takes the product, 6 * 6 = 36.
  EXPECT_EQ(summary.prefix_rule_entries, 36u);
  // Under first match three entries do: one out entry for source ports 0-1023, one for destination
  // ports 0-1023, then one in entry for everything else. The ports' covers add up here instead of
  // multiplying.
  EXPECT_EQ(summary.split_rule_entries, 3u);
  EXPECT_EQ(summary.gray_rule_entries, 36u);  // 6 patterns for each port, as many as prefixes
  std::istringstream bad("@1.2.3.4\n");
  // The line stops after the source address. The parser's RuleSyntaxError has to reach the caller
  // as an InputError, the type that carries the input's name and the line.
  EXPECT_THROW(splitcoding::summarize_rules(bad, "bad"), splitcoding::InputError);
}

// TableImage gives the very lines `tcam` writes under both lookups, as many as summarize_rules
// counts; per-rule summaries leave the single-lookup figure out.
TEST(PublicApi, TableImageAgreesWithTheCommandLine) {
  // Rule 1 has a source range that needs several prefixes, rule 2 leaves both ports open, and rule
  // 3 has a range with both ends inside the port space. Rule 3 also gives the optional flags field
  // that the other two omit.
  const std::string rules =
      "@10.0.0.0/8 0.0.0.0/0 1024 : 65535 80 : 80 0x06/0xFF\n"
      "@10.0.0.0/8 0.0.0.0/0 0 : 65535 0 : 65535 0x06/0xFF\n"
      "@0.0.0.0/0 0.0.0.0/0 1 : 14 0 : 65535 0x00/0x00 0x0200/0x0200\n";
  for (const splitcoding::Lookup lookup :
       {splitcoding::Lookup::single, splitcoding::Lookup::per_rule}) {
    for (const reference::SchemeReference& row : reference::kSchemes) {
      const Scheme scheme = row.scheme;
      const std::string command = "tcam --scheme " + std::string(splitcoding::scheme_name(scheme)) +
                                  " --lookup " + std::string(splitcoding::lookup_name(lookup)) +
                                  " -";
      std::istringstream in(rules);
      // An optional lets the constructor run inside the try while the image stays usable after it.
      // The stream is declared outside the try as well, so it lives as long as the image.
      std::optional<splitcoding::TableImage> built;
      try {
        built.emplace(in, "inline", scheme, lookup);
      } catch (const std::invalid_argument&) {
        // A scheme without a rule-level image: the command line refuses it too.
        EXPECT_EQ(testing_support::run_program(command, rules).status, 2) << command;
        continue;
      }
      splitcoding::TableImage& image = *built;
      std::string expected;
      std::size_t lines = 0;
      // next() hands out one entry per call and an empty optional at the end, which stops the
      // loop.
      while (const std::optional<splitcoding::ImageEntry> entry = image.next()) {
        std::ostringstream line;
        // std::hex comes after the rule number because it affects every integer written later: the
        // rule number stays decimal and the fields turn hexadecimal.
        line << entry->rule << (entry->action == splitcoding::Action::in ? " in" : " out")
             << std::hex;
        // This order is part of the expected text; it follows the rule line, with addresses,
        // ports, protocol and then flags.
        for (const splitcoding::Ternary& field :
             {entry->source_ip, entry->destination_ip, entry->source_port, entry->destination_port,
              entry->protocol, entry->flags}) {
          line << " 0x" << field.value << "/0x" << field.mask;
        }
        expected += line.str() + "\n";
        ++lines;
      }
      const testing_support::ProgramRun run = testing_support::run_program(command, rules);
      EXPECT_EQ(run.out, expected) << command;
      // For split coding the entry count depends on the lookup, so the summary holds two figures.
      // The single-lookup one is optional and is read just when the summary was made for that
      // lookup.
      if (scheme == Scheme::split) {
        std::istringstream again(rules);
        const splitcoding::RuleSetSummary summary =
            splitcoding::summarize_rules(again, "inline", lookup);
        EXPECT_EQ(lookup == splitcoding::Lookup::single ? *summary.split_single_lookup_entries
                                                        : summary.split_rule_entries,
                  lines);
        EXPECT_EQ(summary.split_single_lookup_entries.has_value(),
                  lookup == splitcoding::Lookup::single);
      }
      // Gray coding has one figure in the summary, and the number of lines is held against it
      // whichever lookup built the image.
      if (scheme == Scheme::gray) {
        std::istringstream again(rules);
        EXPECT_EQ(splitcoding::summarize_rules(again, "inline", lookup).gray_rule_entries, lines);
      }
    }
  }
  // The single lookup resolves rule 1's out entry (source ports 0-1023) by rule 2, which holds it.
  std::istringstream in(rules);
  // Rule 2 accepts every port, so a packet with destination port 80 and a source port below 1024
  // misses rule 1 and belongs to rule 2. The first entry therefore carries rule number 2 and
  // action in, although it comes from rule 1's excluded ports.
  splitcoding::TableImage image(in, "inline", Scheme::split, splitcoding::Lookup::single);
  const std::optional<splitcoding::ImageEntry> first = image.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rule, 2u);
  EXPECT_EQ(first->action, splitcoding::Action::in);
  // The mask 0xfc00 compares the top six of 16 bits and leaves ten free; with value 0 it matches
  // ports 0 to 2^10 - 1 = 1023.
  EXPECT_EQ(first->source_port, (splitcoding::Ternary{0, 0xfc00}));
  EXPECT_EQ(first->destination_port, (splitcoding::Ternary{80, 0xffff}));
  // One entry has been taken already, so this moves an image in mid-iteration; the new object must
  // be able to carry on and yield another.
  splitcoding::TableImage moved = std::move(image);
  EXPECT_TRUE(moved.next());
}

// A table of Gray-coded entries is looked up with the key's Gray code: the key 13 (1101) of the
// range [1, 13] at w = 4 has the code 1011, which *01* matches.
TEST(PublicApi, LookupKeyIsTheKeyOrItsGrayCode) {
  // Each scheme's key coding as the command line states it in encode's JSON.
  for (const reference::SchemeReference& row : reference::kSchemes) {
    const std::string name(splitcoding::scheme_name(row.scheme));
    const testing_support::ProgramRun run =
        testing_support::run_program("encode --format json --scheme " + name + " 4 1 13");
    ASSERT_EQ(run.status, 0) << run.err;
    const bool gray = run.out.find("\"key\": \"gray\"") != std::string::npos;
    // A missing "key" field would otherwise pass for binary, because gray is merely the result of
    // a text search.
    ASSERT_TRUE(gray || run.out.find("\"key\": \"binary\"") != std::string::npos) << run.out;
    EXPECT_EQ(splitcoding::lookup_key(row.scheme, 13), gray ? 0xbu : 13u) << name;
    // The Gray code is key ^ (key >> 1). With all 64 bits set, each bit cancels against its
    // neighbour except the top one, which leaves 1 << 63.
    EXPECT_EQ(splitcoding::lookup_key(row.scheme, ~0ull), gray ? 1ull << 63 : ~0ull) << name;
  }
  const std::vector<splitcoding::Entry> entries = splitcoding::encode(Scheme::gray, 4, 1, 13);
  // The coded key must match exactly one entry, so this also rules out overlapping entries at key
  // 13.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const splitcoding::Entry& entry) {
                            return (splitcoding::lookup_key(Scheme::gray, 13) & entry.mask) ==
                                   entry.value;
                          }),
            1);
}

// Range checkers through the public header: the assignment, its figure, the summary and the image
// agree on the fixture of RulesCommand.RangeCheckers (source 1024-65535 first on the tie).
TEST(PublicApi, RangeCheckers) {
  using splitcoding::PortField;
  using splitcoding::RangeChecker;
  // Prefix covers take 6 entries for 1024-65535, 6 for 1-14 (1, 2-3, 4-7, 8-11, 12-13, 14) and 1
  // for the full range or port 80. The rules thus cost 1, 6, 6 and 36 entries.
  const std::vector<splitcoding::RulePorts> rules{
      {0, 65535, 80, 80}, {1024, 65535, 80, 80}, {0, 65535, 1, 14}, {1024, 65535, 1, 14}};
  const std::vector<RangeChecker> checkers = splitcoding::assign_range_checkers(rules, 64);
  // Up to 64 checkers are allowed, yet two come back: the full range and port 80 already cost one
  // entry, so a checker could save nothing on them. The order matters, since a checker's position
  // is its bit number in the image.
  ASSERT_EQ(checkers, (std::vector<RangeChecker>{{PortField::source_port, 1024, 65535},
                                                 {PortField::destination_port, 1, 14}}));
  // With both ranges checked, each of the four rules shrinks to one entry; with no checkers the
  // sum is 1 + 6 + 6 + 36 = 49.
  EXPECT_EQ(splitcoding::checker_rule_entries(rules, checkers), 4u);
  EXPECT_EQ(splitcoding::checker_rule_entries(rules, {}), 49u);
  // The same four rules written as rule lines, so that the stream-based calls can be compared with
  // the ones given RulePorts directly.
  std::string text;
  for (const splitcoding::RulePorts& r : rules) {
    text += "@0.0.0.0/0 0.0.0.0/0 " + std::to_string(r.source_low) + " : " +
            std::to_string(r.source_high) + " " + std::to_string(r.destination_low) + " : " +
            std::to_string(r.destination_high) + " 0x00/0x00\n";
  }
  std::istringstream in(text);
  const splitcoding::RuleSetSummary summary =
      splitcoding::summarize_rules(in, "inline", splitcoding::RuleOptions{.range_checkers = 2});
  EXPECT_EQ(summary.range_checkers, checkers);
  EXPECT_EQ(summary.checker_rule_entries, 4u);
  std::istringstream again(text);
  splitcoding::TableImage image(again, "inline", Scheme::prefix,
                                splitcoding::RuleOptions{.range_checkers = 2});
  EXPECT_EQ(image.range_checkers(), checkers);
  std::vector<std::uint64_t> bits;
  while (const std::optional<splitcoding::ImageEntry> entry = image.next()) {
    // An entry requires a checker's bit to be 1 or ignores it; it never requires a 0, so value and
    // mask are equal.
    EXPECT_EQ(entry->checker_value, entry->checker_mask);
    bits.push_back(entry->checker_value);
  }
  // Bit 0 stands for source 1024-65535 and bit 1 for destination 1-14. Rule 1 uses neither (0),
  // rule 2 the first (1), rule 3 the second (2) and rule 4 both (3).
  EXPECT_EQ(bits, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// A TCAM is sized in bits. The key is what an image entry can compare: an entry of a rule whose
// every field is exact compares every bit of it, and with checkers each checker given adds one.
TEST(PublicApi, KeyWidthIsEveryBitAnEntryCompares) {
  std::istringstream exact("@1.2.3.4/32 5.6.7.8/32 7 : 7 80 : 80 0x06/0xFF 0x1234/0xFFFF\n");
  splitcoding::TableImage image(exact, "exact", Scheme::prefix, splitcoding::Lookup::single);
  const std::optional<splitcoding::ImageEntry> entry = image.next();
  ASSERT_TRUE(entry);
  int compared = 0;
  for (const splitcoding::Ternary& field :
       {entry->source_ip, entry->destination_ip, entry->source_port, entry->destination_port,
        entry->protocol, entry->flags}) {
    // A set mask bit is a compared bit, so the total for this fully exact rule is 32 + 32 + 16 +
    // 16 + 8 + 16 = 120.
    compared += std::popcount(field.mask);
  }
  EXPECT_EQ(compared, splitcoding::kImageKeyBits);
  EXPECT_EQ(splitcoding::kImageKeyBits, 120);
  // Both ranges take a checker: the key gains two bits, which the one entry compares.
  const std::string ranges = "@1.2.3.4/32 5.6.7.8/32 1024 : 65535 1 : 14 0x06/0xFF\n";
  std::istringstream in(ranges);
  const splitcoding::RuleSetSummary summary =
      splitcoding::summarize_rules(in, "ranges", splitcoding::RuleOptions{.range_checkers = 5});
  ASSERT_EQ(summary.range_checkers.size(), 2u);
  // The key grows by the two checkers assigned, not by the five allowed, while key_width_bits
  // still gives the width without checkers.
  EXPECT_EQ(summary.checker_key_width_bits, 122);
  EXPECT_EQ(summary.key_width_bits, 120);
  std::istringstream again(ranges);
  splitcoding::TableImage checked(again, "ranges", Scheme::prefix,
                                  splitcoding::RuleOptions{.range_checkers = 5});
  const std::optional<splitcoding::ImageEntry> one = checked.next();
  ASSERT_TRUE(one);
  EXPECT_EQ(std::popcount(one->checker_mask), 2);
  // Prefix expansion would need 6 * 6 = 36 entries for this rule; with both ranges checked, the
  // first entry is also the last.
  EXPECT_FALSE(checked.next());
}

// The sizes in bits of the summary: by hand on small-rules.txt (10 entries compiled, 49 under
// prefix expansion, 4 with its two checkers), and entries times the key width on every fixture.
TEST(PublicApi, SizesInBits) {
  // The macro must expand to the path of the directory that holds the fixture files.
  const std::string data = SPLITCODING_TEST_DATA;
  std::ifstream small(data + "/small-rules.txt");
  const splitcoding::RuleSetSummary s =
      splitcoding::summarize_rules(small, "small", splitcoding::RuleOptions{.range_checkers = 2});
  EXPECT_EQ(s.key_width_bits, 32 + 32 + 16 + 16 + 8 + 16);
  // Each size is an entry count times the key width of its own table: 10 * 120 = 1200, 49 * 120 =
  // 5880 and, with two checker bits added to the key, 4 * 122 = 488.
  EXPECT_EQ(s.split_single_lookup_bits, std::optional<std::uint64_t>{10 * 120});
  EXPECT_EQ(s.prefix_rule_bits, 49u * 120);
  EXPECT_EQ(s.checker_key_width_bits, 120 + 2);
  EXPECT_EQ(s.checker_rule_bits, 4u * 122);
  for (const char* fixture : {"small-rules.txt", "rule-level.txt", "single-lookup.txt"}) {
    for (const splitcoding::Lookup lookup :
         {splitcoding::Lookup::single, splitcoding::Lookup::per_rule}) {
      // With 0 no checkers are assigned, and the checker figures must then use the plain 120-bit
      // key. Larger limits may exceed what a fixture can use.
      for (const int checkers : {0, 1, 3, 64}) {
        std::ifstream file(data + "/" + fixture);
        splitcoding::RuleOptions options{.lookup = lookup, .range_checkers = checkers};
        const splitcoding::RuleSetSummary summary =
            splitcoding::summarize_rules(file, fixture, options);
        const std::string where = std::string(fixture) + " " + std::to_string(checkers);
        const std::uint64_t width = splitcoding::kImageKeyBits;
        EXPECT_EQ(summary.key_width_bits, splitcoding::kImageKeyBits) << where;
        // The entry count and its size in bits must be present or absent together, so testing one
        // is enough before both are read below.
        EXPECT_EQ(summary.split_single_lookup_entries.has_value(),
                  summary.split_single_lookup_bits.has_value())
            << where;
        if (summary.split_single_lookup_entries) {
          EXPECT_EQ(*summary.split_single_lookup_bits, *summary.split_single_lookup_entries * width)
              << where;
        }
        EXPECT_EQ(summary.prefix_rule_bits, summary.prefix_rule_entries * width) << where;
        // The number assigned, which can be lower than the limit in checkers, is what widens the
        // key.
        const std::size_t given = summary.range_checkers.size();
        EXPECT_EQ(summary.checker_key_width_bits, splitcoding::kImageKeyBits + std::int32_t(given))
            << where;
        EXPECT_EQ(summary.checker_rule_bits, summary.checker_rule_entries * (width + given))
            << where;
      }
    }
  }
}

TEST(CommandLine, VersionExits0) {
  const testing_support::ProgramRun run = testing_support::run_program("--version");
  EXPECT_EQ(run.status, 0);
  // The whole output is compared, so this string has to change together with the program's
  // version.
  EXPECT_EQ(run.out, "splitcoding 0.5.0\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace

namespace {

// The connection state and interface fields: wildcards unless given, so an entry brace-built
// from the older fields keeps its meaning; an nftables chain's entries carry them, 8 bits each,
// and the key widens by 8 bits for each field the chain matches.
TEST(PublicApi, ConnectionFieldsAreWildcardsUnlessTheChainMatchesThem) {
  // Brace initialization goes by position: the rule number, the action, then six field patterns.
  // The newer fields must therefore follow these and default to {0, 0}; placed earlier, they would
  // shift the values given here.
  const splitcoding::ImageEntry older{
      1, splitcoding::Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {6, 0xff}, {0, 0}};
  for (const splitcoding::Ternary& field :
       {older.ct_state, older.input_interface, older.output_interface}) {
    EXPECT_EQ(field, (splitcoding::Ternary{0, 0}));
  }
  // One forward chain with policy drop and a single rule, which accepts packets of connection
  // state new that arrive on lan0. It matches no output interface, so that field can be checked as
  // the unused case.
  const std::string listing =
      R"({"nftables": [{"chain": {"family": "ip", "table": "t", "name": "c", "handle": 1, )"
      R"("type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}}, )"
      R"({"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 2, "expr": [)"
      R"({"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": "new"}}, )"
      R"({"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "lan0"}}, )"
      R"({"accept": null}]}}]})";
  const splitcoding::RuleOptions options{.input = splitcoding::InputFormat::nft};
  std::istringstream in(listing);
  const splitcoding::RuleSetSummary summary = splitcoding::summarize_rules(in, "chain", options);
  ASSERT_TRUE(summary.nft);
  EXPECT_EQ(summary.nft->interfaces, (std::vector<std::string>{"lan0"}));
  EXPECT_TRUE(summary.nft->matches_ct_state);
  EXPECT_TRUE(summary.nft->matches_input_interface);
  EXPECT_FALSE(summary.nft->matches_output_interface);
  // The chain matches two of the three fields, state and input interface, so the key is 120 + 8 +
  // 8 = 136 bits wide.
  EXPECT_EQ(summary.key_width_bits, splitcoding::kImageKeyBits + 16);
  std::istringstream again(listing);
  splitcoding::TableImage image(again, "chain", Scheme::split, options);
  const std::optional<splitcoding::ImageEntry> first = image.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ct_state, (splitcoding::Ternary{0, 0x47}));  // new: the other states 0
  // lan0 is the one name in the summary's interface list; the entry compares its number, 1, over
  // all 8 bits.
  EXPECT_EQ(first->input_interface, (splitcoding::Ternary{1, 0xff}));
  EXPECT_EQ(first->output_interface, (splitcoding::Ternary{0, 0}));
}

}  // namespace
