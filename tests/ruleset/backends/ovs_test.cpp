// Open vSwitch flows: the switch's reading of rules, priority levels, flow lines.
#include "ruleset/backends/ovs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ruleset/rule_options.hpp"

namespace {

using namespace splitcoding;

constexpr PortRange kAnyPort{0, 65535};

Rule rule_with(Field protocol, PortRange source, PortRange destination) {
  return {{0x0a000000, 0xff000000}, {0, 0}, source, destination, protocol, {0, 0}};
}

struct ReadingCase {
  const char* what;
  Field protocol;
  PortRange source, destination;
  std::vector<std::uint32_t> protocols;  // of the rules it is read as; 256 for "as it is"
};

TEST(SwitchReading, ProtocolsOfTheRulesARuleIsReadAs) {
  const ReadingCase cases[] = {
      {"wildcard, no ports: as it is", {0, 0}, kAnyPort, kAnyPort, {256}},
      {"wildcard with a port condition", {0, 0}, {80, 80}, kAnyPort, {6, 17, 132}},
      {"wildcard with a destination port condition", {0, 0}, kAnyPort, {0, 1023}, {6, 17, 132}},
      {"TCP with ports", {6, 0xff}, {80, 80}, {1, 2}, {6}},
      {"ICMP without ports", {1, 0xff}, kAnyPort, kAnyPort, {1}},
      {"GRE with a port condition: nothing", {47, 0xff}, {5, 10}, kAnyPort, {}},
      {"partial mask, no ports: every protocol it admits",
       {0x10, 0xfe},
       kAnyPort,
       kAnyPort,
       {16, 17}},
      {"partial mask with ports: TCP among 4 to 7", {0x04, 0xfc}, kAnyPort, {7, 9}, {6}},
      {"partial mask with ports: below 128", {0x00, 0x80}, {0, 0}, kAnyPort, {6, 17}},
      {"partial mask with ports: at 128 and up", {0x80, 0x80}, {0, 0}, kAnyPort, {132}},
      {"partial mask with ports, none of the three", {0x20, 0xf0}, {0, 0}, kAnyPort, {}},
      {"protocol 255, the last", {0xff, 0xff}, kAnyPort, kAnyPort, {255}},
      {"partial mask up to 255", {0xfe, 0xfe}, kAnyPort, kAnyPort, {254, 255}},
  };
  for (const ReadingCase& c : cases) {
    const Rule rule = rule_with(c.protocol, c.source, c.destination);
    std::vector<NumberedRule> read = {{1, rule}};  // what was there stays
    EXPECT_EQ(ovs::append_switch_reading(7, rule, read), !c.protocols.empty()) << c.what;
    ASSERT_EQ(read.size(), c.protocols.size() + 1) << c.what;
    for (std::size_t i = 0; i < c.protocols.size(); ++i) {
      const NumberedRule& r = read[i + 1];
      EXPECT_EQ(r.number, 7u) << c.what;
      const Field expected = c.protocols[i] == 256 ? c.protocol : Field{c.protocols[i], 0xff};
      EXPECT_EQ(r.rule.protocol.value, expected.value) << c.what;
      EXPECT_EQ(r.rule.protocol.mask, expected.mask) << c.what;
      EXPECT_EQ(r.rule.source.low, c.source.low) << c.what;
      EXPECT_EQ(r.rule.destination.high, c.destination.high) << c.what;
      EXPECT_EQ(r.rule.source_ip.value, 0x0a000000u) << c.what;
    }
  }
}

// A ternary field of `bits` compared bits at most, all within `domain` (the top bits of an
// address or the low bits of a port), so that the literal overlap test below can try every key.
Ternary random_field(std::mt19937& random, std::uint32_t domain, bool prefix) {
  std::uint32_t mask = random() & domain;
  if (prefix) {
    const int length = static_cast<int>(random() % (std::popcount(domain) + 1));
    mask = length == 0 ? 0 : domain & ~(domain >> length);
  }
  return {static_cast<std::uint32_t>(random()) & mask, mask};
}

ImageEntry random_entry(std::mt19937& random) {
  constexpr std::uint32_t kAddressBits = 0xf0000000, kPortBits = 0xf;
  constexpr Ternary kProtocols[] = {{0, 0}, {6, 0xff}, {17, 0xff}};
  const bool prefixes = random() % 4 != 0;  // mostly prefixes, as rule files have them
  return {random() % 5 + 1,
          random() % 3 == 0 ? Action::out : Action::in,
          random_field(random, kAddressBits, prefixes),
          random_field(random, kAddressBits, prefixes),
          random_field(random, kPortBits, false),
          random_field(random, kPortBits, false),
          kProtocols[random() % 3],
          random_field(random, 0x3, false)};
}

// Two fields overlap when some key within `domain` matches both: tried key by key.
bool literally_overlap(const Ternary& a, const Ternary& b, std::uint32_t domain) {
  const int shift = std::countr_zero(domain);
  for (std::uint32_t k = 0; k <= domain >> shift; ++k) {
    const std::uint32_t key = k << shift;
    if (((key ^ a.value) & a.mask) == 0 && ((key ^ b.value) & b.mask) == 0) return true;
  }
  return false;
}

bool literally_overlap(const ImageEntry& a, const ImageEntry& b) {
  return literally_overlap(a.source_ip, b.source_ip, 0xf0000000) &&
         literally_overlap(a.destination_ip, b.destination_ip, 0xf0000000) &&
         literally_overlap(a.source_port, b.source_port, 0xf) &&
         literally_overlap(a.destination_port, b.destination_port, 0xf) &&
         literally_overlap(a.protocol, b.protocol, 0xff) &&
         literally_overlap(a.flags, b.flags, 0x3);
}

// Without a port condition a rule is read as one rule per protocol its field admits: against the
// literal test of every protocol, for every value under a few masks.
TEST(SwitchReading, EveryProtocolTheFieldAdmitsAgainstBruteForce) {
  for (const std::uint32_t mask : {0xffu, 0xfeu, 0xf0u, 0x81u, 0x80u, 0x01u}) {
    for (std::uint32_t value = 0; value <= 0xff; ++value) {
      const Field protocol{value & mask, mask};
      std::vector<std::uint32_t> admitted;
      for (std::uint32_t p = 0; p <= 0xff; ++p) {
        if ((p & mask) == protocol.value) admitted.push_back(p);
      }
      std::vector<NumberedRule> read;
      EXPECT_TRUE(ovs::append_switch_reading(1, rule_with(protocol, kAnyPort, kAnyPort), read));
      std::vector<std::uint32_t> protocols;
      for (const NumberedRule& r : read) {
        EXPECT_EQ(r.rule.protocol.mask, 0xffu);
        protocols.push_back(r.rule.protocol.value);
      }
      EXPECT_EQ(protocols, admitted) << value << "/" << mask;
    }
  }
}

// The indexed levels against the definition, over every earlier entry: one more than the
// deepest earlier entry that overlaps.
TEST(OverlapLevels, AreTheLongestChainsOfOverlappingEntries) {
  std::mt19937 random(18);
  for (int round = 0; round < 40; ++round) {
    std::vector<ImageEntry> image(static_cast<std::size_t>(round * 10 + 1));
    for (ImageEntry& entry : image) entry = random_entry(random);
    const std::vector<std::uint32_t> levels = ovs::overlap_levels(image);
    ASSERT_EQ(levels.size(), image.size());
    std::vector<std::uint32_t> expected(image.size());
    for (std::size_t j = 0; j < image.size(); ++j) {
      std::uint32_t deepest = 0;
      for (std::size_t i = 0; i < j; ++i) {
        if (literally_overlap(image[i], image[j])) deepest = std::max(deepest, expected[i]);
      }
      expected[j] = deepest + 1;
    }
    EXPECT_EQ(levels, expected) << "round " << round;
  }
}

// The same over whole 32-bit addresses, prefixes of every length around a few addresses, so that
// the tries part and join at every depth: against the definition with the plain ternary test.
TEST(OverlapLevels, AtEveryPrefixLength) {
  const auto meet = [](const Ternary& a, const Ternary& b) {
    return ((a.value ^ b.value) & a.mask & b.mask) == 0;
  };
  std::mt19937 random(25);
  const std::uint32_t bases[] = {0x0a000000, 0x0a0000ff, 0x0a008000, 0xc0a80101, 0x0b000000};
  const auto address = [&] {
    const int length = static_cast<int>(random() % 33);
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    const auto value =
        static_cast<std::uint32_t>(bases[random() % 5] ^ (random() % 4 == 0 ? random() & 0xff : 0));
    return Ternary{value & mask, mask};
  };
  std::vector<ImageEntry> image(3000);
  for (ImageEntry& entry : image) {
    entry = {
        1,      Action::in, address(), address(), {static_cast<std::uint32_t>(random() & 3), 3},
        {0, 0}, {6, 0xff},  {0, 0}};
  }
  const std::vector<std::uint32_t> levels = ovs::overlap_levels(image);
  std::vector<std::uint32_t> expected(image.size());
  for (std::size_t j = 0; j < image.size(); ++j) {
    std::uint32_t deepest = 0;
    for (std::size_t i = 0; i < j; ++i) {
      const ImageEntry &a = image[i], &b = image[j];
      if (meet(a.source_ip, b.source_ip) && meet(a.destination_ip, b.destination_ip) &&
          meet(a.source_port, b.source_port)) {
        deepest = std::max(deepest, expected[i]);
      }
    }
    expected[j] = deepest + 1;
  }
  EXPECT_EQ(levels, expected);
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 20u);
}

