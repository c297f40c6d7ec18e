// --input, --chain and --skip-unsupported on the command line, over the checked-in nftables
// listing (tests/nft loads real rulesets).
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.hpp"

namespace {

using testing_support::expect_usage_error;
using testing_support::ProgramRun;
using testing_support::run_program;

const std::string kFixture = std::string(SPLITCODING_TEST_DATA) + "/nft-edge-cases.json";
const std::string kRules = std::string(SPLITCODING_TEST_DATA) + "/small-rules.txt";

TEST(NftInput, UsageErrors) {
  for (const std::string command : {"rules", "tcam"}) {
    expect_usage_error(command + " --input xml " + kRules);
    expect_usage_error(command + " --chain t/c " + kRules);
    expect_usage_error(command + " --skip-unsupported " + kRules);
    expect_usage_error(command + " --input classbench --chain t/c " + kRules);
    expect_usage_error(command + " --input nft --chain= " + kFixture);
    expect_usage_error(command + " --input nft --chain edge/none " + kFixture);
  }
  // With nft input the flows match the packet's TCP flags, as tcp_flags; ClassBench flags are
  // no TCP flags.
  // tcam writes one chain: where two have rules, it asks which.
  expect_usage_error("tcam --input nft " + kFixture);
  expect_usage_error("tcam --format ovs --input nft --chain edge/c --flags-field reg1 " + kFixture);
  expect_usage_error("tcam --format ovs --flags-field tcp_flags " + kRules);
  const ProgramRun other = run_program(
      "tcam --format ovs --input nft --chain edge/c "
      "--flags-field pkt_mark " +
      kFixture);
  EXPECT_EQ(other.err,
            "splitcoding: --flags-field 'pkt_mark' does not go with --input nft: an "
            "nftables rule's flags are the packet's TCP flags, matched as tcp_flags "
            "(see 'splitcoding tcam --help')\n");
  const ProgramRun tcp_flags = run_program(
      "tcam --format ovs --input nft --chain edge/c "
      "--flags-field tcp_flags " +
      kFixture);
  EXPECT_EQ(tcp_flags.status, 0) << tcp_flags.err;
  EXPECT_EQ(tcp_flags.out,
            run_program("tcam --format ovs --input nft --chain edge/c " + kFixture).out);
  EXPECT_NE(tcp_flags.out.find(",cookie=3,tcp,tcp_flags=0x2/0x2,"), std::string::npos)
      << tcp_flags.out;
  EXPECT_EQ(tcp_flags.out.find("pkt_mark"), std::string::npos) << tcp_flags.out;
  const ProgramRun run = run_program("tcam --input nft " + kFixture);
  EXPECT_EQ(run.err, "splitcoding: " + kFixture +
                         ": several chains have rules; name the one to read with --chain: "
                         "edge/c, six/c (see 'splitcoding tcam --help')\n");
}

// Without --chain, rules reads the whole firewall: one object per base chain with rules, in
// ruleset order, each as --chain names it would be; a regular chain is no chain of its own.
TEST(NftInput, RulesReadsEveryBaseChainWithRules) {
  const std::string verdicts = std::string(SPLITCODING_TEST_DATA) + "/nft-verdicts.json";
  const ProgramRun whole =
      run_program("rules --input nft --skip-unsupported --format json " + verdicts);
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::string chains;
  for (std::size_t at = whole.out.find("\"chain\": "); at != std::string::npos;
       at = whole.out.find("\"chain\": ", at + 1)) {
    chains += whole.out.substr(at, whole.out.find(',', at) - at) + "\n";
  }
  EXPECT_EQ(chains,
            "\"chain\": \"ip/issue/c\"\n\"chain\": \"ip/issue/through\"\n"
            "\"chain\": \"ip6/six/c\"\n");
  for (const std::string chain : {"issue/c", "issue/through", "ip6/six/c"}) {
    const ProgramRun one = run_program(
        "rules --input nft --skip-unsupported --format json --chain " + chain + " " + verdicts);
    const std::string full = chain.starts_with("ip6/") ? chain : "ip/" + chain;
    const std::size_t object = whole.out.find("\"chain\": \"" + full + "\"");
    ASSERT_NE(object, std::string::npos) << chain;
    // The object of the chain is the one --chain gives (its file and figures alike).
    const std::size_t begin = whole.out.rfind('\n', object) + 1;
    std::string line = whole.out.substr(begin, whole.out.find('\n', object) - begin);
    if (line.ends_with(',')) line.pop_back();
    EXPECT_EQ(one.out, "[\n" + line + "\n]\n") << chain;
  }
  // The left-out rules of every chain are named, and the text has a block per chain. The
  // fixture's base chains refuse no rule (handle 12's ct state is read): the same listing with
  // the local socket's owner in place of the state refuses it.
  std::string listing = testing_support::read_file(verdicts);
  const std::string state = R"({"ct": {"key": "state"}}, "right": ["established", "related"])";
  ASSERT_NE(listing.find(state), std::string::npos);
  listing.replace(listing.find(state), state.size(), R"({"meta": {"key": "skuid"}}, "right": 0)");
  const ProgramRun text = run_program("rules --input nft --skip-unsupported -", listing);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.err.find("-: left out handle 12: the match on meta skuid"), std::string::npos)
      << text.err;
  EXPECT_NE(text.out.find("nft chain ip/issue/through:"), std::string::npos) << text.out;
  // Without --skip-unsupported the first refused rule is named with how many more there are.
  const ProgramRun refused = run_program("rules --input nft -", listing);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "splitcoding: -: handle 12: the match on meta skuid (the local socket's owner, which "
            "no packet header holds) is not supported\n");
}

