// Table images loaded into a running Open vSwitch: the flows `tcam --format ovs` writes go in
// through ovs-ofctl add-flows, and the switch classifies packets (ovs-appctl ofproto/trace).
// Every packet's rule, read from the matched flow's cookie and from reg0, must be the one a linear
// search over the rules finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "open_vswitch.hpp"
#include "ruleset/backends/ovs.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/input/nft_reader.hpp"
#include "support/packets.hpp"
#include "support/run_program.hpp"

namespace {

namespace fs = std::filesystem;
using splitcoding::Rule;
using testing_support::in_field;
using testing_support::in_range;
using testing_support::OpenVswitch;
using testing_support::Packet;
using testing_support::TableTrace;

const std::string kData = SPLITCODING_TEST_DATA;

constexpr std::uint32_t kTcp = 6, kUdp = 17, kSctp = 132;

bool has_ports(std::uint32_t protocol) {
  return protocol == kTcp || protocol == kUdp || protocol == kSctp;
}

bool whole_range(splitcoding::PortRange range) {
  return range.low == 0 && range.high == 65535;
}

// The rule of a packet as the switch must find it: the first rule (numbered from 1) whose fields
// contain the packet, 0 for none. Only TCP, UDP and SCTP packets have ports; a packet of another
// protocol is within a rule's port ranges exactly when both are 0 : 65535 (and then any ports it
// carries are inside them).
std::uint64_t first_matching_rule(const std::vector<Rule>& rules, const Packet& packet) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    const bool ports_allow =
        has_ports(packet.protocol) || (whole_range(rule.source) && whole_range(rule.destination));
    if (ports_allow && testing_support::rule_holds(rule, packet)) return i + 1;
  }
  return 0;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xff) + "." +
         std::to_string(address >> 8 & 0xff) + "." + std::to_string(address & 0xff);
}

// The packet as an ofproto/trace flow, its flags in `flags_field`.
std::string trace_flow(const Packet& packet, const std::string& flags_field = "pkt_mark") {
  std::string protocol = packet.protocol == kTcp    ? "tcp"
                         : packet.protocol == kUdp  ? "udp"
                         : packet.protocol == kSctp ? "sctp"
                                                    : "";
  std::string flow = protocol.empty() ? "ip,nw_proto=" + std::to_string(packet.protocol) : protocol;
  flow += ",nw_src=" + dotted(packet.source_ip) + ",nw_dst=" + dotted(packet.destination_ip);
  if (!protocol.empty()) {
    flow += "," + protocol + "_src=" + std::to_string(packet.source_port) + "," + protocol +
            "_dst=" + std::to_string(packet.destination_port);
  }
  return flow + "," + flags_field + "=" + std::to_string(packet.flags);
}

std::vector<Rule> read_rules(const fs::path& file) {
  std::ifstream in(file);
  return testing_support::read_rules(in);
}

// Port keys at and around the ends of a range and of every aligned block holding an end: the
// places where a prefix entry of any cover of the range, or of its complement, begins or ends.
void add_port_points(splitcoding::PortRange range, std::set<std::uint32_t>& points) {
  for (const std::uint32_t end : {range.low, range.high}) {
    for (std::uint32_t bits = 0; bits <= 16; ++bits) {
      const std::uint32_t first = end & ~((1u << bits) - 1), last = first | ((1u << bits) - 1);
      for (const std::uint32_t key : {first - 1, first, last, last + 1}) {
        if (key <= 65535) points.insert(key);
      }
    }
  }
}

// Addresses at and around the ends of a prefix.
void add_address_points(const splitcoding::Field& prefix, std::set<std::uint32_t>& points) {
  const std::uint32_t first = prefix.value, last = prefix.value | ~prefix.mask;
  points.insert({first, last});
  if (first > 0) points.insert(first - 1);
  if (last < 0xffffffff) points.insert(last + 1);
}

void add_flag_points(const splitcoding::Field& flags, std::set<std::uint32_t>& points) {
  points.insert({0, flags.value, 0xffff, flags.value | (~flags.mask & 0xffff)});
  for (std::uint32_t bit = 1; bit <= 0x8000; bit <<= 1) {
    if ((flags.mask & bit) != 0) points.insert(flags.value ^ bit);
  }
}

