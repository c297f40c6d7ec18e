// nftables rulesets read as rule sets: every test loads its own ruleset into a real nftables in a
// network namespace of its own, lists it with `nft -j list ruleset`, and hands that JSON to
// splitcoding. The figures must equal those of the same rules written out by hand in the
// ClassBench format; one lookup over the image must give every packet the chain position of the
// first rule that matches it, by a linear search over a plain description of the rules; rules a
// 5-tuple table cannot hold are refused by their handle, or left out under --skip-unsupported.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nftables.hpp"
#include "range/schemes.hpp"
#include "ruleset/rule_forms.hpp"
#include "support/packets.hpp"
#include "support/run_program.hpp"

namespace {

using nlohmann::json;
using testing_support::listed_ruleset;
using testing_support::Packet;
using testing_support::ProgramRun;
using testing_support::run_program;

// One rule of every kind the reader takes, in an inet table, so that an IPv6 match can be there.
const std::string kRuleset = R"(table inet t {
  chain c {
    type filter hook input priority 0; policy drop;
    ip saddr 10.0.0.0/8 ip daddr 192.168.1.1 tcp dport 22 counter accept
    ip saddr 10.0.0.1-10.0.0.6 udp sport { 53, 1000-2000 } drop
    ip daddr { 1.2.3.4, 5.6.0.0/16, 7.7.7.1-7.7.7.3 } meta l4proto { tcp, udp } th dport 80-90 accept
    ip protocol icmp accept
    ip protocol { 6, sctp } log reject
    ip protocol 1-3 counter
    tcp flags & (syn|ack) == syn accept
    tcp flags syn drop
    tcp flags { fin, rst } accept
    sctp sport 5 return
    tcp sport < 1024 tcp dport >= 1024 accept
    ip saddr 10.0.0.0/8 ip saddr 10.1.0.0/16 meta l4proto udp udp dport > 65000 accept
    ip protocol udp meta l4proto tcp accept
    ip6 saddr ::1 accept
    ip daddr 0.0.0.0/0 ip saddr 192.168.0.0/16 udp sport 0-65535 drop
    th sport 7 th dport 7 accept
    tcp dport { 22, 80, 443, 8000-8080 } ip saddr { 10.0.0.0/24, 10.0.1.0/24 } accept
  }
}
)";