TEST(OverlapLevels, PrioritiesKeepTheOrderOfOverlappingEntries) {
  std::mt19937 random(7);
  std::vector<ImageEntry> image(300);
  for (ImageEntry& entry : image) entry = random_entry(random);
  const std::vector<std::uint32_t> priorities = ovs::priorities(image);
  std::uint32_t highest = 0;
  for (std::size_t j = 0; j < image.size(); ++j) {
    ASSERT_GE(priorities[j], 1u);
    highest = std::max(highest, priorities[j]);
    for (std::size_t i = 0; i < j; ++i) {
      if (literally_overlap(image[i], image[j])) {
        ASSERT_GT(priorities[i], priorities[j]);
      }
    }
  }
  EXPECT_EQ(highest, *std::max_element(priorities.begin(), priorities.end()));
  EXPECT_GT(highest, 1u);
  // Some entry sits at every level from 1 to the highest.
  for (std::uint32_t level = 1; level <= highest; ++level) {
    EXPECT_NE(std::find(priorities.begin(), priorities.end(), level), priorities.end()) << level;
  }
}

TEST(OverlapLevels, EntriesThatDoNotOverlapShareOneLevel) {
  std::vector<ImageEntry> image;
  for (std::uint32_t port = 0; port < 1000; ++port) {
    // Distinct destination ports, then distinct protocols, then distinct source prefixes.
    image.push_back({port, Action::in, {0, 0}, {0, 0}, {0, 0}, {port, 0xffff}, {6, 0xff}, {0, 0}});
  }
  image.push_back({1, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {17, 0xff}, {0, 0}});
  image.push_back(
      {1, Action::out, {0x0a000000, 0xff000000}, {0, 0}, {0, 0}, {0, 0}, {1, 0xff}, {0, 0}});
  image.push_back(
      {1, Action::in, {0x0b000000, 0xff000000}, {0, 0}, {0, 0}, {0, 0}, {1, 0xff}, {0, 0}});
  EXPECT_EQ(ovs::priorities(image), std::vector<std::uint32_t>(image.size(), 1));
}