// Packets of `protocol` around the rules: from a packet in each rule, and in each pair of
// overlapping rules, one field at a time over the points of those rules.
std::vector<Packet> packets_around(const std::vector<Rule>& rules, std::uint32_t protocol) {
  std::set<Packet> packets;
  for (std::size_t a = 0; a < rules.size(); ++a) {
    for (std::size_t b = a; b < rules.size(); ++b) {
      const Rule& r = rules[a];
      const Rule& s = rules[b];
      // The smallest packet in both, if there is one.
      const auto longer = [](const splitcoding::Field& x, const splitcoding::Field& y) {
        return x.mask > y.mask ? x : y;
      };
      const splitcoding::Field source = longer(r.source_ip, s.source_ip);
      const splitcoding::Field destination = longer(r.destination_ip, s.destination_ip);
      const Packet base{source.value,
                        destination.value,
                        std::max(r.source.low, s.source.low),
                        std::max(r.destination.low, s.destination.low),
                        protocol,
                        r.flags.value | s.flags.value};
      const bool both = [&] {
        for (const Rule* rule : {&r, &s}) {
          if (!in_field(rule->source_ip, base.source_ip) ||
              !in_field(rule->destination_ip, base.destination_ip) ||
              !in_field(rule->protocol, base.protocol) || !in_field(rule->flags, base.flags)) {
            return false;
          }
          if (has_ports(protocol) && (!in_range(rule->source, base.source_port) ||
                                      !in_range(rule->destination, base.destination_port))) {
            return false;
          }
        }
        return true;
      }();
      if (a != b && !both) continue;
      std::set<std::uint32_t> sources, destinations, source_ports, destination_ports, flags;
      for (const Rule* rule : {&r, &s}) {
        add_address_points(rule->source_ip, sources);
        add_address_points(rule->destination_ip, destinations);
        add_flag_points(rule->flags, flags);
        if (has_ports(protocol)) {
          add_port_points(rule->source, source_ports);
          add_port_points(rule->destination, destination_ports);
        }
      }
      packets.insert(base);
      const auto vary = [&](const std::set<std::uint32_t>& points, std::uint32_t Packet::*field) {
        for (const std::uint32_t point : points) {
          Packet packet = base;
          packet.*field = point;
          packets.insert(packet);
        }
      };
      vary(sources, &Packet::source_ip);
      vary(destinations, &Packet::destination_ip);
      vary(source_ports, &Packet::source_port);
      vary(destination_ports, &Packet::destination_port);
      vary(flags, &Packet::flags);
    }
  }
  return {packets.begin(), packets.end()};
}

struct Classified {
  std::size_t packets = 0;
  std::set<std::uint64_t> rules_hit;
};

// Loads the flows of `tcam --format ovs ARGUMENTS FILE` into a fresh switch and checks every
// packet's rule against the linear search.
Classified expect_switch_agrees(const std::string& arguments, const fs::path& file,
                                const std::vector<Packet>& packets, std::uint32_t table = 0,
                                const std::string& flags_field = "pkt_mark") {
  OpenVswitch ovs;
  const fs::path flows = ovs.dir() / "flows.txt";
  const testing_support::ProgramRun run =
      testing_support::run_shell("BINARY tcam --format ovs " + arguments + " '" + file.string() +
                                 "' >'" + flows.string() + "'");
  EXPECT_EQ(run.status, 0) << run.err;
  if (table != 0) {
    // What enters the bridge in table 0 goes on to the image's table.
    std::ofstream(flows, std::ios::app)
        << "table=0,priority=0,actions=resubmit(," << table << ")\n";
  }
  ovs.add_flows(flows);
  const std::vector<Rule> rules = read_rules(file);
  std::vector<std::string> flows_of_packets;
  for (const Packet& packet : packets) flows_of_packets.push_back(trace_flow(packet, flags_field));
  const std::vector<TableTrace> traces = ovs.trace(flows_of_packets, table);
  Classified classified;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::uint64_t expected = first_matching_rule(rules, packets[i]);
    EXPECT_EQ(traces[i].cookie, expected) << flows_of_packets[i] << "\n" << traces[i].text;
    EXPECT_EQ(traces[i].reg0, expected) << flows_of_packets[i] << "\n" << traces[i].text;
    if (expected != 0) {
      EXPECT_TRUE(traces[i].matched) << flows_of_packets[i] << "\n" << traces[i].text;
    }
    classified.rules_hit.insert(expected);
  }
  classified.packets = packets.size();
  testing::Test::RecordProperty("packets", static_cast<int>(packets.size()));
  return classified;
}