// The same rules by hand in the ClassBench format, sets and ranges multiplied out (source
// address, destination address, source port, destination port, protocol, flags; the first
// varying slowest). Rule 6 has no verdict and decides nothing; rule 13 (UDP and TCP at once)
// matches nothing; rule 14 matches IPv6 only. Last, the chain's end: every packet, its policy.
const std::string kClassBench = R"(@10.0.0.0/8	192.168.1.1/32	0 : 65535	22 : 22	0x06/0xFF
@10.0.0.1/32	0.0.0.0/0	53 : 53	0 : 65535	0x11/0xFF
@10.0.0.1/32	0.0.0.0/0	1000 : 2000	0 : 65535	0x11/0xFF
@10.0.0.2/31	0.0.0.0/0	53 : 53	0 : 65535	0x11/0xFF
@10.0.0.2/31	0.0.0.0/0	1000 : 2000	0 : 65535	0x11/0xFF
@10.0.0.4/31	0.0.0.0/0	53 : 53	0 : 65535	0x11/0xFF
@10.0.0.4/31	0.0.0.0/0	1000 : 2000	0 : 65535	0x11/0xFF
@10.0.0.6/32	0.0.0.0/0	53 : 53	0 : 65535	0x11/0xFF
@10.0.0.6/32	0.0.0.0/0	1000 : 2000	0 : 65535	0x11/0xFF
@0.0.0.0/0	1.2.3.4/32	0 : 65535	80 : 90	0x06/0xFF
@0.0.0.0/0	1.2.3.4/32	0 : 65535	80 : 90	0x11/0xFF
@0.0.0.0/0	5.6.0.0/16	0 : 65535	80 : 90	0x06/0xFF
@0.0.0.0/0	5.6.0.0/16	0 : 65535	80 : 90	0x11/0xFF
@0.0.0.0/0	7.7.7.1/32	0 : 65535	80 : 90	0x06/0xFF
@0.0.0.0/0	7.7.7.1/32	0 : 65535	80 : 90	0x11/0xFF
@0.0.0.0/0	7.7.7.2/31	0 : 65535	80 : 90	0x06/0xFF
@0.0.0.0/0	7.7.7.2/31	0 : 65535	80 : 90	0x11/0xFF
@0.0.0.0/0	0.0.0.0/0	0 : 65535	0 : 65535	0x01/0xFF
@0.0.0.0/0	0.0.0.0/0	0 : 65535	0 : 65535	0x06/0xFF
@0.0.0.0/0	0.0.0.0/0	0 : 65535	0 : 65535	0x84/0xFF
@0.0.0.0/0	0.0.0.0/0	0 : 65535	0 : 65535	0x06/0xFF	0x0002/0x0012
@0.0.0.0/0	0.0.0.0/0	0 : 65535	0 : 65535	0x06/0xFF	0x0002/0x0002
@0.0.0.0/0	0.0.0.0/0	0 : 65535	0 : 65535	0x06/0xFF	0x0001/0x00FF
@0.0.0.0/0	0.0.0.0/0	0 : 65535	0 : 65535	0x06/0xFF	0x0004/0x00FF
@0.0.0.0/0	0.0.0.0/0	5 : 5	0 : 65535	0x84/0xFF
@0.0.0.0/0	0.0.0.0/0	0 : 1023	1024 : 65535	0x06/0xFF
@10.1.0.0/16	0.0.0.0/0	0 : 65535	65001 : 65535	0x11/0xFF
@192.168.0.0/16	0.0.0.0/0	0 : 65535	0 : 65535	0x11/0xFF
@0.0.0.0/0	0.0.0.0/0	7 : 7	7 : 7	0x00/0x00
@10.0.0.0/23	0.0.0.0/0	0 : 65535	22 : 22	0x06/0xFF
@10.0.0.0/23	0.0.0.0/0	0 : 65535	80 : 80	0x06/0xFF
@10.0.0.0/23	0.0.0.0/0	0 : 65535	443 : 443	0x06/0xFF
@10.0.0.0/23	0.0.0.0/0	0 : 65535	8000 : 8080	0x06/0xFF
@0.0.0.0/0	0.0.0.0/0	0 : 65535	0 : 65535	0x00/0x00
)";

// --- A plain description of the rules above, for the linear search: each field a list of
// inclusive spans (nullopt: anything), the flags a list of value/mask tests.
struct Span {
  std::uint32_t low, high;
};
struct FlagTest {
  std::uint32_t value, mask;
};
using Spans = std::optional<std::vector<Span>>;
using FlagTests = std::optional<std::vector<FlagTest>>;

struct RuleSpec {
  Spans source_ip, destination_ip, source_port, destination_port, protocol;
  FlagTests flags;
  std::string verdict;
  bool ipv6_only = false;
};

constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}
std::vector<Span> one(std::uint32_t value) {
  return {{value, value}};
}

