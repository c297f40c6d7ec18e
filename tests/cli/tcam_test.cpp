// The tcam command's output, through the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "range/schemes.hpp"
#include "ruleset/backends/ovs.hpp"
#include "support/run_program.hpp"

namespace {

using testing_support::run_program;

const std::string kData = SPLITCODING_TEST_DATA;
const std::string kDataArg = "'" + kData + "'";

TEST(TcamCommand, TextImageOfTheFixture) {
  const testing_support::ProgramRun run =
      run_program("tcam --lookup per-rule " + kDataArg + "/rule-level.txt");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Rule 1: 0-1023 out on each port, then both ports in; rule 2: source 0-3 and 4, destination
  // 0 and 7 out and 0-3 and 4-7 in; rule 3 keeps its flags field; rule 4, 15 rules later in the
  // same form.
  EXPECT_TRUE(run.out.starts_with(
      "1 out 0xa000000/0xff000000 0xc0a80100/0xffffff00 0x0/0xfc00 0x0/0x0 0x6/0xff 0x0/0x0\n"
      "1 out 0xa000000/0xff000000 0xc0a80100/0xffffff00 0x0/0x0 0x0/0xfc00 0x6/0xff 0x0/0x0\n"
      "1 in 0xa000000/0xff000000 0xc0a80100/0xffffff00 0x0/0x0 0x0/0x0 0x6/0xff 0x0/0x0\n"
      "2 out 0xa010203/0xffffffff 0x0/0x0 0x0/0x0 0x0/0xffff 0x11/0xff 0x0/0x0\n"
      "2 out 0xa010203/0xffffffff 0x0/0x0 0x0/0x0 0x7/0xffff 0x11/0xff 0x0/0x0\n"
      "2 in 0xa010203/0xffffffff 0x0/0x0 0x0/0xfffc 0x0/0xfffc 0x11/0xff 0x0/0x0\n"
      "2 in 0xa010203/0xffffffff 0x0/0x0 0x0/0xfffc 0x4/0xfffc 0x11/0xff 0x0/0x0\n"
      "2 in 0xa010203/0xffffffff 0x0/0x0 0x4/0xffff 0x0/0xfffc 0x11/0xff 0x0/0x0\n"
      "2 in 0xa010203/0xffffffff 0x0/0x0 0x4/0xffff 0x4/0xfffc 0x11/0xff 0x0/0x0\n"
      "3 in 0x0/0x0 0x0/0x0 0x0/0x0 0x50/0xffff 0x6/0xff 0x0/0x200\n"))
      << run.out;
  // 14 entries in all, as many as 'rules' counts; 51 under prefix expansion.
  const auto lines = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(lines(run.out), 14);
  const testing_support::ProgramRun prefix =
      run_program("tcam --scheme prefix " + kDataArg + "/rule-level.txt");
  EXPECT_EQ(lines(prefix.out), 51);
  EXPECT_EQ(prefix.out.find(" out "), std::string::npos);
  const testing_support::ProgramRun rules = run_program("rules " + kDataArg + "/rule-level.txt");
  EXPECT_NE(rules.out.find("prefix expansion of both ports: 51\n"), std::string::npos);
  EXPECT_NE(rules.out.find("split coding of both ports, each rule's entries read on their own "
                           "(needs hardware that does so, not an ordinary TCAM): 14, saving "
                           "72.55%\n"),
            std::string::npos)
      << rules.out;
}

// The single-lookup image (the default, compiled) of the hand-worked fixture of
// SingleLookup.HandWorkedFixtureCompiled has as many lines as 'rules' counts for it, and so has
// the file-order image of SingleLookup.HandWorkedFixture; --scheme prefix is the same image under
// both lookups.
TEST(TcamCommand, SingleLookupImageAgreesWithTheRulesFigure) {
  const std::string file = kDataArg + "/single-lookup.txt";
  const testing_support::ProgramRun single = run_program("tcam " + file);
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(single.err, "");
  EXPECT_EQ(std::count(single.out.begin(), single.out.end(), '\n'), 14);
  EXPECT_EQ(run_program("tcam --lookup single " + file).out, single.out);
  EXPECT_EQ(run_program("tcam --order compiled " + file).out, single.out);
  const testing_support::ProgramRun file_order = run_program("tcam --order file " + file);
  EXPECT_EQ(std::count(file_order.out.begin(), file_order.out.end(), '\n'), 20);
  const testing_support::ProgramRun rules = run_program("rules " + file);
  EXPECT_NE(rules.out.find("one lookup over the whole table: 14, saving 57.58%\n"),
            std::string::npos)
      << rules.out;
  EXPECT_NE(rules.out.find("one lookup over the whole table, rules in file order: 20, saving "
                           "39.39%\n"),
            std::string::npos)
      << rules.out;
  EXPECT_NE(rules.out.find("each rule's entries read on their own (needs hardware that does so, "
                           "not an ordinary TCAM): 15, saving 54.55%\n"),
            std::string::npos)
      << rules.out;
  const testing_support::ProgramRun json = run_program("rules --format json " + file);
  EXPECT_NE(json.out.find("\"split_rule_entries\": 15, \"split_single_lookup_entries\": 14, "
                          "\"gray_rule_entries\": 30, \"split_single_lookup_file_order_entries\": "
                          "20, \"split_single_lookup_fallback_rules\": 0, \"range_checkers\": [], "
                          "\"checker_rule_entries\": 33, "),
            std::string::npos)
      << json.out;
  const testing_support::ProgramRun file_json =
      run_program("rules --order file --format json " + file);
  EXPECT_NE(file_json.out.find("\"split_single_lookup_entries\": 20, \"gray_rule_entries\": 30, "
                               "\"split_single_lookup_file_order_entries\": 20, "
                               "\"split_single_lookup_fallback_rules\": 0, "),
            std::string::npos)
      << file_json.out;
  const testing_support::ProgramRun per_rule_json =
      run_program("rules --lookup per-rule --format json " + file);
  EXPECT_EQ(per_rule_json.out.find("split_single_lookup_entries"), std::string::npos);
  EXPECT_NE(per_rule_json.out.find("\"split_rule_entries\": 15, \"gray_rule_entries\": 30, "
                                   "\"range_checkers\": [], \"checker_rule_entries\": 33, "
                                   "\"key_width_bits\": 120, \"prefix_rule_bits\": 3960, "
                                   "\"checker_key_width_bits\": 120, \"checker_rule_bits\": "
                                   "3960}"),
            std::string::npos);
  const testing_support::ProgramRun per_rule_text = run_program("rules --lookup per-rule " + file);
  EXPECT_EQ(per_rule_text.out.find("one lookup"), std::string::npos);
  EXPECT_EQ(per_rule_json.out.find("file_order"), std::string::npos);
  EXPECT_EQ(run_program("tcam --scheme prefix " + file).out,
            run_program("tcam --scheme prefix --lookup per-rule " + file).out);
  // Gray coding: 6 patterns for [1024, 65535], 3 for [1, 14], 1 for the others; all in, so both
  // lookups read the same image, of as many entries as the rules figure.
  const testing_support::ProgramRun gray = run_program("tcam --scheme gray " + file);
  EXPECT_EQ(gray.status, 0) << gray.err;
  EXPECT_EQ(std::count(gray.out.begin(), gray.out.end(), '\n'), 6 + 1 + 6 + 1 + 6 + 1 + 6 + 3);
  EXPECT_EQ(gray.out.find(" out "), std::string::npos);
  EXPECT_EQ(run_program("tcam --scheme gray --lookup per-rule " + file).out, gray.out);
  EXPECT_NE(rules.out.find("Gray coding of both ports, either lookup: 30, saving 9.09%\n"),
            std::string::npos)
      << rules.out;
}

// --order names the order of a single-lookup image; with --lookup per-rule, or naming no order,
// it is a usage error of one line.
TEST(TcamCommand, OrderOption) {
  const std::string file = kDataArg + "/single-lookup.txt";
  for (const std::string command : {"tcam", "rules"}) {
    for (const std::string arguments : {"--lookup per-rule --order file", "--order sideways",
                                        "--order compiled --lookup per-rule"}) {
      const testing_support::ProgramRun run = run_program(command + " " + arguments + " " + file);
      EXPECT_EQ(run.status, 2) << command << " " << arguments;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(run.err.rfind("splitcoding: ", 0), 0u) << run.err;
    }
  }
  // The flows are those of the image in --order's order: the hand-worked fixture's rule 4 (any
  // protocol, no port condition) stays one rule, so as many flows as entries, in the image's
  // order, each flow carrying its entry's rule.
  for (const std::string order : {"", " --order compiled", " --order file"}) {
    const testing_support::ProgramRun image = run_program("tcam" + order + " " + file);
    const testing_support::ProgramRun flows = run_program("tcam --format ovs" + order + " " + file);
    EXPECT_EQ(flows.status, 0) << order << flows.err;
    EXPECT_EQ(flows.err, "") << order;
    std::istringstream image_lines(image.out), flow_lines(flows.out);
    std::string image_line, flow_line;
    std::size_t count = 0;
    while (std::getline(image_lines, image_line)) {
      ASSERT_TRUE(std::getline(flow_lines, flow_line)) << order << ": a flow short";
      const std::string action = image_line.substr(image_line.find(' ') + 1, 3);
      const std::string rule = action == "in " ? image_line.substr(0, image_line.find(' ')) : "0";
      EXPECT_NE(flow_line.find(",cookie=" + rule + ","), std::string::npos)
          << order << ": " << image_line << " / " << flow_line;
      ++count;
    }
    EXPECT_FALSE(std::getline(flow_lines, flow_line)) << order << ": a flow more";
    EXPECT_EQ(count, order == " --order file" ? 20u : 14u) << order;
  }
}

// Source ports 1-14 are 7 ports each side of the middle 8, mirror images whose Gray codes differ
// in bit 3 only: popcount(7) = 3 patterns with bit 3 wildcarded. Port 80 is matched as its code
// 80 ^ 40 = 0x78.
TEST(TcamCommand, GrayImageMatchesPortsAsTheirGrayCodes) {
  const testing_support::ProgramRun run = run_program(
      "tcam --scheme gray -", "@10.0.0.0/8\t192.168.1.0/24\t1 : 14\t80 : 80\t0x06/0xFF\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      "1 in 0xa000000/0xff000000 0xc0a80100/0xffffff00 0x4/0xfff4 0x78/0xffff 0x6/0xff 0x0/0x0\n"
      "1 in 0xa000000/0xff000000 0xc0a80100/0xffffff00 0x2/0xfff6 0x78/0xffff 0x6/0xff 0x0/0x0\n"
      "1 in 0xa000000/0xff000000 0xc0a80100/0xffffff00 0x1/0xfff7 0x78/0xffff 0x6/0xff "
      "0x0/0x0\n");
}

TEST(TcamCommand, JsonImageFromStandardInput) {
  const testing_support::ProgramRun run = run_program(
      "tcam --format json -", "@1.2.3.4/24\t5.6.7.8/32\t0 : 65535\t1024 : 65535\t0x06/0xFF\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      "[\n"
      "{\"rule\": 1, \"action\": \"out\", \"source_ip\": {\"value\": \"0x1020300\", \"mask\": "
      "\"0xffffff00\"}, \"destination_ip\": {\"value\": \"0x5060708\", \"mask\": "
      "\"0xffffffff\"}, \"source_port\": {\"value\": \"0x0\", \"mask\": \"0x0\"}, "
      "\"destination_port\": {\"value\": \"0x0\", \"mask\": \"0xfc00\"}, \"protocol\": "
      "{\"value\": \"0x6\", \"mask\": \"0xff\"}, \"flags\": {\"value\": \"0x0\", \"mask\": "
      "\"0x0\"}},\n"
      "{\"rule\": 1, \"action\": \"in\", \"source_ip\": {\"value\": \"0x1020300\", \"mask\": "
      "\"0xffffff00\"}, \"destination_ip\": {\"value\": \"0x5060708\", \"mask\": "
      "\"0xffffffff\"}, \"source_port\": {\"value\": \"0x0\", \"mask\": \"0x0\"}, "
      "\"destination_port\": {\"value\": \"0x0\", \"mask\": \"0x0\"}, \"protocol\": "
      "{\"value\": \"0x6\", \"mask\": \"0xff\"}, \"flags\": {\"value\": \"0x0\", \"mask\": "
      "\"0x0\"}}\n"
      "]\n");
  EXPECT_EQ(run_program("tcam --format json -", "\n\n").out, "[\n]\n");
}

// A per-rule image stops at a malformed line: what was written belongs to the lines before it. A
// single-lookup image reads the whole file first and writes nothing.
TEST(TcamCommand, MalformedLineStopsTheImageWithStatus1) {
  const std::string bad =
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\n\nbad\n@1.2.3.4/32\n";
  const testing_support::ProgramRun single = run_program("tcam -", bad);
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.out, "");
  EXPECT_TRUE(single.err.starts_with("splitcoding: -:3: a rule starts with '@'")) << single.err;
  const testing_support::ProgramRun run =
      run_program("tcam --lookup per-rule -",
                  "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\n\nbad\n@1.2.3.4/32\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.out,
      "1 in 0x1020304/0xffffffff 0x5060708/0xffffffff 0x0/0x0 0x50/0xffff 0x6/0xff 0x0/0x0\n");
  EXPECT_TRUE(run.err.starts_with("splitcoding: -:3: a rule starts with '@'")) << run.err;
  const testing_support::ProgramRun missing = run_program("tcam /nonexistent/rules.txt");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "splitcoding: /nonexistent/rules.txt: No such file or directory\n");
}