const fs::path kMixed = fs::path(kData) / "ovs-mixed.txt";

struct SwitchCase {
  std::string scheme;
  const char* protocols;  // a name for the test
  std::vector<std::uint32_t> protocol_numbers;
  std::string order = "compiled";
};

void PrintTo(const SwitchCase& c, std::ostream* out) {
  *out << c.scheme << ", " << c.protocols << ", " << c.order;
}

class SwitchClassifies : public testing::TestWithParam<SwitchCase> {};

// Every packet around every end of the mixed fixture, in the switch and by linear search.
TEST_P(SwitchClassifies, LikeTheLinearSearch) {
  const std::vector<Rule> rules = read_rules(kMixed);
  ASSERT_EQ(rules.size(), 11u);
  std::vector<Packet> packets;
  for (const std::uint32_t protocol : GetParam().protocol_numbers) {
    const std::vector<Packet> more = packets_around(rules, protocol);
    packets.insert(packets.end(), more.begin(), more.end());
  }
  const Classified classified = expect_switch_agrees(
      "--scheme " + GetParam().scheme + " --order " + GetParam().order, kMixed, packets);
  // The packets reach rules (and the lack of one) in both directions of every end.
  EXPECT_GE(classified.rules_hit.size(), 3u);
  EXPECT_TRUE(classified.rules_hit.contains(0));
}

std::string case_name(const testing::TestParamInfo<SwitchCase>& info) {
  return info.param.scheme + "_" + info.param.protocols +
         (info.param.order == "compiled" ? "" : "_" + info.param.order);
}