const std::vector<RuleSpec>& rule_specs() {
  static const std::vector<RuleSpec> specs{
      {{{{ip(10, 0, 0, 0), ip(10, 255, 255, 255)}}},
       one(ip(192, 168, 1, 1)),
       {},
       one(22),
       one(6),
       {},
       "accept"},
      {{{{ip(10, 0, 0, 1), ip(10, 0, 0, 6)}}},
       {},
       {{{53, 53}, {1000, 2000}}},
       {},
       one(17),
       {},
       "drop"},
      {{},
       {{{ip(1, 2, 3, 4), ip(1, 2, 3, 4)},
         {ip(5, 6, 0, 0), ip(5, 6, 255, 255)},
         {ip(7, 7, 7, 1), ip(7, 7, 7, 3)}}},
       {},
       {{{80, 90}}},
       {{{6, 6}, {17, 17}}},
       {},
       "accept"},
      {{}, {}, {}, {}, one(1), {}, "accept"},
      {{}, {}, {}, {}, {{{6, 6}, {132, 132}}}, {}, "reject"},
      {{}, {}, {}, {}, {{{1, 3}}}, {}, "continue"},
      {{}, {}, {}, {}, one(6), {{{0x02, 0x12}}}, "accept"},
      {{}, {}, {}, {}, one(6), {{{0x02, 0x02}}}, "drop"},
      {{}, {}, {}, {}, one(6), {{{0x01, 0xff}, {0x04, 0xff}}}, "accept"},
      {{}, {}, one(5), {}, one(132), {}, "return"},
      {{}, {}, {{{0, 1023}}}, {{{1024, 65535}}}, one(6), {}, "accept"},
      {{{{ip(10, 1, 0, 0), ip(10, 1, 255, 255)}}},
       {},
       {},
       {{{65001, 65535}}},
       one(17),
       {},
       "accept"},
      {{}, {}, {}, {}, std::vector<Span>{}, {}, "accept"},
      {{}, {}, {}, {}, {}, {}, "accept", true},
      {{{{ip(192, 168, 0, 0), ip(192, 168, 255, 255)}}}, {}, {}, {}, one(17), {}, "drop"},
      {{}, {}, one(7), one(7), {}, {}, "accept"},
      {{{{ip(10, 0, 0, 0), ip(10, 0, 1, 255)}}},
       {},
       {},
       {{{22, 22}, {80, 80}, {443, 443}, {8000, 8080}}},
       one(6),
       {},
       "accept"},
  };
  return specs;
}

bool in_spans(const Spans& spans, std::uint32_t value) {
  return !spans || std::any_of(spans->begin(), spans->end(), [value](const Span& s) {
    return s.low <= value && value <= s.high;
  });
}

bool holds(const RuleSpec& rule, const Packet& p) {
  const bool flags_hold = !rule.flags || std::any_of(rule.flags->begin(), rule.flags->end(),
                                                     [&p](const FlagTest& test) {
                                                       return (p.flags & test.mask) == test.value;
                                                     });
  // A rule without a verdict never decides a packet.
  return !rule.ipv6_only && rule.verdict != "continue" && in_spans(rule.source_ip, p.source_ip) &&
         in_spans(rule.destination_ip, p.destination_ip) &&
         in_spans(rule.source_port, p.source_port) &&
         in_spans(rule.destination_port, p.destination_port) &&
         in_spans(rule.protocol, p.protocol) && flags_hold;
}

// The chain position (from 1) of the first rule that holds the packet; for none, the chain's
// end, one past its last rule.
std::uint64_t first_rule(const Packet& packet) {
  const std::vector<RuleSpec>& specs = rule_specs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (holds(specs[i], packet)) return i + 1;
  }
  return specs.size() + 1;
}

// --- Points at and around every end.

void add_span_points(const Spans& spans, std::uint32_t max, std::set<std::uint32_t>& points) {
  points.insert({0, max});
  if (!spans) return;
  for (const Span& span : *spans) {
    for (const std::uint32_t end : {span.low, span.high}) {
      // The ends of every aligned block holding an end: where any prefix cover's entries begin
      // and end.
      for (std::uint32_t bits = 0; bits <= 32; ++bits) {
        const std::uint32_t low_bits = bits == 32 ? ~0u : (1u << bits) - 1;
        const std::uint32_t first = end & ~low_bits, last = first | low_bits;
        for (const std::uint32_t key : {first - 1, first, last, last + 1}) {
          if (key <= max && (first != 0 || key != first - 1)) points.insert(key);
        }
      }
    }
  }
}

struct Points {
  std::set<std::uint32_t> source_ip, destination_ip, source_port, destination_port, protocol, flags;
};

Points points_of_rules() {
  Points points;
  for (const RuleSpec& rule : rule_specs()) {
    add_span_points(rule.source_ip, 0xffffffff, points.source_ip);
    add_span_points(rule.destination_ip, 0xffffffff, points.destination_ip);
    add_span_points(rule.source_port, 65535, points.source_port);
    add_span_points(rule.destination_port, 65535, points.destination_port);
    add_span_points(rule.protocol, 255, points.protocol);
  }
  points.protocol.insert({6, 17, 132});
  points.flags = {0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x12, 0x13, 0x80, 0xff};
  return points;
}