TEST(TcamCommand, UsageErrors) {
  for (const char* arguments : {"tcam",
                                "tcam a b",
                                "tcam --scheme optimal -",
                                "tcam --format csv -",
                                "tcam --bogus -",
                                "tcam --lookup both -",
                                "tcam --lookup -",
                                "rules --lookup perrule -",
                                "tcam --format ovs --table 254 -",
                                "tcam --format ovs --table -1 -",
                                "tcam --format ovs --table x -",
                                "tcam --format ovs --table '' -",
                                "tcam --format ovs --flags-field reg0 -",
                                "tcam --format ovs --flags-field tcp_flags -",
                                "tcam --format ovs --flags-field '' -",
                                "tcam --table 1 -",
                                "tcam --format json --table 0 -",
                                "tcam --flags-field reg1 -",
                                "tcam --format ovs --lookup per-rule -",
                                "tcam --lookup per-rule --format ovs -",
                                "tcam --format ovs --scheme optimal -"}) {
    testing_support::expect_usage_error(arguments);
  }
}

// The checkers of RulesCommand.RangeCheckers, bit 0 on source 1024-65535 and bit 1 on destination
// 1-14: rules 2 and 4 compare bit 0 instead of the source port, rules 3 and 4 bit 1 instead of the
// destination port, one entry per rule, in a ninth column. With bit 0 alone, rules 2 and 4 take 1
// and 6 entries with bit 0 set, rules 1 and 3 1 and 6 with none: 14.
TEST(TcamCommand, RangeCheckerImage) {
  const std::string file = kDataArg + "/small-rules.txt";
  for (const char* lookup : {"single", "per-rule"}) {
    const testing_support::ProgramRun run = run_program(
        std::string("tcam --scheme prefix --range-checkers 2 --lookup ") + lookup + " " + file);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "1 in 0xa000000/0xff000000 0xc0a80101/0xffffffff 0x0/0x0 0x50/0xffff 0x6/0xff "
              "0x0/0x0 0x0/0x0\n"
              "2 in 0xa000000/0xff000000 0xc0a80101/0xffffffff 0x0/0x0 0x50/0xffff 0x6/0xff "
              "0x0/0x0 0x1/0x1\n"
              "3 in 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x11/0xff 0x0/0x0 0x2/0x2\n"
              "4 in 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x1000/0x1000 0x3/0x3\n")
        << lookup;
  }
  // JSON: the bits in every entry; none without checkers, whose output is today's.
  const testing_support::ProgramRun json =
      run_program("tcam --scheme prefix --range-checkers 1 --format json " + file);
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++found;
    return found;
  };
  EXPECT_EQ(count(json.out, "\"flags\": {"), 14u);
  EXPECT_EQ(count(json.out, "}, \"range_checkers\": {\"value\": \"0x1\", \"mask\": \"0x1\"}}"), 7u);
  EXPECT_EQ(count(json.out, "}, \"range_checkers\": {\"value\": \"0x0\", \"mask\": \"0x0\"}}"), 7u);
  for (const char* format : {"text", "json"}) {
    const std::string plain = std::string("tcam --scheme prefix --format ") + format + " " + file;
    const testing_support::ProgramRun today = run_program(plain);
    EXPECT_EQ(run_program(plain + " --range-checkers 0").out, today.out);
    EXPECT_EQ(today.out.find("range_checkers"), std::string::npos);
  }
  // The image has as many lines as 'rules' counts, for every fixture and number of checkers.
  for (const char* fixture : {"small-rules.txt", "rule-level.txt", "single-lookup.txt"}) {
    for (const char* k : {"1", "2", "5", "64"}) {
      const std::string arguments =
          std::string(" --range-checkers ") + k + " " + kDataArg + "/" + fixture;
      const testing_support::ProgramRun image = run_program("tcam --scheme prefix" + arguments);
      const std::string figures = run_program("rules --format json" + arguments).out;
      const std::string key = "\"checker_rule_entries\": ";
      const std::size_t at = figures.find(key);
      ASSERT_NE(at, std::string::npos) << figures;
      EXPECT_EQ(std::to_string(std::count(image.out.begin(), image.out.end(), '\n')),
                figures.substr(at + key.size(), figures.find(',', at) - at - key.size()))
          << fixture << " " << k;
    }
  }
  // Checkers go with prefix expansion only, and not to Open vSwitch.
  for (const splitcoding::SchemeInfo& info : splitcoding::kSchemes) {
    if (info.scheme == splitcoding::Scheme::prefix) continue;
    testing_support::expect_usage_error("tcam --range-checkers 1 --scheme " +
                                        std::string(info.name) + " -");
  }
  testing_support::expect_usage_error("tcam --range-checkers 1 -");
  testing_support::expect_usage_error("tcam --scheme prefix --range-checkers 1 --format ovs -");
}