// Protocols besides the three with ports: ICMP, GRE, and those the fixture's partial protocol
// masks admit or leave out (4, 5, 7, 16).
// Every scheme whose images Open vSwitch loads, with each group of protocols, compiled; split
// coding's file-order image too.
std::vector<SwitchCase> switch_cases() {
  std::vector<SwitchCase> cases;
  for (const splitcoding::Scheme scheme : splitcoding::ovs::switch_schemes()) {
    const std::string name(splitcoding::scheme_name(scheme));
    cases.push_back({name, "tcp", {kTcp}});
    cases.push_back({name, "udp", {kUdp}});
    cases.push_back({name, "sctp", {kSctp}});
    cases.push_back({name, "others", {0, 1, 4, 5, 7, 16, 47}});
  }
  // The flows of the file-order image (another image only under split coding).
  cases.push_back({"split", "tcp", {kTcp}, "file"});
  cases.push_back({"split", "others", {0, 1, 4, 5, 7, 16, 47}, "file"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Mixed, SwitchClassifies, testing::ValuesIn(switch_cases()), case_name);

// Another table and another flags field: the flows sit in table 7, resubmit to 8, and match the
// flags on reg3 or metadata.
TEST(SwitchClassifies, InAnotherTableWithFlagsInAnotherField) {
  const std::vector<Rule> rules = read_rules(kMixed);
  std::vector<Packet> packets;
  for (const std::uint32_t protocol : {kTcp, kUdp, 1u}) {
    for (const Packet& packet : packets_around(rules, protocol)) {
      if (packet.flags != 0 || packets.size() % 16 == 0) packets.push_back(packet);
    }
  }
  for (const char* field : {"reg3", "metadata"}) {
    const Classified classified = expect_switch_agrees(
        std::string("--table 7 --flags-field ") + field, kMixed, packets, 7, field);
    EXPECT_TRUE(classified.rules_hit.contains(3)) << field;   // flags 0x200/0x200
    EXPECT_TRUE(classified.rules_hit.contains(10)) << field;  // flags 0x1000/0x1000
  }
}

// Writes the switch flows of a chain of an nftables fixture and loads them into the bridge.
void add_chain_flows(OpenVswitch& ovs, const std::string& fixture, const std::string& chain) {
  const fs::path flows = ovs.dir() / "flows.txt";
  const testing_support::ProgramRun run =
      testing_support::run_shell("BINARY tcam --format ovs --input nft --chain " + chain + " '" +
                                 fixture + "' >'" + flows.string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  ovs.add_flows(flows);
}

// Traces each packet through the bridge: a flow must take it, and be rule `rules[i]`'s by its
// cookie, and by the register it sets where `with_register`.
void expect_traced_rules(OpenVswitch& ovs, const std::vector<std::string>& packets,
                         const std::vector<std::uint64_t>& rules, bool with_register) {
  const std::vector<TableTrace> traces = ovs.trace(packets, 0);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_TRUE(traces[i].matched) << packets[i] << "\n" << traces[i].text;
    EXPECT_EQ(traces[i].cookie, rules[i]) << packets[i] << "\n" << traces[i].text;
    if (with_register) {
      EXPECT_EQ(traces[i].reg0, rules[i]) << packets[i] << "\n" << traces[i].text;
    }
  }
}

// The same for cases of a packet and its rule.
void expect_traced_rules(OpenVswitch& ovs,
                         const std::vector<std::pair<std::string, std::uint64_t>>& cases,
                         bool with_register) {
  std::vector<std::string> packets;
  std::vector<std::uint64_t> rules;
  for (const auto& [packet, rule] : cases) {
    packets.push_back(packet);
    rules.push_back(rule);
  }
  expect_traced_rules(ovs, packets, rules, with_register);
}

// The flags of an nftables rule are the packet's own TCP flags: the flows match them as
// tcp_flags, and a SYN to port 80 takes `tcp flags syn tcp dport 80 accept`, whatever else is
// set. What no rule takes reaches the chain's end, rule 3.
TEST(SwitchClassifies, TcpFlagsOfNftablesRules) {
  OpenVswitch ovs;
  ASSERT_NO_FATAL_FAILURE(add_chain_flows(ovs, kData + "/nft-verdicts.json", "flagged/syn"));
  const std::string tcp = "tcp,nw_src=10.0.0.1,nw_dst=10.0.0.2,tcp_src=40000,";
  const std::vector<std::pair<std::string, std::uint64_t>> cases{
      {tcp + "tcp_dst=80,tcp_flags=0x002", 1},  // SYN
      {tcp + "tcp_dst=80,tcp_flags=0x012", 1},  // SYN and ACK
      {tcp + "tcp_dst=80,tcp_flags=0x010", 2},  // ACK without SYN
      {tcp + "tcp_dst=80,tcp_flags=0x011", 2},  // FIN and ACK
      {tcp + "tcp_dst=80,tcp_flags=0x001", 3},  // FIN
      {tcp + "tcp_dst=80,tcp_flags=0x000", 3},
      {tcp + "tcp_dst=81,tcp_flags=0x002", 3},  // another port
      {"udp,nw_src=10.0.0.1,nw_dst=10.0.0.2,udp_src=40000,udp_dst=80", 3},
  };
  expect_traced_rules(ovs, cases, true);
}

// The connection state and the input interface of nftables rules, traced through the switch:
// each kernel state as Open vSwitch's ct_state flags (-trk for untracked), each interface number
// N as OpenFlow port N (port 4 is named by no rule: number 0). Every packet's rule must be the
// first classifier rule of the chain's reading that holds it.
TEST(SwitchClassifies, ConnectionStateAndInputPortOfNftablesRules) {
  OpenVswitch ovs;
  ovs.add_ports(4);
  const std::string fixture = kData + "/nft-connection.json";
  ASSERT_NO_FATAL_FAILURE(add_chain_flows(ovs, fixture, "fields/switch"));
  std::ifstream in(fixture);
  const splitcoding::NftChain chain =
      splitcoding::read_nft_chain(in, "fixture", "fields/switch", false);
  ASSERT_EQ(chain.reading.interfaces, (std::vector<std::string>{"lan0", "wg0", "lan1"}));
  // Open vSwitch's ct_state bits: new 0x01, est 0x02, rel 0x04, inv 0x10, trk 0x20.
  const std::pair<std::uint32_t, const char*> states[] = {
      {splitcoding::kCtStateInvalid, "0x30"},
      {splitcoding::kCtStateEstablished, "0x22"},
      {splitcoding::kCtStateRelated, "0x24"},
      {splitcoding::kCtStateNew, "0x21"},
      {splitcoding::kCtStateUntracked, "0x00"}};
  std::vector<std::string> packets;
  std::vector<std::uint64_t> expected;
  for (const auto& [state, flags] : states) {
    for (std::uint32_t port = 1; port <= 4; ++port) {
      for (const auto& [protocol, destination] : {std::pair{kTcp, 22u}, std::pair{kTcp, 443u},
                                                  std::pair{kUdp, 53u}, std::pair{kTcp, 80u}}) {
        Packet packet{0x0a000001, 0x0a000002, 40000, destination, protocol, 0};
        packet.ct_state = state;
        packet.input_interface = port <= 3 ? port : 0;
        const std::string name = protocol == kTcp ? "tcp" : "udp";
        packets.push_back("in_port=" + std::to_string(port) + "," + name +
                          ",nw_src=10.0.0.1,nw_dst=10.0.0.2," + name + "_src=40000," + name +
                          "_dst=" + std::to_string(destination) + ",ct_state=" + flags);
        std::uint64_t rule = 0;
        for (const splitcoding::NumberedRule& r : chain.rules) {
          if (testing_support::rule_holds(r.rule, packet)) {
            rule = r.number;
            break;
          }
        }
        expected.push_back(rule);
      }
    }
  }
  expect_traced_rules(ovs, packets, expected, true);
  EXPECT_EQ(std::set<std::uint64_t>(expected.begin(), expected.end()),
            (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// An output interface has no Open vSwitch field, nor an input interface pattern holding the
// interfaces the chain does not name: refused, naming the field, and nothing is written.
TEST(SwitchClassifies, RefusesTheInterfacesItCannotMatch) {
  const std::string fixture = kData + "/nft-connection.json";
  for (const auto& [chain, field] : {std::pair{"fields/outputs", "oif, the output interface"},
                                     std::pair{"fields/through", "oif, the output interface"}}) {
    const testing_support::ProgramRun run =
        testing_support::run_shell(std::string("BINARY tcam --format ovs --input nft --chain ") +
                                   chain + " '" + fixture + "'");
    EXPECT_EQ(run.status, 1) << chain;
    EXPECT_EQ(run.out, "") << chain;
    EXPECT_NE(run.err.find(std::string("cannot match: ") + field), std::string::npos) << run.err;
  }
}

// ICMP's type and code are the port fields of nftables rules: the flows match them as icmp_type
// and icmp_code, and what no rule takes reaches the chain's end, rule 5.
TEST(SwitchClassifies, IcmpTypeAndCodeOfNftablesRules) {
  OpenVswitch ovs;
  ASSERT_NO_FATAL_FAILURE(add_chain_flows(ovs, kData + "/nft-features.json", "feat/pings"));
  const std::string icmp = "icmp,nw_src=10.0.0.1,nw_dst=10.0.0.2,";
  const std::vector<std::pair<std::string, std::uint64_t>> cases{
      {icmp + "icmp_type=8,icmp_code=0", 1},
      {icmp + "icmp_type=3,icmp_code=3", 2},
      {icmp + "icmp_type=3,icmp_code=4", 2},
      {icmp + "icmp_type=3,icmp_code=1", 5},
      {icmp + "icmp_type=0,icmp_code=0", 3},
      {icmp + "icmp_type=11,icmp_code=1", 3},
      {icmp + "icmp_type=13,icmp_code=0", 5},
      {"tcp,nw_src=10.0.0.1,nw_dst=10.0.0.2,tcp_dst=22", 4},
      {"tcp,nw_src=10.0.0.1,nw_dst=10.0.0.2,tcp_src=8,tcp_dst=0", 5},
  };
  expect_traced_rules(ovs, cases, false);
}

// ovs-ofctl takes every flow as a flow of its own: none replaces another (as one with the same
// match and priority would).
TEST(SwitchLoads, EveryFlowOfTheImage) {
  for (const char* fixture : {"ovs-mixed.txt", "ovs-small.txt"}) {
    OpenVswitch ovs;
    const fs::path flows = ovs.dir() / "flows.txt";
    const testing_support::ProgramRun run = testing_support::run_shell(
        "BINARY tcam --format ovs '" + kData + "/" + fixture + "' >'" + flows.string() + "'");
    ASSERT_EQ(run.status, 0) << run.err;
    ovs.add_flows(flows);
    std::ifstream in(flows);
    const auto lines = std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    EXPECT_GT(lines, 4) << fixture;
    EXPECT_EQ(ovs.flow_count(), static_cast<std::size_t>(lines)) << fixture;
  }
}

}  // namespace