// Packets at and around every end: one inside each rule, moved along one field at a time over
// every point of that field; then random picks of points in every field.
std::vector<Packet> packets() {
  const Points points = points_of_rules();
  std::set<Packet> all;
  const auto first = [](const Spans& spans, std::uint32_t fallback) {
    return spans && !spans->empty() ? spans->front().low : fallback;
  };
  for (const RuleSpec& rule : rule_specs()) {
    const Packet base{first(rule.source_ip, 0),   first(rule.destination_ip, 0),
                      first(rule.source_port, 0), first(rule.destination_port, 0),
                      first(rule.protocol, 6),    rule.flags ? rule.flags->front().value : 0};
    for (const auto& [member, set] :
         {std::pair{&Packet::source_ip, &points.source_ip},
          std::pair{&Packet::destination_ip, &points.destination_ip},
          std::pair{&Packet::source_port, &points.source_port},
          std::pair{&Packet::destination_port, &points.destination_port},
          std::pair{&Packet::protocol, &points.protocol},
          std::pair{&Packet::flags, &points.flags}}) {
      for (const std::uint32_t value : *set) {
        Packet packet = base;
        packet.*member = value;
        all.insert(packet);
      }
    }
  }
  std::mt19937 random(26);
  const auto pick = [&random](const std::set<std::uint32_t>& set) {
    return *std::next(set.begin(),
                      std::uniform_int_distribution<std::size_t>(0, set.size() - 1)(random));
  };
  for (int i = 0; i < 20000; ++i) {
    all.insert({pick(points.source_ip), pick(points.destination_ip), pick(points.source_port),
                pick(points.destination_port), pick(points.protocol), pick(points.flags)});
  }
  return {all.begin(), all.end()};
}

// --- Running splitcoding on a listing.

const std::string& listing() {
  static const std::string json = listed_ruleset(kRuleset);
  return json;
}

// The handles of the chain's rules, in chain order, as nft listed them.
std::vector<std::uint64_t> handles(const std::string& listed) {
  std::vector<std::uint64_t> found;
  const json document = json::parse(listed);
  for (const json& element : document["nftables"]) {
    if (element.contains("rule")) found.push_back(element["rule"]["handle"].get<std::uint64_t>());
  }
  return found;
}

json run_json(const std::string& arguments, const std::string& input) {
  const ProgramRun run = run_program(arguments, input);
  EXPECT_EQ(run.status, 0) << arguments << ": " << run.err;
  return json::parse(run.out);
}

std::uint32_t hex(const json& value) {
  return static_cast<std::uint32_t>(std::stoull(value.get<std::string>(), nullptr, 16));
}

struct JsonEntry {
  std::uint64_t rule;
  bool in;
  std::array<splitcoding::Ternary, 6> fields;
  std::uint64_t handle;
  std::string verdict;
};