// Open vSwitch matches a port's own bits: a scheme whose entries match another code of it (Gray
// coding), or that has no rule-level image, is refused.
TEST(TcamCommand, OvsRefusesSchemesItCannotLoad) {
  const std::vector<splitcoding::Scheme> loaded = splitcoding::ovs::switch_schemes();
  EXPECT_FALSE(loaded.empty());
  for (const splitcoding::SchemeInfo& info : splitcoding::kSchemes) {
    const bool loads = std::find(loaded.begin(), loaded.end(), info.scheme) != loaded.end();
    EXPECT_EQ(loads, info.rule_image != splitcoding::RuleImage::none &&
                         info.key == splitcoding::KeyCoding::binary)
        << info.name;
    if (loads) continue;
    const std::string arguments = "tcam --format ovs --scheme " + std::string(info.name) + " -";
    testing_support::expect_usage_error(arguments);
    EXPECT_NE(run_program(arguments).err.find("has no image Open vSwitch can match"),
              std::string::npos)
        << info.name;
  }
}

// The wildcard protocol of rule 1 takes TCP, UDP and SCTP; rule 3 (GRE with a port condition)
// takes nothing; rule 4 overlaps rule 1 and comes after it, a level lower. The compiled image
// puts each protocol's flows together (every reading has an exact protocol, and no flow of one
// meets a flow of another), in the order of each protocol's first rule.
TEST(TcamCommand, OvsFlowsOfASmallFixture) {
  for (const splitcoding::Scheme loaded : splitcoding::ovs::switch_schemes()) {
    const std::string scheme(splitcoding::scheme_name(loaded));
    const testing_support::ProgramRun run =
        run_program("tcam --format ovs --scheme " + scheme + " " + kDataArg + "/ovs-small.txt");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string rule_4 =
        "table=0,priority=1,cookie=4,tcp,nw_src=10.1.2.3/32,tcp_src=0x0/0xfffc,"
        "tcp_dst=40000,actions=set_field:4->reg0,resubmit(,1)\n";
    const std::string tcp =
        "table=0,priority=2,cookie=1,tcp,nw_src=10.0.0.0/8,tcp_dst=0x8000/0x8000,"
        "pkt_mark=0x200/0x200,actions=set_field:1->reg0,resubmit(,1)\n";
    const std::string others =
        "table=0,priority=2,cookie=1,udp,nw_src=10.0.0.0/8,udp_dst=0x8000/0x8000,"
        "pkt_mark=0x200/0x200,actions=set_field:1->reg0,resubmit(,1)\n"
        "table=0,priority=2,cookie=1,sctp,nw_src=10.0.0.0/8,sctp_dst=0x8000/0x8000,"
        "pkt_mark=0x200/0x200,actions=set_field:1->reg0,resubmit(,1)\n"
        "table=0,priority=2,cookie=2,ip,nw_proto=1,nw_dst=192.168.0.0/16,"
        "actions=set_field:2->reg0,resubmit(,1)\n";
    // Only split coding's image is compiled; the others keep the file's order.
    EXPECT_EQ(run.out,
              loaded == splitcoding::Scheme::split ? tcp + rule_4 + others : tcp + others + rule_4)
        << scheme;
    EXPECT_EQ(run.err, "splitcoding: " + kData +
                           "/ovs-small.txt: 1 rule takes no flows: a port condition on protocols "
                           "other than TCP, UDP and SCTP, which have no ports in Open vSwitch, "
                           "matches no packet\n");
  }
  const testing_support::ProgramRun moved =
      run_program("tcam --format ovs --table 9 --flags-field reg12 -",
                  "@10.0.0.0/8\t0.0.0.0/0\t0 : 65535\t0 : 65535\t0x00/0x00\t0x0001/0x0003\n");
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.err, "");
  EXPECT_EQ(moved.out,
            "table=9,priority=1,cookie=1,ip,nw_src=10.0.0.0/8,reg12=0x1/0x3,"
            "actions=set_field:1->reg0,resubmit(,10)\n");
}