// Each of n identical entries overlaps every earlier one: n levels, and 65,535 at most.
TEST(OverlapLevels, MoreThanOpenVswitchsPrioritiesIsAnError) {
  const ImageEntry entry{1, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {6, 0xff}, {0, 0}};
  std::vector<ImageEntry> image(65535, entry);
  const std::vector<std::uint32_t> priorities = ovs::priorities(image);
  EXPECT_EQ(priorities.front(), 65535u);
  EXPECT_EQ(priorities.back(), 1u);
  image.push_back(entry);
  try {
    ovs::priorities(image);
    ADD_FAILURE() << "65,536 levels taken";
  } catch (const ovs::TooManyLevels& error) {
    EXPECT_EQ(std::string(error.what()),
              "the image needs 65536 priority levels to keep the order of its overlapping "
              "entries, more than the 65535 Open vSwitch has above priority 0");
  }
}

constexpr LevelLimit kSwitchLimit{ovs::kMaxLevels, "Open vSwitch has above priority 0"};

// Whether the priorities keep the order of every overlapping pair, checked pair by pair.
testing::AssertionResult keep_first_match_order(const std::vector<ImageEntry>& image,
                                                const std::vector<std::uint32_t>& priorities) {
  if (priorities.size() != image.size()) return testing::AssertionFailure() << "a priority short";
  for (std::size_t j = 0; j < image.size(); ++j) {
    if (priorities[j] < 1) return testing::AssertionFailure() << "priority 0 at " << j;
    for (std::size_t i = 0; i < j; ++i) {
      if (literally_overlap(image[i], image[j]) && priorities[i] <= priorities[j]) {
        return testing::AssertionFailure()
               << "entries " << i << " and " << j << " overlap at priorities " << priorities[i]
               << " and " << priorities[j];
      }
    }
  }
  return testing::AssertionSuccess();
}