TEST(NftRuleset, FiguresEqualThoseOfTheSameRulesInTheClassBenchFormat) {
  for (const std::string options :
       {"--lookup single", "--lookup per-rule", "--lookup single --range-checkers 3"}) {
    json nft = run_json("rules --input nft --format json " + options + " -", listing());
    const json classbench = run_json("rules --format json " + options + " -", kClassBench);
    ASSERT_EQ(nft.size(), 1u);
    EXPECT_EQ(nft[0]["input"], "nft");
    EXPECT_EQ(nft[0]["chain"], "inet/t/c");
    EXPECT_EQ(nft[0]["input_rules"], 17);
    EXPECT_EQ(nft[0]["ipv6_only_rules"], 1);
    EXPECT_EQ(nft[0]["unsupported_rules"], 0);
    EXPECT_EQ(nft[0]["verdicts"],
              json::parse(R"({"accept": 10, "drop": 3, "reject": 1, "return": 1, "continue": 1})"));
    EXPECT_EQ(nft[0]["non_terminal_rules"], 1);
    EXPECT_EQ(nft[0]["policy"], "drop");
    EXPECT_EQ(nft[0]["type"], "filter");
    EXPECT_EQ(nft[0]["hook"], "input");
    for (const char* key :
         {"input", "chain", "input_rules", "ipv6_only_rules", "unsupported_rules", "verdicts",
          "non_terminal_rules", "policy", "type", "hook", "jump_rules"}) {
      nft[0].erase(key);
    }
    EXPECT_EQ(nft, classbench) << options;
    EXPECT_EQ(nft[0]["rules"], 34);
  }
  // The image with range checkers, assigned over the rules the chain multiplies out.
  const std::string checkers = "tcam --scheme prefix --range-checkers 3 -";
  const ProgramRun nft_image = run_program(checkers + " --input nft", listing());
  EXPECT_EQ(nft_image.status, 0) << nft_image.err;
  // The same entries, numbered by chain position rather than by line.
  const auto without_rule_numbers = [](const std::string& image) {
    std::istringstream lines(image);
    std::string kept;
    for (std::string line; std::getline(lines, line);) kept += line.substr(line.find(' ')) + '\n';
    return kept;
  };
  const std::string classbench_image = run_program(checkers, kClassBench).out;
  EXPECT_NE(classbench_image.find(" 0x2/0x2\n"), std::string::npos) << "no checker bits";
  EXPECT_EQ(without_rule_numbers(nft_image.out), without_rule_numbers(classbench_image));
  const ProgramRun text = run_program("rules --input nft -", listing());
  EXPECT_NE(text.out.find("\nnft chain inet/t/c: 17 rules, left out 1 IPv6-only and 0 "
                          "unsupported; verdicts accept 10, drop 3, reject 1, return 1, "
                          "continue 1\nnft chain rules without a verdict, left out (they never "
                          "decide a packet): 1\nnft chain end: policy drop (type filter, hook "
                          "input)\n"),
            std::string::npos)
      << text.out;
}