// The README's example of flows, the compiled image's and the file-order one's, line by line.
TEST(TcamCommand, OvsFlowsOfTheReadmeExample) {
  const std::string rules =
      "@10.0.0.0/8\t192.168.1.0/24\t1024 : 65535\t1024 : 65535\t0x06/0xFF\n"
      "@10.0.0.0/8\t0.0.0.0/0\t0 : 65535\t80 : 80\t0x00/0x00\n";
  const std::string tail = ",actions=set_field:";
  const auto flow = [&](int priority, int rule, const std::string& match) {
    return "table=0,priority=" + std::to_string(priority) + ",cookie=" + std::to_string(rule) +
           "," + match + tail + std::to_string(rule) + "->reg0,resubmit(,1)\n";
  };
  const std::string both = "nw_src=10.0.0.0/8,nw_dst=192.168.1.0/24";
  const testing_support::ProgramRun compiled = run_program("tcam --format ovs -", rules);
  EXPECT_EQ(compiled.status, 0) << compiled.err;
  EXPECT_EQ(compiled.err, "");
  EXPECT_EQ(compiled.out, flow(4, 2, "tcp,nw_src=10.0.0.0/8,tcp_dst=80") +
                              flow(3, 0, "tcp," + both + ",tcp_src=0x0/0xfc00") +
                              flow(2, 0, "tcp," + both + ",tcp_dst=0x0/0xfc00") +
                              flow(1, 1, "tcp," + both) +
                              flow(4, 2, "udp,nw_src=10.0.0.0/8,udp_dst=80") +
                              flow(4, 2, "sctp,nw_src=10.0.0.0/8,sctp_dst=80"));
  const testing_support::ProgramRun file_order =
      run_program("tcam --format ovs --order file -", rules);
  EXPECT_EQ(file_order.status, 0) << file_order.err;
  EXPECT_EQ(file_order.err, "");
  EXPECT_EQ(file_order.out, flow(6, 2, "tcp," + both + ",tcp_src=0x0/0xfc00,tcp_dst=80") +
                                flow(5, 0, "tcp," + both + ",tcp_src=0x0/0xfc00") +
                                flow(4, 2, "tcp," + both + ",tcp_dst=80") +
                                flow(3, 0, "tcp," + both + ",tcp_dst=0x0/0xfc00") +
                                flow(2, 1, "tcp," + both) +
                                flow(1, 2, "tcp,nw_src=10.0.0.0/8,tcp_dst=80") +
                                flow(6, 2, "udp,nw_src=10.0.0.0/8,udp_dst=80") +
                                flow(6, 2, "sctp,nw_src=10.0.0.0/8,sctp_dst=80"));
}