// Out of work at every entry in turn (a floor of k units and none per entry runs out after
// about k units of the index's work), the levels still keep every overlapping pair's order,
// against the pair-by-pair oracle; the entries before the point keep their exact levels, and
// the levels are never fewer than the exact ones.
TEST(PriorityLevelsOutOfWork, KeepTheFirstMatchOrderFromWhereverTheyRunOut) {
  std::mt19937 random(32);
  for (int round = 0; round < 30; ++round) {
    std::vector<ImageEntry> image(static_cast<std::size_t>(round * 7 + 3));
    for (ImageEntry& entry : image) entry = random_entry(random);
    const std::vector<std::uint32_t> exact = overlap_levels(image);
    const std::uint32_t exact_levels = *std::max_element(exact.begin(), exact.end());
    bool ran_out = false;
    for (std::uint64_t floor = 0; floor <= 40 * image.size(); floor += 1 + floor / 4) {
      const PriorityLevels levels = priority_levels(image, kSwitchLimit, 0, floor);
      ASSERT_TRUE(keep_first_match_order(image, levels.priorities))
          << "round " << round << ", floor " << floor;
      ASSERT_LE(levels.run_level_entries, image.size());
      ASSERT_EQ(levels.levels,
                *std::max_element(levels.priorities.begin(), levels.priorities.end()));
      EXPECT_GE(levels.levels, exact_levels);
      const std::size_t indexed = image.size() - levels.run_level_entries;
      for (std::size_t i = 0; i < indexed; ++i) {
        ASSERT_EQ(levels.levels + 1 - levels.priorities[i], exact[i]) << round << " " << i;
      }
      ran_out = ran_out || levels.run_level_entries > 0;
    }
    EXPECT_TRUE(ran_out) << round;
    EXPECT_EQ(priority_levels(image, kSwitchLimit).run_level_entries, 0u) << round;
  }
}