TEST(NftRuleset, OneLookupOverTheImageFindsTheFirstRuleOfTheChain) {
  const std::vector<std::uint64_t> handle = handles(listing());
  ASSERT_EQ(handle.size(), rule_specs().size());
  const std::vector<Packet> all = packets();
  for (const splitcoding::SchemeInfo& scheme : splitcoding::kSchemes) {
    if (!splitcoding::has_rule_level_image(scheme.scheme)) continue;
    const json image = run_json(
        "tcam --input nft --format json --scheme " + std::string(scheme.name) + " -", listing());
    std::vector<JsonEntry> entries;
    for (const json& e : image) {
      JsonEntry& entry = entries.emplace_back();
      entry.rule = e["rule"].get<std::uint64_t>();
      entry.in = e["action"] == "in";
      std::size_t i = 0;
      for (const char* field : {"source_ip", "destination_ip", "source_port", "destination_port",
                                "protocol", "flags"}) {
        entry.fields[i++] = {hex(e[field]["value"]), hex(e[field]["mask"])};
      }
      entry.handle = e["handle"].get<std::uint64_t>();
      entry.verdict = e["verdict"].get<std::string>();
      ASSERT_GE(entry.rule, 1u);
      ASSERT_LE(entry.rule, handle.size() + 1);
      if (entry.rule == handle.size() + 1) {  // the chain's end
        EXPECT_EQ(entry.handle, 0u);
        EXPECT_EQ(entry.verdict, "drop");
        continue;
      }
      EXPECT_NE(rule_specs()[entry.rule - 1].verdict, "continue");
      EXPECT_EQ(entry.handle, handle[entry.rule - 1]);
      EXPECT_EQ(entry.verdict, rule_specs()[entry.rule - 1].verdict);
    }
    std::size_t mismatches = 0;
    for (const Packet& packet : all) {
      const Packet key = testing_support::as_looked_up(packet, scheme.key);
      const std::array<std::uint32_t, 6> values{key.source_ip,   key.destination_ip,
                                                key.source_port, key.destination_port,
                                                key.protocol,    key.flags};
      std::uint64_t found = 0;
      for (const JsonEntry& entry : entries) {
        bool match = true;
        for (std::size_t i = 0; i < 6 && match; ++i) {
          match = (values[i] & entry.fields[i].mask) == entry.fields[i].value;
        }
        if (match) {
          found = entry.in ? entry.rule : 0;
          break;
        }
      }
      const std::uint64_t expected = first_rule(packet);
      if (found != expected && ++mismatches <= 5) {
        ADD_FAILURE() << scheme.name << ": packet " << packet.source_ip << " "
                      << packet.destination_ip << " " << packet.source_port << " "
                      << packet.destination_port << " " << packet.protocol << " " << packet.flags
                      << " got rule " << found << ", the chain's first is " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0u) << scheme.name << " over " << all.size() << " packets";
  }
}

// Each kind of rule a 5-tuple table cannot hold, after a rule that it can, and what the one line
// of the refusal must say.
struct Refusal {
  std::string rule, says;
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases{
      {"meta skuid 0 accept", "the match on meta skuid"},
      {"fib daddr type local accept", "the match on fib"},
      {"ip dscp 5 accept", "the match on ip dscp"},
      {"ip ttl 5 accept", "the match on ip ttl"},
      {"ct status dnat accept", "the match on ct status"},
      {"iifname \"eth*\" accept", "the wildcard interface name \"eth*\" on iifname"},
      {"meta mark 5 accept", "the match on meta mark"},
      {"ip length 100 accept", "the match on ip length"},
      {"limit rate 5/second accept", "'limit' (a match on the packet rate)"},
      {"ip daddr & 255.0.0.255 == 10.0.0.1 accept", "the bitwise match on ip daddr"},
  };
  return cases;
}

std::string ruleset_with(const std::string& rule) {
  return "table ip f {\n  set ports {\n    type inet_service\n    elements = { 1, 2 }\n  }\n"
         "  chain other {\n  }\n  chain c {\n    tcp dport 22 accept\n    " +
         rule + "\n    udp dport 53 accept\n  }\n}\n";
}

TEST(NftRuleset, RefusesEachUnsupportedRuleNamingItsHandle) {
  for (const Refusal& refusal : refusals()) {
    const std::string listed = listed_ruleset(ruleset_with(refusal.rule));
    const std::uint64_t handle = handles(listed).at(1);
    for (const std::string command : {"rules", "tcam", "tcam --format ovs"}) {
      const ProgramRun run = run_program(command + " --input nft --chain f/c -", listed);
      EXPECT_EQ(run.status, 1) << refusal.rule << ": " << run.err;
      EXPECT_EQ(run.out, "") << refusal.rule;
      EXPECT_TRUE(run.err.starts_with("splitcoding: -: handle " + std::to_string(handle) + ": " +
                                      refusal.says))
          << refusal.rule << ": " << run.err;
      EXPECT_TRUE(run.err.ends_with(" is not supported\n")) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
}

TEST(NftRuleset, SkipUnsupportedLeavesTheRulesOutAndNamesThem) {
  std::string rules;
  for (const Refusal& refusal : refusals()) rules += refusal.rule + "\n    ";
  const std::string listed = listed_ruleset(ruleset_with(rules));
  const std::vector<std::uint64_t> handle = handles(listed);
  ASSERT_EQ(handle.size(), refusals().size() + 2);
  const ProgramRun run =
      run_program("rules --input nft --skip-unsupported --format json -", listed);
  ASSERT_EQ(run.status, 0) << run.err;
  const json figures = json::parse(run.out)[0];
  EXPECT_EQ(figures["input_rules"], refusals().size() + 2);
  EXPECT_EQ(figures["unsupported_rules"], refusals().size());
  EXPECT_EQ(figures["rules"], 3);  // the chain's end too
  EXPECT_EQ(figures["verdicts"]["accept"], 2);
  std::string expected;
  for (std::size_t i = 0; i < refusals().size(); ++i) {
    expected += "splitcoding: -: left out handle " + std::to_string(handle[i + 1]) + ": " +
                refusals()[i].says;
    const ProgramRun alone =
        run_program("rules --input nft -", listed_ruleset(ruleset_with(refusals()[i].rule)));
    // The same reason as the refusal gives.
    expected += alone.err.substr(alone.err.find(refusals()[i].says) + refusals()[i].says.size());
  }
  EXPECT_EQ(run.err, expected);
  // The rules left keep their chain positions: the UDP rule is the last one, then the end.
  const json image = run_json("tcam --input nft --skip-unsupported --format json -", listed);
  std::set<std::uint64_t> numbers;
  for (const json& entry : image) numbers.insert(entry["rule"].get<std::uint64_t>());
  EXPECT_EQ(numbers, (std::set<std::uint64_t>{1, refusals().size() + 2, refusals().size() + 3}));
}

TEST(NftRuleset, SeveralChainsNeedChain) {
  const std::string listed = listed_ruleset(R"(table ip t {
  chain c {
    tcp dport 1 accept
  }
}
table inet t {
  chain c {
    tcp dport 2 accept
  }
  chain empty {
  }
}
table ip u {
  chain d {
    tcp dport 3 drop
    tcp dport 4 drop
  }
}
)");
  const ProgramRun run = run_program("rules --input nft -", listed);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "splitcoding: -: several chains have rules; name the one to read with --chain: "
            "ip/t/c, inet/t/c, u/d (see 'splitcoding rules --help')\n");
  for (const auto& [chain, rules, dport] :
       {std::tuple{"ip/t/c", 2, 1}, std::tuple{"inet/t/c", 2, 2}, std::tuple{"u/d", 3, 3},
        std::tuple{"ip/u/d", 3, 3}, std::tuple{"inet/t/empty", 1, 0}}) {
    const json figures =
        run_json("rules --input nft --format json --chain " + std::string(chain) + " -", listed)[0];
    EXPECT_EQ(figures["rules"], rules) << chain;  // the chain's end too
    const std::string full = std::string(chain) == "u/d" ? "ip/u/d" : chain;
    EXPECT_EQ(figures["chain"], full);
    const json image = run_json(
        "tcam --input nft --scheme prefix --format json --chain " + std::string(chain) + " -",
        listed);
    if (dport != 0) {
      EXPECT_EQ(hex(image.at(0)["destination_port"]["value"]), dport) << chain;
    }
  }
  for (const std::string chain : {"t/c", "nope/c", "ip/t/nope"}) {
    const ProgramRun wrong = run_program("tcam --input nft --chain " + chain + " -", listed);
    EXPECT_EQ(wrong.status, 2) << chain;
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find("its chains: ip/t/c, inet/t/c, inet/t/empty, u/d"), std::string::npos)
        << wrong.err;
  }
}