TEST(NftInput, KeysAfterTheOthersAndOneTextLine) {
  const ProgramRun json = run_program("rules --input nft --chain edge/c --format json -",
                                      "");  // standard input is empty: not JSON
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "splitcoding: -: not JSON (at byte 1)\n");
  const ProgramRun run = run_program("rules --input nft --chain edge/c --format json " + kFixture);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t tail = run.out.find(", \"gray_rule_entries\": ");
  ASSERT_NE(tail, std::string::npos) << run.out;
  EXPECT_EQ(
      run.out.substr(run.out.find(", \"input\"", tail)),
      ", \"input\": \"nft\", \"chain\": \"ip/edge/c\", \"input_rules\": 9, "
      "\"ipv6_only_rules\": 2, \"unsupported_rules\": 0, \"verdicts\": {\"accept\": 3, "
      "\"drop\": 1, \"reject\": 1, \"return\": 1, \"continue\": 1}, "
      "\"non_terminal_rules\": 1, \"policy\": \"accept\", \"type\": \"filter\", "
      "\"hook\": \"input\", \"key_width_bits\": 120, "
      "\"split_single_lookup_bits\": 960, \"prefix_rule_bits\": 1200, "
      "\"checker_key_width_bits\": 120, \"checker_rule_bits\": 1200, \"jump_rules\": 0}\n]\n");
  const ProgramRun text = run_program("rules --input nft --chain edge/c " + kFixture);
  EXPECT_NE(text.out.find(": 10 rules\nnft chain ip/edge/c: 9 rules, left out 2 IPv6-only and 0 "
                          "unsupported; verdicts accept 3, drop 1, reject 1, return 1, "
                          "continue 1\nnft chain rules without a verdict, left out (they never "
                          "decide a packet): 1\nnft chain end: policy accept (type filter, hook "
                          "input)\n"),
            std::string::npos)
      << text.out;
  const ProgramRun one = run_program("rules --input nft --chain ip6/six/c " + kFixture);
  EXPECT_NE(one.out.find(": 0 rules\nnft chain ip6/six/c: 1 rule, left out 1 IPv6-only and 0 "
                         "unsupported; verdicts accept 0, drop 0, reject 0, return 0, "
                         "continue 0\nnft chain rules without a verdict, left out (they never "
                         "decide a packet): 0\nnft chain end: return (a regular chain)\n"),
            std::string::npos)
      << one.out;
}