// An antichain of port ranges, [3k, 255] x [0, 3k] as prefix entries: every pair of rules
// overlaps and none holds another. Its exact levels take about n^2 / 2 comparisons; a tiny bound
// gives it runs instead, in the same order.
TEST(PriorityLevelsOutOfWork, AnAntichainRunsOutOfATinyBoundAndKeepsItsOrder) {
  std::vector<ImageEntry> image;
  for (std::uint32_t k = 1; k <= 60; ++k) {
    const std::uint32_t low = (k * 37) % 61 * 4;  // shuffled
    for (const Entry& source : encode(Scheme::prefix, 8, low, 255)) {
      for (const Entry& destination : encode(Scheme::prefix, 8, 0, low)) {
        image.push_back(
            {k,
             Action::in,
             {0, 0},
             {0, 0},
             {static_cast<std::uint32_t>(source.value), static_cast<std::uint32_t>(source.mask)},
             {static_cast<std::uint32_t>(destination.value),
              static_cast<std::uint32_t>(destination.mask)},
             {6, 0xff},
             {0, 0}});
      }
    }
  }
  const auto overlap = [](const ImageEntry& a, const ImageEntry& b) {
    return overlaps(a.source_port, b.source_port) &&
           overlaps(a.destination_port, b.destination_port);
  };
  const PriorityLevels exact = priority_levels(image, kSwitchLimit);
  EXPECT_EQ(exact.run_level_entries, 0u);
  const PriorityLevels bounded = priority_levels(image, kSwitchLimit, 1, 100);
  EXPECT_GT(bounded.run_level_entries, image.size() / 2);
  EXPECT_GE(bounded.levels, exact.levels);
  for (std::size_t j = 0; j < image.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (overlap(image[i], image[j])) {
        ASSERT_GT(bounded.priorities[i], bounded.priorities[j]) << i << " " << j;
      }
    }
  }
}

// Out of work, consecutive entries that overlap none of their run share its level, up to
// kLevelRunLength of them; an entry that overlaps one of the run starts the next.
TEST(PriorityLevelsOutOfWork, RunsOfEntriesThatDoNotOverlapShareALevel) {
  std::vector<ImageEntry> image;
  const std::uint32_t count = 2 * kLevelRunLength + 2;
  for (std::uint32_t port = 0; port < count; ++port) {
    image.push_back({port, Action::in, {0, 0}, {0, 0}, {0, 0}, {port, 0xffff}, {6, 0xff}, {0, 0}});
  }
  image.push_back(image.back());  // overlaps the entry before it: a run of its own
  const PriorityLevels levels = priority_levels(image, kSwitchLimit, 0, 0);
  // The index takes the first entry or two before its work is over the bound of 0.
  const std::size_t indexed = image.size() - levels.run_level_entries;
  ASSERT_GE(indexed, 1u);
  ASSERT_LE(indexed, 2u);
  std::vector<std::uint32_t> expected_levels(indexed, 1);
  for (std::size_t i = indexed; i < count; ++i) {
    expected_levels.push_back(2 + static_cast<std::uint32_t>((i - indexed) / kLevelRunLength));
  }
  expected_levels.push_back(expected_levels.back() + 1);
  EXPECT_EQ(levels.levels, expected_levels.back());
  std::vector<std::uint32_t> expected;
  for (const std::uint32_t level : expected_levels) expected.push_back(levels.levels + 1 - level);
  EXPECT_EQ(levels.priorities, expected);
}

// Out of work with more levels than Open vSwitch has: refused, the message saying how far the
// levels were found.
TEST(PriorityLevelsOutOfWork, MoreThanOpenVswitchsPrioritiesIsStillAnError) {
  const ImageEntry entry{1, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {6, 0xff}, {0, 0}};
  std::vector<ImageEntry> image(65535, entry);
  EXPECT_EQ(priority_levels(image, kSwitchLimit, 0, 0).levels, 65535u);
  image.push_back(entry);
  try {
    priority_levels(image, kSwitchLimit, 0, 0);
    ADD_FAILURE() << "65,536 levels taken";
  } catch (const ovs::TooManyLevels& error) {
    EXPECT_EQ(std::string(error.what()),
              "the image takes 65536 priority levels to keep the order of its overlapping "
              "entries as far as the work bound lets them be found, more than the 65535 Open "
              "vSwitch has above priority 0");
  }
}