// The kernel's own verdicts: a ruleset with rules without a verdict, TCP flags, a raw
// transport-header port and a policy, loaded into nftables at the output hook, and packets sent
// through it. The rule whose counter each packet raises among those with a verdict (none: the
// policy) must be the one the first matching entry of the image names.
TEST(NftRuleset, TheImageDecidesAsTheKernelDoes) {
  const std::string ruleset = R"(table ip t {
  chain c {
    type filter hook output priority 0; policy drop;
    ip saddr 10.0.0.0/8 counter
    ip saddr 10.1.0.0/16 tcp dport 22 counter drop
    tcp dport 22 counter accept
    meta mark set 1 counter
    tcp flags syn tcp dport 80 counter accept
    @th,16,16 53 counter accept
    ip daddr 192.0.2.7 counter
    ip daddr 192.0.2.0/24 udp dport 1000-2000 counter accept
  }
}
)";
  const std::uint32_t host = ip(192, 0, 2, 1), syn = 0x02, ack = 0x10;
  const std::vector<testing_support::KernelPacket> sent{
      {ip(10, 1, 2, 3), host, 6, 40000, 22, syn},  // the issue's packet: rule 2 drops it
      {ip(10, 2, 0, 1), host, 6, 40000, 22, syn},
      {ip(192, 0, 2, 9), host, 6, 40000, 80, syn},
      {ip(192, 0, 2, 9), host, 6, 40000, 80, syn | ack},
      {ip(192, 0, 2, 9), host, 6, 40000, 80, ack},  // the policy
      {ip(10, 1, 2, 3), host, 17, 5353, 53, 0},
      {ip(10, 1, 2, 3), host, 6, 5353, 53, ack},
      {ip(10, 1, 2, 3), host, 17, 53, 54, 0},  // the policy
      {ip(10, 1, 2, 3), ip(192, 0, 2, 7), 17, 9, 1500, 0},
      {ip(10, 1, 2, 3), ip(192, 0, 3, 7), 17, 9, 1500, 0},  // the policy
  };
  const testing_support::KernelCounts kernel = testing_support::kernel_counts(ruleset, sent);
  ASSERT_EQ(kernel.counted.size(), sent.size());
  // The rules with a verdict, by handle.
  std::set<std::uint64_t> deciding;
  const json listed = json::parse(kernel.listing);
  for (const json& element : listed["nftables"]) {
    if (!element.contains("rule")) continue;
    for (const json& statement : element["rule"]["expr"]) {
      if (statement.contains("accept") || statement.contains("drop")) {
        deciding.insert(element["rule"]["handle"].get<std::uint64_t>());
      }
    }
  }
  ASSERT_EQ(deciding.size(), 5u);
  for (const std::string order : {"compiled", "file"}) {
    const json image =
        run_json("tcam --input nft --format json --order " + order + " -", kernel.listing);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const testing_support::KernelPacket& p = sent[i];
      const std::array<std::uint32_t, 6> values{p.source_ip,        p.destination_ip, p.source_port,
                                                p.destination_port, p.protocol,       p.tcp_flags};
      std::optional<json> first;
      for (const json& e : image) {
        bool match = true;
        std::size_t f = 0;
        for (const char* field : {"source_ip", "destination_ip", "source_port", "destination_port",
                                  "protocol", "flags"}) {
          match = match && (values[f++] & hex(e[field]["mask"])) == hex(e[field]["value"]);
        }
        if (match) {
          first = e;
          break;
        }
      }
      ASSERT_TRUE(first.has_value()) << order << ": packet " << i;
      EXPECT_EQ((*first)["action"], "in") << order << ": packet " << i;
      std::vector<std::uint64_t> decided;
      for (const std::uint64_t handle : kernel.counted[i]) {
        if (deciding.contains(handle)) decided.push_back(handle);
      }
      const std::uint64_t handle = (*first)["handle"].get<std::uint64_t>();
      EXPECT_EQ(decided,
                handle == 0 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{handle})
          << order << ": packet " << i << " (" << (*first)["verdict"] << ")";
      if (handle == 0) {
        EXPECT_EQ((*first)["verdict"], "drop") << order << ": packet " << i;
      }
    }
  }
}

}  // namespace

// The reader's unit tests read the JSON listings of tests/data (nft-edge-values, nft-verdicts,
// nft-features, nft-connection), so that a machine without nftables tests them too: each must be
// what nft lists for its .nft file.
TEST(NftRuleset, TheCheckedInListingsAreWhatNftLists) {
  const std::string data = SPLITCODING_TEST_DATA;
  const auto without_metainfo = [](json document) {
    json& elements = document["nftables"];
    elements.erase(std::remove_if(elements.begin(), elements.end(),
                                  [](const json& e) { return e.contains("metainfo"); }),
                   elements.end());
    return document;
  };
  for (const std::string name :
       {"nft-edge-values", "nft-verdicts", "nft-features", "nft-connection"}) {
    const json listed =
        json::parse(listed_ruleset(testing_support::read_file(data + "/" + name + ".nft")));
    const json checked_in = json::parse(testing_support::read_file(data + "/" + name + ".json"));
    EXPECT_EQ(without_metainfo(listed), without_metainfo(checked_in)) << name;
  }
}