// Entries that share no packet take one priority, whatever the scheme: every range here is one
// aligned block, and the rules differ in a destination port or protocol.
TEST(TcamCommand, OvsEntriesThatDoNotOverlapShareOnePriority) {
  std::string rules;
  for (int port = 0; port < 50; ++port) {
    rules += "@10.0.0.0/8\t0.0.0.0/0\t0 : 65535\t" + std::to_string(port) + " : " +
             std::to_string(port) + "\t0x06/0xFF\n";
  }
  rules += "@0.0.0.0/0\t0.0.0.0/0\t0 : 65535\t1024 : 2047\t0x11/0xFF\n";
  rules += "@0.0.0.0/0\t0.0.0.0/0\t0 : 65535\t0 : 65535\t0x01/0xFF\n";
  for (const splitcoding::Scheme loaded : splitcoding::ovs::switch_schemes()) {
    const std::string scheme(splitcoding::scheme_name(loaded));
    const testing_support::ProgramRun run =
        run_program("tcam --format ovs --scheme " + scheme + " -", rules);
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::size_t flows = 0;
    for (std::string line; std::getline(lines, line); ++flows) {
      EXPECT_TRUE(line.starts_with("table=0,priority=1,")) << scheme << ": " << line;
    }
    EXPECT_EQ(flows, 52u) << scheme;
  }
}