// An nftables chain's rules as Open vSwitch reads them: a rule that takes no flows (a port
// condition on ICMP) and a rule the reader refuses (left out under skip_unsupported) are each
// counted once, wherever they stand in the chain, the last place too.
TEST(SwitchImage, NftRulesWithoutFlowsAreCountedWhereverTheyStand) {
  const std::string accepted =
      R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, )"
      R"("right": 80}})";
  const std::string no_flows =
      R"({"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": "icmp"}}, )"
      R"({"match": {"op": "==", "left": {"payload": {"base": "th", "offset": 16, "len": 16}}, )"
      R"("right": 443}})";
  const std::string refused =
      R"({"match": {"op": "==", "left": {"meta": {"key": "skuid"}}, "right": 1000}})";
  const std::vector<std::vector<std::string>> chains = {{accepted, no_flows, refused},
                                                        {accepted, refused, no_flows},
                                                        {no_flows, refused, accepted},
                                                        {refused, no_flows, accepted},
                                                        {accepted, no_flows},
                                                        {accepted, refused},
                                                        {no_flows},
                                                        {accepted, accepted, no_flows}};
  for (const std::vector<std::string>& chain : chains) {
    std::string document = R"({"nftables": [{"metainfo": {"json_schema_version": 1}}, )"
                           R"({"table": {"family": "ip", "name": "t", "handle": 1}}, )"
                           R"({"chain": {"family": "ip", "table": "t", "name": "c", "handle": 1}})";
    std::uint64_t handle = 2, dropped = 0, skipped = 0, kept = 0;
    for (const std::string& matches : chain) {
      document += R"(, {"rule": {"family": "ip", "table": "t", "chain": "c", "handle": )" +
                  std::to_string(handle++) + R"(, "expr": [)" + matches +
                  R"(, {"accept": null}]}})";
      if (matches == no_flows) ++dropped;
      if (matches == refused) ++skipped;
      if (matches == accepted) ++kept;
    }
    document += "]}";
    std::istringstream in(document);
    RuleOptions options;
    options.input = InputFormat::nft;
    options.skip_unsupported = true;
    const ovs::SwitchImage image = ovs::switch_image(in, "chain", Scheme::split, options);
    SCOPED_TRACE(document);
    EXPECT_EQ(image.dropped_rules, dropped);
    ASSERT_TRUE(image.chain.has_value());
    EXPECT_EQ(image.chain->unsupported_rules, skipped);
    EXPECT_EQ(image.chain->skipped.size(), skipped);
    EXPECT_EQ(image.chain->input_rules, chain.size());
    // The chain's end (one past its last rule) always takes its entry; the rules' own entries
    // come from the kept rules only.
    std::uint64_t rule_entries = 0;
    for (const ImageEntry entry : image.entries) {
      if (entry.rule <= chain.size()) ++rule_entries;
    }
    EXPECT_EQ(rule_entries > 0, kept > 0);
    ASSERT_FALSE(image.entries.empty());
    EXPECT_EQ(image.entries[image.entries.size() - 1].rule, chain.size() + 1);
  }
}

// The README's table of flows and priority levels on the shared sets: the compiled image's
// (which must not grow, as in compiled_counts_test.cpp; its levels are pinned with its flows),
// the file-order image's and prefix expansion's.
struct SharedFlows {
  const char* file;
  std::size_t compiled, compiled_levels, file_order, file_order_levels, prefix, prefix_levels;
};

constexpr SharedFlows kSharedFlows[] = {
    {"classbench-acl1.txt", 3399, 27, 3711, 38, 3937, 32},
    {"classbench-fw1.txt", 6016, 144, 8614, 113, 11195, 86},
    {"classbench-ipc1.txt", 10637, 133, 10970, 123, 11305, 122},
};