// A stream without end is not read to its end: /dev/zero stops at its first byte.
TEST(NftInput, AnEndlessStreamStopsAtItsFirstByte) {
  for (const std::string command : {"rules", "tcam", "tcam --format ovs"}) {
    const ProgramRun run = run_program(command + " --input nft /dev/zero");
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.out, "") << command;
    EXPECT_EQ(run.err, "splitcoding: /dev/zero: not JSON (at byte 1)\n") << command;
  }
}

TEST(NftInput, ImageEntriesCarryHandleAndVerdictLast) {
  const ProgramRun run =
      run_program("tcam --input nft --chain edge/c --scheme prefix --format json " + kFixture);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"flags\": {\"value\": \"0x0\", \"mask\": \"0x0\"}, \"handle\": 40, "
                         "\"verdict\": \"accept\"}"),
            std::string::npos)
      << run.out;
  const ProgramRun classbench = run_program("tcam --format json " + kRules);
  EXPECT_EQ(classbench.out.find("handle"), std::string::npos);
  const ProgramRun flows = run_program("tcam --input nft --chain edge/c --format ovs " + kFixture);
  EXPECT_EQ(flows.status, 0) << flows.err;
  // Rule 8, without a verdict, decides nothing and takes no flow; the chain's end, one past its
  // last rule, holds every packet.
  EXPECT_EQ(flows.out.find(",cookie=8,"), std::string::npos) << flows.out;
  EXPECT_NE(flows.out.find(",priority=1,cookie=10,ip,actions=set_field:10->reg0,"),
            std::string::npos)
      << flows.out;
  // Rule 9 (10.0.0.255) is held by rule 1 (10.0.0.0/8): the compiled image gives it no flow.
  EXPECT_EQ(flows.out.find(",cookie=9,"), std::string::npos) << flows.out;
  // Rule 5's port on protocols without ports in the switch.
  EXPECT_NE(flows.err.find(": 1 rule takes no flows"), std::string::npos) << flows.err;
}

// ICMP's type and code are written as Open vSwitch's icmp_type and icmp_code, which it matches
// exactly only: a pattern under a mask is refused naming the field.
TEST(NftInput, IcmpFlowsMatchTypeAndCodeExactly) {
  const std::string chain =
      R"({"nftables": [{"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 2, )"
      R"("expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "icmp", "field": )"
      R"("type"}}, "right": RIGHT}}, {"accept": null}]}}]})";
  const auto with = [&chain](const std::string& right) {
    std::string text = chain;
    return text.replace(text.find("RIGHT"), 5, right);
  };
  const ProgramRun exact = run_program("tcam --input nft --format ovs -", with("\"echo-request\""));
  EXPECT_EQ(exact.status, 0) << exact.err;
  EXPECT_NE(exact.out.find(",cookie=1,icmp,icmp_type=8,actions="), std::string::npos) << exact.out;
  const ProgramRun masked =
      run_program("tcam --input nft --format ovs -", with("{\"range\": [0, 7]}"));
  EXPECT_EQ(masked.status, 1);
  EXPECT_EQ(masked.out, "");
  EXPECT_EQ(masked.err,
            "splitcoding: an entry Open vSwitch cannot match: icmp_type under a mask (Open vSwitch "
            "matches it exactly only)\n");
  // The text image holds them in the port fields.
  const ProgramRun text = run_program("tcam --input nft -", with("8"));
  EXPECT_EQ(text.out.substr(0, text.out.find('\n')),
            "1 in 0x0/0x0 0x0/0x0 0x8/0xffff 0x0/0x0 0x1/0xff 0x0/0x0");
}

}  // namespace