// Nothing is written for a file that fails: the flows' priorities need the whole image.
TEST(TcamCommand, OvsWritesNothingForABadFile) {
  const testing_support::ProgramRun run = run_program(
      "tcam --format ovs -", "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\nbad\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("splitcoding: -:2: a rule starts with '@'")) << run.err;
  // 65,536 identical rules: each entry overlaps every one before it.
  std::string rules;
  for (int i = 0; i < 65536; ++i)
    rules += "@0.0.0.0/0\t0.0.0.0/0\t0 : 65535\t0 : 65535\t0x06/0xFF\n";
  const testing_support::ProgramRun deep =
      run_program("tcam --format ovs --scheme prefix -", rules);
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.out, "");
  EXPECT_EQ(deep.err,
            "splitcoding: -: the image needs 65536 priority levels to keep the order of its "
            "overlapping entries, more than the 65535 Open vSwitch has above priority 0\n");
  rules.resize(rules.size() / 65536 * 65535);
  const testing_support::ProgramRun deepest =
      run_program("tcam --format ovs --scheme prefix -", rules);
  EXPECT_EQ(deepest.status, 0) << deepest.err;
  EXPECT_TRUE(deepest.out.starts_with("table=0,priority=65535,cookie=1,tcp,"))
      << deepest.out.substr(0, 80);
  EXPECT_TRUE(deepest.out.ends_with(
      "\ntable=0,priority=1,cookie=65535,tcp,actions=set_field:65535->reg0,resubmit(,1)\n"));
}

}  // namespace