TEST(SwitchImage, FlowsAndLevelsOfTheSharedSets) {
  for (const SharedFlows& set : kSharedFlows) {
    SCOPED_TRACE(set.file);
    const std::string path = std::string(SPLITCODING_SHARED_DATA) + "/" + set.file;
    const auto flows = [&](Scheme scheme, Order order) {
      std::ifstream in(path);
      RuleOptions options;
      options.order = order;
      return ovs::switch_image(in, set.file, scheme, options);
    };
    if (!std::ifstream(path)) GTEST_SKIP() << "no shared " << set.file << " beside the worktree";
    const ovs::SwitchImage compiled = flows(Scheme::split, Order::compiled);
    EXPECT_LE(compiled.entries.size(), set.compiled) << "the compiled flows grew";
    if (compiled.entries.size() == set.compiled) {
      EXPECT_EQ(compiled.levels, set.compiled_levels);
    } else {
      std::cout << set.file << ": the compiled flows shrank from " << set.compiled << " to "
                << compiled.entries.size() << " on " << compiled.levels
                << " levels: update the pinned figures (and the README's table)\n";
    }
    const ovs::SwitchImage file_order = flows(Scheme::split, Order::file);
    EXPECT_EQ(file_order.entries.size(), set.file_order);
    EXPECT_EQ(file_order.levels, set.file_order_levels);
    const ovs::SwitchImage prefix = flows(Scheme::prefix, Order::compiled);
    EXPECT_EQ(prefix.entries.size(), set.prefix);
    EXPECT_EQ(prefix.levels, set.prefix_levels);
    for (const ovs::SwitchImage* image : {&compiled, &file_order, &prefix}) {
      EXPECT_EQ(image->run_level_entries, 0u);
      EXPECT_EQ(image->fallback_rules, 0u);
    }
  }
}

struct FlowCase {
  ImageEntry entry;
  std::uint32_t priority, table;
  const char* flags_field;
  const char* line;
};

TEST(FlowLines, InTheSyntaxOfAddFlows) {
  const FlowCase cases[] = {
      {{5,
        Action::in,
        {0x0a000000, 0xff000000},
        {0xc0a80100, 0xffffff00},
        {0x400, 0xfc00},
        {80, 0xffff},
        {6, 0xff},
        {0x200, 0x200}},
       3,
       0,
       "pkt_mark",
       "table=0,priority=3,cookie=5,tcp,nw_src=10.0.0.0/8,nw_dst=192.168.1.0/24,"
       "tcp_src=0x400/0xfc00,tcp_dst=80,pkt_mark=0x200/0x200,actions=set_field:5->reg0,"
       "resubmit(,1)"},
      {{9, Action::out, {0x01020304, 0xffffffff}, {0, 0}, {0, 0}, {0, 0xffff}, {17, 0xff}, {0, 0}},
       1,
       4,
       "reg7",
       "table=4,priority=1,cookie=0,udp,nw_src=1.2.3.4/32,udp_dst=0,actions=set_field:0->reg0,"
       "resubmit(,5)"},
      {{65536, Action::in, {0, 0}, {0, 0}, {0x8000, 0x8000}, {0, 0}, {132, 0xff}, {0x1, 0xffff}},
       65535,
       253,
       "metadata",
       "table=253,priority=65535,cookie=65536,sctp,sctp_src=0x8000/0x8000,metadata=0x1/0xffff,"
       "actions=set_field:65536->reg0,resubmit(,254)"},
      {{2, Action::in, {0, 0}, {0xac100000, 0xfff00000}, {0, 0}, {0, 0}, {1, 0xff}, {0, 0}},
       2,
       0,
       "pkt_mark",
       "table=0,priority=2,cookie=2,ip,nw_proto=1,nw_dst=172.16.0.0/12,actions=set_field:2->reg0,"
       "resubmit(,1)"},
      {{3, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0x1000, 0x1000}},
       1,
       0,
       "pkt_mark",
       "table=0,priority=1,cookie=3,ip,pkt_mark=0x1000/0x1000,actions=set_field:3->reg0,"
       "resubmit(,1)"},
      // An address mask that is no prefix (not from a rule file, but a ternary field all the same).
      {{4, Action::in, {0x0a000001, 0xff0000ff}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
       1,
       0,
       "pkt_mark",
       "table=0,priority=1,cookie=4,ip,nw_src=10.0.0.1/255.0.0.255,actions=set_field:4->reg0,"
       "resubmit(,1)"},
  };
  for (const FlowCase& c : cases) {
    std::string line = "kept:";
    ovs::append_flow(line, c.entry, c.priority, {c.table, *ovs::flags_field(c.flags_field)});
    EXPECT_EQ(line, std::string("kept:") + c.line);
  }
}

TEST(FlowLines, EntriesOpenVswitchCannotMatchAreRefused) {
  const ovs::FlowTarget target{0, *ovs::flags_field("pkt_mark")};
  const ImageEntry cases[] = {
      {1, Action::in, {0, 0}, {0, 0}, {80, 0xffff}, {0, 0}, {1, 0xff}, {0, 0}},  // ICMP ports
      {1, Action::in, {0, 0}, {0, 0}, {0, 0}, {80, 0xffff}, {0, 0}, {0, 0}},     // no protocol
      {1, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {6, 0xfe}, {0, 0}},        // partial mask
      {std::uint64_t{1} << 32, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {6, 0xff}, {0, 0}},
  };
  for (const ImageEntry& entry : cases) {
    std::string line;
    EXPECT_THROW(ovs::append_flow(line, entry, 1, target), std::invalid_argument);
  }
}

// The flags of nftables rules, the packet's TCP flags, in tcp_flags: only in TCP entries, only
// its 12 bits.
TEST(FlowLines, TcpFlagsInTcpEntriesOnly) {
  const ovs::FlowTarget target{0, ovs::kTcpFlagsField};
  std::string line;
  ovs::append_flow(line,
                   {1, Action::in, {0, 0}, {0, 0}, {0, 0}, {80, 0xffff}, {6, 0xff}, {0x2, 0x12}}, 2,
                   target);
  EXPECT_EQ(line,
            "table=0,priority=2,cookie=1,tcp,tcp_dst=80,tcp_flags=0x2/0x12,actions=set_field:1->"
            "reg0,resubmit(,1)");
  const ImageEntry refused[] = {
      {1, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0x2, 0x2}},      // any protocol
      {1, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {17, 0xff}, {0x2, 0x2}},  // UDP
      {1, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {6, 0xff}, {0, 0x1000}},  // bit 12
  };
  for (const ImageEntry& entry : refused) {
    EXPECT_THROW(ovs::check_flow(entry, target), std::invalid_argument);
  }
  // Without flags any entry goes, the chain's end among them.
  EXPECT_NO_THROW(
      ovs::check_flow({3, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, target));
}

TEST(FlagsFields, PacketMarkRegistersAndMetadata) {
  for (const char* name : {"pkt_mark", "reg1", "reg9", "reg15", "metadata"}) {
    ASSERT_TRUE(ovs::flags_field(name).has_value()) << name;
    EXPECT_GE(ovs::flags_field(name)->bits, ovs::kRuleFlagsBits);
  }
  // reg0 carries the rule; the others do not exist, have no mask or hold too few bits.
  for (const char* name : {"reg0", "reg16", "tcp_flags", "in_port", "", "PKT_MARK"}) {
    EXPECT_FALSE(ovs::flags_field(name).has_value()) << name;
  }
}

// The names said in messages and help come from the table, the registers as one run.
TEST(FlagsFields, NamesSayTheRegistersAsARun) {
  EXPECT_EQ(ovs::flags_field_names(), "pkt_mark, reg1 to reg15, metadata");
}

}  // namespace
