// The nftables reader on a checked-in listing of its own edge cases (for machines without
// nftables; tests/nft loads real rulesets), and on broken documents.
#include "ruleset/input/nft_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include "support/packets.hpp"

namespace splitcoding {
namespace {

// The message of the InputError that `read` throws, or "(read)" where it throws none.
template <class Read>
std::string input_error_of(const Read& read) {
  try {
    read();
  } catch (const InputError& error) {
    return std::string(error.message());
  }
  return "(read)";
}

const std::string kData = SPLITCODING_TEST_DATA;

NftChain read_fixture(std::string_view chain, bool skip = false) {
  std::ifstream in(kData + "/nft-edge-cases.json");
  return read_nft_chain(in, "fixture", chain, skip);
}

auto as_tuple(const NumberedRule& r) {
  const Rule& x = r.rule;
  return std::tuple(r.number, x.source_ip.value, x.source_ip.mask, x.destination_ip.value,
                    x.destination_ip.mask, x.source.low, x.source.high, x.destination.low,
                    x.destination.high, x.protocol.value, x.protocol.mask, x.flags.value,
                    x.flags.mask);
}

TEST(NftReader, EdgeCasesOfTheFixture) {
  const NftChain chain = read_fixture("edge/c");
  constexpr std::uint32_t kAll = 0xffffffff;
  const std::vector<NumberedRule> expected{
      // A prefix with host bits set; the whole address and port ranges.
      {1, {{0x0a000000, 0xff000000}, {0, 0}, {0, 65535}, {0, 65535}, {0, 0}, {0, 0}}},
      // Rule 2, a port below 0, matches nothing. Rule 3: any of two flags, one rule per flag,
      // TCP implied; a port at most 65535 is any port.
      {3, {{0, 0}, {0, 0}, {0, 65535}, {0, 65535}, {6, 0xff}, {0x02, 0x02}}},
      {3, {{0, 0}, {0, 0}, {0, 65535}, {0, 65535}, {6, 0xff}, {0x10, 0x10}}},
      // Flags under a numeric mask; IPv4 as the family changes nothing.
      {4, {{0, 0}, {0, 0}, {0, 65535}, {0, 65535}, {6, 0xff}, {0x02, 0x12}}},
      // Protocol names, numbers and a range's prefix cover; a destination port as a raw
      // transport-header match.
      {5, {{0, 0}, {0, 0}, {0, 65535}, {443, 443}, {58, 0xff}, {0, 0}}},
      {5, {{0, 0}, {0, 0}, {0, 65535}, {443, 443}, {200, 0xff}, {0, 0}}},
      {5, {{0, 0}, {0, 0}, {0, 65535}, {443, 443}, {250, 0xfe}, {0, 0}}},
      {5, {{0, 0}, {0, 0}, {0, 65535}, {443, 443}, {252, 0xfc}, {0, 0}}},
      // Rules 6 and 7 match IPv6 only. Rule 8 has no statements, so no verdict: it never
      // decides a packet and is left out. Two matches on one address keep what both allow.
      {9, {{0x0a0000ff, kAll}, {0, 0}, {0, 65535}, {0, 65535}, {0, 0}, {0, 0}}},
      // The chain's end, one past its last rule: every packet, the policy.
      {10, {{0, 0}, {0, 0}, {0, 65535}, {0, 65535}, {0, 0}, {0, 0}}},
  };
  ASSERT_EQ(chain.rules.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(as_tuple(chain.rules[i]), as_tuple(expected[i])) << "classifier rule " << i;
  }
  EXPECT_EQ(chain.reading.chain, "ip/edge/c");
  EXPECT_EQ(chain.reading.input_rules, 9u);
  EXPECT_EQ(chain.reading.ipv6_only_rules, 2u);
  EXPECT_EQ(chain.reading.unsupported_rules, 0u);
  std::array<std::uint64_t, kVerdictCount> verdicts{};
  verdicts[static_cast<std::size_t>(Verdict::accept)] = 3;
  verdicts[static_cast<std::size_t>(Verdict::drop)] = 1;
  verdicts[static_cast<std::size_t>(Verdict::reject)] = 1;
  verdicts[static_cast<std::size_t>(Verdict::return_)] = 1;
  verdicts[static_cast<std::size_t>(Verdict::continue_)] = 1;
  EXPECT_EQ(chain.reading.verdicts, verdicts);
  EXPECT_EQ(chain.reading.non_terminal_rules, 1u);
  EXPECT_EQ(chain.reading.policy, Verdict::accept);
  EXPECT_EQ(chain.reading.type, "filter");
  EXPECT_EQ(chain.reading.hook, "input");
  std::vector<std::uint64_t> handles;
  for (const NftRuleInfo& info : chain.positions) handles.push_back(info.handle);
  EXPECT_EQ(handles, (std::vector<std::uint64_t>{40, 7, 8, 9, 10, 11, 12, 13, 14, 0}));
  EXPECT_EQ(chain.positions[5].verdict, Verdict::none);    // left out
  EXPECT_EQ(chain.positions[7].verdict, Verdict::none);    // no verdict
  EXPECT_EQ(chain.positions[9].verdict, Verdict::accept);  // the policy
}

// The values at the edges of what the reader takes, as nft 1.0.6 lists them: the JSON of
// tests/data/nft-edge-values.nft, which the tests in tests/nft check against a real nft.
TEST(NftReader, EdgeValuesAsNftWritesThem) {
  std::ifstream in(kData + "/nft-edge-values.json");
  const NftChain chain = read_nft_chain(in, "fixture", "vals/c", true);
  constexpr std::uint32_t kAll = 0xffffffff;
  const Field any{0, 0}, tcp{6, 0xff};
  const PortRange ports{0, 65535};
  const std::vector<NumberedRule> expected{
      // The last flag bit.
      {1, {any, any, ports, ports, tcp, {0x80, 0x80}}},
      // A port and a range that meet in one port, at the range's low end and at its high end.
      {2, {any, any, ports, {80, 80}, tcp, any}},
      {3, {any, any, ports, {90, 90}, tcp, any}},
      // Ranges of one address, one at the top of the address space.
      {4, {{0x0a000001, kAll}, any, ports, ports, any, any}},
      {5, {any, {kAll, kAll}, ports, ports, any, any}},
      // Both ports in one 32-bit match: the source in the high half.
      {6, {any, any, {7, 7}, {8, 8}, any, any}},
      {7, {any, any, {65535, 65535}, {0, 0}, any, any}},
      // Comparisons: <, >=, > and <= each move the bound as they say.
      {8, {any, any, ports, {0, 1023}, tcp, any}},
      {9, {any, any, ports, {1024, 65535}, tcp, any}},
      {10, {any, any, {1025, 65535}, ports, tcp, any}},
      {11, {any, any, {0, 1024}, ports, {17, 0xff}, any}},
      // Flags compared with == and no mask: every flag bit compared.
      {12, {any, any, ports, ports, tcp, {0x02, 0xff}}},
      {13, {any, any, ports, ports, tcp, {0x12, 0xff}}},
      // A regular chain's end: every packet returns.
      {17, {any, any, ports, ports, any, any}},
  };
  ASSERT_EQ(chain.rules.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(as_tuple(chain.rules[i]), as_tuple(expected[i])) << "classifier rule " << i;
  }
  EXPECT_EQ(chain.positions.back().verdict, Verdict::return_);
  EXPECT_EQ(chain.reading.type, "");
  EXPECT_EQ(chain.reading.hook, "");
  // A rule is refused for its refused match, whatever it reads beside it (ct state, before or
  // after it); a jump (to an empty chain) is read.
  EXPECT_EQ(chain.reading.skipped,
            (std::vector<std::string>{"handle 16: the match on meta mark is not supported",
                                      "handle 17: the match on meta mark is not supported"}));
  EXPECT_EQ(chain.reading.jump_rules, 1u);
  std::ifstream again(kData + "/nft-edge-values.json");
  // The first refused rule, and how many more the chain has.
  EXPECT_EQ(input_error_of([&] { read_nft_chain(again, "fixture", "vals/c", false); }),
            "fixture: handle 16: the match on meta mark is not supported; 1 more rule of "
            "ip/vals/c is not supported (--skip-unsupported leaves them out)");
}

// The bound on classifier rules holds for the chain's rules as a whole: two rules of 2^19 each
// reach it (the chain's end comes on top), a third rule of one more passes it, and the rule that
// passes it is named.
TEST(NftReader, TheBoundOnClassifierRulesIsOverTheChain) {
  const auto set_of = [](int count, const auto& element) {
    std::string set;
    for (int i = 0; i < count; ++i) set += (i == 0 ? "" : ", ") + element(i);
    return R"({"set": [)" + set + "]}";
  };
  const auto match = [](const std::string& protocol, const std::string& field,
                        const std::string& right) {
    return R"({"match": {"op": "==", "left": {"payload": {"protocol": ")" + protocol +
           R"(", "field": ")" + field + R"("}}, "right": )" + right + "}}";
  };
  const auto address = [](int i) { return "\"10.0.0." + std::to_string(i) + "\""; };
  const auto port = [](int i) { return std::to_string(i); };
  // 32 x 32 x 32 x 16 alternatives: 2^19 classifier rules.
  const std::string half = "[" + match("ip", "saddr", set_of(32, address)) + ", " +
                           match("ip", "daddr", set_of(32, address)) + ", " +
                           match("tcp", "sport", set_of(32, port)) + ", " +
                           match("tcp", "dport", set_of(16, port)) + R"(, {"accept": null}])";
  const auto document = [](const std::vector<std::string>& rules) {
    std::string elements;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      elements += std::string(i == 0 ? "" : ", ") +
                  R"({"rule": {"family": "ip", "table": "t", "chain": "c", "handle": )" +
                  std::to_string(i + 1) + R"(, "expr": )" + rules[i] + "}}";
    }
    return R"({"nftables": [)" + elements + "]}";
  };
  std::istringstream two(document({half, half}));
  EXPECT_EQ(read_nft_chain(two, "fixture", "", false).rules.size(), kMaxClassifierRules + 1);
  std::istringstream three(document({half, half, R"([{"drop": null}])"}));
  EXPECT_EQ(input_error_of([&] { read_nft_chain(three, "fixture", "", true); }),
            "fixture: handle 3 multiplies out into more than 1048576 classifier rules in all");
}

TEST(NftReader, ChainsByName) {
  try {
    read_fixture("");
    ADD_FAILURE() << "two chains have rules";
  } catch (const ChainChoiceError& error) {
    EXPECT_STREQ(error.what(),
                 "fixture: several chains have rules; name the one to read with --chain: edge/c, "
                 "six/c");
  }
  const NftChain six = read_fixture("ip6/six/c");
  EXPECT_EQ(six.reading.input_rules, 1u);
  EXPECT_EQ(six.reading.ipv6_only_rules, 1u);  // the ip6 family
  EXPECT_TRUE(six.rules.empty());
  EXPECT_THROW(read_fixture("edge/d"), ChainChoiceError);
  try {
    read_fixture(std::string_view("edge/c\0x", 8));
    ADD_FAILURE() << "a name with a NUL byte named a chain";
  } catch (const ChainChoiceError& error) {
    using namespace std::string_view_literals;
    EXPECT_EQ(error.message(),
              "fixture: --chain 'edge/c\0x' names no chain of the ruleset; its chains: edge/c, "
              "six/c"sv);
  }
}

TEST(NftReader, SummaryAndImageOfTheFixture) {
  std::ifstream in(kData + "/nft-edge-cases.json");
  const RuleSetSummary summary =
      summarize_rules(in, "fixture", RuleOptions{.input = InputFormat::nft, .chain = "ip/edge/c"});
  EXPECT_EQ(summary.rules, 10u);
  ASSERT_TRUE(summary.nft.has_value());
  EXPECT_EQ(summary.nft->input_rules, 9u);
  std::ifstream again(kData + "/nft-edge-cases.json");
  TableImage image(
      again, "fixture", Scheme::prefix,
      RuleOptions{.lookup = Lookup::per_rule, .input = InputFormat::nft, .chain = "edge/c"});
  ASSERT_NE(image.chain_reading(), nullptr);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, Verdict>> labels;
  while (const std::optional<ImageEntry> entry = image.next()) {
    labels.emplace_back(entry->rule, entry->handle, entry->verdict);
  }
  // Rule 8, without a verdict, is left out; the chain's end, rule 10, carries its policy.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, Verdict>> expected{
      {1, 40, Verdict::accept},  {3, 8, Verdict::reject},   {3, 8, Verdict::reject},
      {4, 9, Verdict::accept},   {5, 10, Verdict::return_}, {5, 10, Verdict::return_},
      {5, 10, Verdict::return_}, {5, 10, Verdict::return_}, {9, 14, Verdict::accept},
      {10, 0, Verdict::accept}};
  EXPECT_EQ(labels, expected);
}

// tests/data/nft-verdicts.json: what nft 1.0.6 lists for tests/data/nft-verdicts.nft.
NftChain read_verdicts(std::string_view chain, bool skip = true) {
  std::ifstream in(kData + "/nft-verdicts.json");
  return read_nft_chain(in, "fixture", chain, skip);
}

std::vector<std::uint64_t> numbers_of(const NftChain& chain) {
  std::vector<std::uint64_t> numbers;
  for (const NumberedRule& rule : chain.rules) numbers.push_back(rule.number);
  return numbers;
}

// A rule without a verdict never decides a packet: it is left out, whatever it matches, and
// counted; a rule that matches what one of them sets is refused, naming both.
TEST(NftReader, RulesWithoutAVerdictDecideNothing) {
  const struct {
    std::string chain;
    std::vector<std::uint64_t> numbers;  // of the classifier rules, the chain's end last
    std::uint64_t non_terminal;
    std::vector<std::string> skipped;
  } cases[] = {
      // counter alone.
      {"issue/c", {2, 3, 4}, 1, {}},
      // log and counter; continue; a rate limit (no verdict: it decides nothing either); then a
      // rule on the connection state, read.
      {"issue/through", {4, 5}, 3, {}},
      // meta mark set, ct mark set under a match: the rules reading them are refused.
      {"issue/marks",
       {3, 6},
       2,
       {"handle 17: the match on meta mark, which handle 14 sets earlier in the chain, is not "
        "supported",
        "handle 18: the match on ct mark, which handle 15 sets earlier in the chain, is not "
        "supported"}},
  };
  for (const auto& c : cases) {
    const NftChain chain = read_verdicts(c.chain);
    EXPECT_EQ(numbers_of(chain), c.numbers) << c.chain;
    EXPECT_EQ(chain.reading.non_terminal_rules, c.non_terminal) << c.chain;
    EXPECT_EQ(chain.reading.verdicts[static_cast<std::size_t>(Verdict::continue_)], c.non_terminal)
        << c.chain;
    EXPECT_EQ(chain.reading.skipped, c.skipped) << c.chain;
  }
  EXPECT_EQ(input_error_of([&] { read_verdicts("issue/marks", false); }),
            "fixture: handle 17: the match on meta mark, which handle 14 sets earlier in the "
            "chain, is not supported; 1 more rule of ip/issue/marks is not supported "
            "(--skip-unsupported leaves them out)");
  // A statement that may decide the packet itself still refuses a rule without a verdict.
  std::istringstream queue(
      R"({"nftables": [{"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 3, )"
      R"("expr": [{"counter": null}, {"queue": {"num": 1}}]}}]})");
  EXPECT_THROW(read_nft_chain(queue, "fixture", "", false), InputError);
}

// The ruleset of the issue that found it: a packet from 10.1.2.3 to port 22, which the kernel
// drops by rule 2, must get rule 2 of the image, not the counter of rule 1.
TEST(NftReader, APacketPassesARuleWithoutAVerdict) {
  const testing_support::Packet packet{0x0a010203, 0x0a000001, 40000, 22, 6, 0x02};
  for (const Order order : {Order::compiled, Order::file}) {
    std::ifstream in(kData + "/nft-verdicts.json");
    TableImage image(in, "fixture", Scheme::split,
                     RuleOptions{.order = order, .input = InputFormat::nft, .chain = "issue/c"});
    std::optional<ImageEntry> first;
    while (const std::optional<ImageEntry> entry = image.next()) {
      if (testing_support::entry_matches(*entry, packet)) {
        first = entry;
        break;
      }
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->action, Action::in);
    EXPECT_EQ(first->rule, 2u);
    EXPECT_EQ(first->handle, 7u);
    EXPECT_EQ(first->verdict, Verdict::drop);
  }
}

// Only the ports are read off the transport header: 16 bits at offset 0 or 16, or both at once;
// any other bits are refused, naming their offset and length.
TEST(NftReader, RawTransportHeaderMatchesAreThePortsOnly) {
  const NftChain chain = read_verdicts("issue/raw");
  const Field any{0, 0};
  const PortRange ports{0, 65535};
  const std::vector<NumberedRule> expected{
      {1, {any, any, {5, 5}, ports, any, any}},
      {2, {any, any, ports, {5, 5}, any, any}},
      {3, {any, any, {7, 7}, {8, 8}, any, any}},
      {10, {any, any, ports, ports, any, any}},
  };
  ASSERT_EQ(chain.rules.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(as_tuple(chain.rules[i]), as_tuple(expected[i])) << "classifier rule " << i;
  }
  const std::string ports_are =
      " (the ports are offset 0 or 16, length 16, or both at offset 0, length 32) is not "
      "supported";
  EXPECT_EQ(chain.reading.skipped,
            (std::vector<std::string>{
                "handle 22: the raw transport-header match at offset 8, length 16" + ports_are,
                "handle 23: the bitwise match on @th,0,24 is not supported",
                "handle 24: the bitwise match on @th,8,24 is not supported",
                "handle 25: the raw transport-header match at offset 0, length 8" + ports_are,
                "handle 26: the raw transport-header match at offset 16, length 8" + ports_are,
                "handle 27: the raw transport-header match at offset 32, length 16" + ports_are}));
}

// A chain's image ends with one entry holding every packet: a base chain's policy, a regular
// chain's return, numbered one past the chain's last rule, handle 0.
TEST(NftReader, TheChainEndsWithItsPolicy) {
  const struct {
    std::string chain;
    Verdict policy;
    std::string type, hook;
    std::optional<std::uint64_t> end;  // the end's number; none in an ip6 chain
  } cases[] = {
      {"issue/c", Verdict::accept, "filter", "input", 4},
      {"issue/through", Verdict::drop, "filter", "forward", 5},
      {"issue/plain", Verdict::return_, "", "", 2},
      {"six/c", Verdict::drop, "filter", "input", std::nullopt},
  };
  for (const auto& c : cases) {
    const NftChain chain = read_verdicts(c.chain);
    EXPECT_EQ(chain.reading.policy, c.policy) << c.chain;
    EXPECT_EQ(chain.reading.type, c.type) << c.chain;
    EXPECT_EQ(chain.reading.hook, c.hook) << c.chain;
    if (!c.end) {
      EXPECT_TRUE(chain.rules.empty()) << c.chain;
      continue;
    }
    ASSERT_FALSE(chain.rules.empty()) << c.chain;
    const NumberedRule& end = chain.rules.back();
    EXPECT_EQ(as_tuple(end), as_tuple(NumberedRule{
                                 *c.end, {{0, 0}, {0, 0}, {0, 65535}, {0, 65535}, {0, 0}, {0, 0}}}))
        << c.chain;
    ASSERT_EQ(chain.positions.size(), *c.end) << c.chain;
    EXPECT_EQ(chain.positions.back().handle, 0u) << c.chain;
    EXPECT_EQ(chain.positions.back().verdict, c.policy) << c.chain;
  }
  std::istringstream odd(
      R"({"nftables": [{"chain": {"family": "ip", "table": "t", "name": "c", "type": "filter", )"
      R"("hook": "input", "policy": "queue"}}]})");
  EXPECT_EQ(input_error_of([&] { read_nft_chain(odd, "fixture", "", false); }),
            "fixture: the chain ip/t/c has the policy \"queue\", neither accept nor drop");
}

// A stream of one byte without end, counting what is read of it.
class EndlessBuffer : public std::streambuf {
 public:
  explicit EndlessBuffer(char byte) { piece_.fill(byte); }
  std::uint64_t handed_out = 0;

 protected:
  int_type underflow() override {
    handed_out += piece_.size();
    setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
    return traits_type::to_int_type(piece_[0]);
  }

 private:
  std::array<char, 4096> piece_{};
};

// The document is read as it is parsed: a stream of NUL bytes stops at its first, one of white
// space at the bound; a document of the bound is read, one byte more is not.
TEST(NftReader, ReadingIsBounded) {
  EndlessBuffer zeros('\0');
  std::istream zero_stream(&zeros);
  EXPECT_EQ(input_error_of([&] { read_nft_chain(zero_stream, "fixture", "", false); }),
            "fixture: not JSON (at byte 1)");
  EXPECT_LE(zeros.handed_out, std::uint64_t{1} << 20);
  EndlessBuffer blanks(' ');
  std::istream blank_stream(&blanks);
  EXPECT_EQ(input_error_of([&] { read_nft_chain(blank_stream, "fixture", "", false, 1 << 20); }),
            "fixture: more than 1048576 bytes, more than an nftables listing is read");
  const std::string document =
      R"({"nftables": [{"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 1, )"
      R"("expr": [{"accept": null}]}}]})";
  std::istringstream whole(document);
  EXPECT_EQ(read_nft_chain(whole, "fixture", "", false, document.size()).rules.size(), 2u);
  std::istringstream over(document + " ");
  EXPECT_THROW(read_nft_chain(over, "fixture", "", false, document.size()), InputError);
  try {
    std::istringstream in(document);
    read_nft_chain(in, "fixture", "", false, document.size() - 1);
    ADD_FAILURE() << "a document past the bound was read";
  } catch (const InputError& error) {
    EXPECT_EQ(error.message(), "fixture: more than " + std::to_string(document.size() - 1) +
                                   " bytes, more than an nftables listing is read");
  }
  EXPECT_EQ(kMaxNftListingBytes, std::uint64_t{1} << 30);
}

// Rules are kept as their text and read again: whatever they hold, their messages are as if
// the document were read whole.
TEST(NftReader, RulesKeptAsTextReadAsWritten) {
  const auto rule = [](const std::string& members) {
    return R"({"rule": {"family": "ip", "table": "t", "chain": "c", )" + members + "}}";
  };
  const struct {
    std::string elements;
    std::vector<std::uint64_t> handles;
  } cases[] = {
      // White space, nesting, a number last and escapes in the rule's text.
      {rule("\n \"handle\" : 7 ,\t\"comment\": \"a \\\"}\\\" b\", \"expr\": [ {\"accept\": null} "
            "] "),
       {7, 0}},
      {rule(R"("expr": [{"drop": null}], "handle": 9)") + ", " +
           R"({"set": {"elem": [1, 2, {"deep": [[[]]]}]}}, )" +
           rule(R"("handle": 10, "expr": [{"accept": null}])"),
       {9, 10, 0}},
      // A second "rule" in an element replaces the first, as in a parsed document.
      {R"({"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 1, "expr": []}, )"
       R"("rule": {"family": "ip", "table": "t", "chain": "c", "handle": 2, "expr": [{"drop": null}]}})",
       {2, 0}},
  };
  for (const auto& c : cases) {
    std::istringstream in(R"({"other": [1, {"x": 2}], "nftables": [)" + c.elements + "]}");
    const NftChain chain = read_nft_chain(in, "fixture", "", false);
    std::vector<std::uint64_t> handles;
    for (const NftRuleInfo& info : chain.positions) handles.push_back(info.handle);
    EXPECT_EQ(handles, c.handles) << c.elements;
  }
  const struct {
    std::string document, message;
  } broken[] = {
      {R"({"nftables": [{"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 1, )"
       R"("expr": []}, "x": 1}]})",
       "fixture: an element of \"nftables\" that is not an object with one key"},
      {R"({"nftables": [{"rule": {"family": "ip", "table": 5, "chain": "c", "expr": []}}]})",
       "fixture: \"table\" that is not a string"},
      {R"({"nftables": [{"rule": 5}]})", "fixture: an object without \"family\""},
      {R"({"nftables": [{"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 1, )"
       R"("expr": [}}]})",
       "fixture: not JSON (at byte 91)"},  // the first "}"
  };
  for (const auto& b : broken) {
    std::istringstream in(b.document);
    EXPECT_EQ(input_error_of([&] { read_nft_chain(in, "fixture", "", false); }), b.message)
        << b.document;
  }
}

// A handle is any unsigned 64-bit number, the ends too.
TEST(NftReader, HandlesFromZeroToTheLargest) {
  for (const std::uint64_t handle : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    std::istringstream in(
        R"({"nftables": [{"rule": {"family": "ip", "table": "t", "chain": "c", "handle": )" +
        std::to_string(handle) + R"(, "expr": []}}]})");
    const NftChain chain = read_nft_chain(in, "fixture", "", false);
    ASSERT_EQ(chain.positions.size(), 2u);  // the rule, then the chain's end
    EXPECT_EQ(chain.positions[0].handle, handle);
  }
}

// Each broken document, and the message it gets.
TEST(NftReader, BrokenDocumentsAreInputErrors) {
  const auto rule = [](const std::string& expr, const std::string& handle = "1") {
    return R"({"nftables": [{"rule": {"family": "ip", "table": "t", "chain": "c", "handle": )" +
           handle + R"(, "expr": )" + expr + "}}]}";
  };
  const auto match = [&](const std::string& left, const std::string& right,
                         const std::string& op = "==") {
    return rule(R"([{"match": {"op": ")" + op + R"(", "left": )" + left + R"(, "right": )" + right +
                R"(}}, {"accept": null}])");
  };
  const std::string dport = R"({"payload": {"protocol": "tcp", "field": "dport"}})";
  const std::string saddr = R"({"payload": {"protocol": "ip", "field": "saddr"}})";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_port = std::string(1000000, '[') + "1" + std::string(1000000, ']');
  const struct {
    std::string document, message;
  } cases[] = {
      {"", "fixture: not JSON (at byte 1)"},
      {"table ip t { }", "fixture: not JSON (at byte 2)"},
      {R"({"nftables": [)", "fixture: not JSON (at byte 15)"},
      {"[]", "fixture: not an nftables ruleset: no \"nftables\" array at the top"},
      {deep, "fixture: not an nftables ruleset: no \"nftables\" array at the top"},
      {R"({"nftables": {}})", "fixture: not an nftables ruleset: no \"nftables\" array at the top"},
      {R"({"nftables": []})", "fixture: the ruleset has no chain"},
      {R"({"nftables": [5]})",
       "fixture: an element of \"nftables\" that is not an object with one key"},
      {R"({"nftables": [{"chain": {"family": 4, "table": "t", "name": "c"}}]})",
       "fixture: \"family\" that is not a string"},
      {R"({"nftables": [{"rule": {"family": "ip", "table": "t", "chain": "c", "expr": []}}]})",
       "fixture: rule 1 of ip/t/c without a handle"},
      {rule("[]", "-1"), "fixture: rule 1 of ip/t/c: the handle -1 is negative"},
      {rule("[]", "-0"), "fixture: rule 1 of ip/t/c: the handle -0 has a minus sign"},
      {rule("[]", "-2.5"), "fixture: rule 1 of ip/t/c: the handle -2.5 is negative"},
      {rule("[]", "1e400"), "fixture: not JSON that can be read: a number too large for a double"},
      {rule("[]", "18446744073709551616"),
       "fixture: rule 1 of ip/t/c: the handle 1.8446744073709552e+19 is more than "
       "18446744073709551615"},
      {rule("[]", "2.5"), "fixture: rule 1 of ip/t/c: the handle 2.5 is not an integer"},
      {rule("[]", R"("x")"), "fixture: rule 1 of ip/t/c: the handle \"x\" is not a number"},
      {rule("[]", R"("7")"), "fixture: rule 1 of ip/t/c: the handle \"7\" is not a number"},
      {rule("[]", "null"), "fixture: rule 1 of ip/t/c: the handle null is not a number"},
      {rule("[]", "[1]"), "fixture: rule 1 of ip/t/c: the handle [1] is not a number"},
      {rule("{}"), "fixture: a rule whose \"expr\" is not an array"},
      {rule("[5]"), "fixture: a statement that is not an object with one key"},
      {rule(R"([{"match": {"left": 1, "right": 2}}])"), "fixture: an object without \"op\""},
      {match(dport, R"({"set": 5})"), "fixture: a set that is not an array"},
      {match(dport, R"({"range": [1, 2, 3]})"), "fixture: a range that is not two values"},
      {match(dport, "1e30"), "fixture: handle 1: the port 1e+30 is not supported"},
      {match(dport, "65536"), "fixture: handle 1: the port 65536 is not supported"},
      {match(dport, "-1"), "fixture: handle 1: the port -1 is not supported"},
      {match(dport, "-0"), "fixture: handle 1: the port -0 is not supported"},
      {match(dport, R"({"range": [-0, 5]})"), "fixture: handle 1: the port -0 is not supported"},
      {match(R"({"payload": {"protocol": "ip", "field": "protocol"}})", "-0"),
       "fixture: handle 1: the protocol -0 is not supported"},
      {match(dport, R"("ssh")"), "fixture: handle 1: the port \"ssh\" is not supported"},
      {match(dport, R"({"range": [5, 1]})"),
       "fixture: handle 1: the empty port range {\"range\":[5,1]} is not supported"},
      {match(dport, "[[[1]]]"), "fixture: handle 1: the port [[[1]]] is not supported"},
      {match(dport, deep_port), "fixture: handle 1: the port [[[[[...]]]]] is not supported"},
      {match(dport, "5", "=~"),
       "fixture: handle 1: the comparison '=~' on tcp dport is not supported"},
      {match(saddr, R"("::1")"),
       "fixture: handle 1: the address \"::1\", which is not an IPv4 address is not supported"},
      {match(saddr, R"({"prefix": {"addr": "1.2.3.4", "len": 33}})"),
       "fixture: handle 1: the prefix {\"prefix\":{\"addr\":\"1.2.3.4\",\"len\":33}} is not "
       "supported"},
      {match(R"({"payload": {"protocol": "ip", "field": "protocol"}})", "256"),
       "fixture: handle 1: the protocol 256 is not supported"},
      {match(R"({"payload": {"protocol": "tcp", "field": "flags"}})", R"("bogus")"),
       "fixture: handle 1: the TCP flags \"bogus\" is not supported"},
      {match(R"({"payload": {"protocol": "ip", "field": "ttl"}})", "5"),
       "fixture: handle 1: the match on ip ttl is not supported"},
      {rule(R"([{"queue": {"num": 1}}])"),
       "fixture: handle 1: the statement 'queue' is not supported"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.document);
    try {
      read_nft_chain(in, "fixture", "", false);
      ADD_FAILURE() << c.document.substr(0, 200) << " was read";
    } catch (const InputError& error) {
      EXPECT_EQ(error.what(), c.message) << c.document.substr(0, 200);
    }
  }
}

// What is still refused is named for what it is, with its handle.
TEST(NftReader, RefusalsNameWhatTheyRefuse) {
  const auto rule = [](const std::string& statements) {
    return R"({"nftables": [{"rule": {"family": "inet", "table": "t", "chain": "c", "handle": 4, )"
           R"("expr": [)" +
           statements + R"(, {"accept": null}]}}]})";
  };
  const auto match = [&](const std::string& left, const std::string& right) {
    return rule(R"({"match": {"op": "==", "left": )" + left + R"(, "right": )" + right + "}}");
  };
  const struct {
    std::string document, message;
  } cases[] = {
      {rule(R"({"xt": {"type": "match", "name": "conntrack"}})"),
       "the iptables extension 'conntrack' (an xt match)"},
      {rule(R"({"xt": {"type": "target", "name": "LOG"}})"),
       "the iptables extension 'LOG' (an xt target)"},
      {rule(R"({"xt": null})"), "an iptables extension"},
      {rule(R"({"limit": {"rate": 10, "per": "second"}})"), "'limit' (a match on the packet rate)"},
      {rule(R"({"quota": {"val": 10, "val_unit": "mbytes"}})"),
       "'quota' (a match on the bytes seen)"},
      {rule(R"({"meter": {"name": "m"}})"), "a meter (a rate per key, which no table holds)"},
      {rule(R"({"snat": {"addr": "1.2.3.4"}})"),
       "the NAT statement 'snat' (a filter's image translates no address)"},
      {rule(R"({"masquerade": null})"),
       "the NAT statement 'masquerade' (a filter's image translates no address)"},
      {rule(R"({"mangle": {"key": {"meta": {"key": "mark"}}, "value": 1}})"),
       "the mangle statement setting meta mark (a filter's image sets nothing)"},
      {match(R"({"meta": {"key": "skuid"}})", "1000"),
       "the match on meta skuid (the local socket's owner, which no packet header holds)"},
      {match(R"({"fib": {"result": "type", "flags": ["daddr"]}})", R"("local")"),
       "the match on fib (a route lookup)"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.document);
    try {
      read_nft_chain(in, "fixture", "", false);
      ADD_FAILURE() << c.document << " was read";
    } catch (const InputError& error) {
      EXPECT_EQ(error.message(), "fixture: handle 4: " + c.message + " is not supported")
          << c.document;
    }
  }
}

// A chain of an inet table whose rules are the given statement lists, each with its verdict.
NftChain read_statements(const std::vector<std::string>& rules, bool skip = false,
                         const std::string& more = "") {
  std::string document = R"({"nftables": [)" + more;
  std::uint64_t handle = 1;
  for (const std::string& statements : rules) {
    if (handle > 1 || !more.empty()) document += ", ";
    document += R"({"rule": {"family": "inet", "table": "t", "chain": "c", "handle": )" +
                std::to_string(handle++) + R"(, "expr": [)" + statements + "]}}";
  }
  std::istringstream in(document + "]}");
  return read_nft_chain(in, "fixture", "t/c", skip);
}

std::string match(const std::string& protocol, const std::string& field, const std::string& right,
                  const std::string& op = "==") {
  return R"({"match": {"op": ")" + op + R"(", "left": {"payload": {"protocol": ")" + protocol +
         R"(", "field": ")" + field + R"("}}, "right": )" + right + "}}";
}

constexpr PortRange kAnyPort{0, 65535};
constexpr Field kAny{0, 0};

// ICMP's type and code are the source and destination port fields, protocol 1, by name or number.
TEST(NftReader, IcmpTypeAndCodeAreThePortFields) {
  const Field icmp{1, 0xff};
  const struct {
    std::string statements;
    std::vector<NumberedRule> rules;  // the chain's end left aside
  } cases[] = {
      {match("icmp", "type", R"("echo-request")"),
       {{1, {kAny, kAny, {8, 8}, kAnyPort, icmp, kAny}}}},
      {match("icmp", "type", "8"), {{1, {kAny, kAny, {8, 8}, kAnyPort, icmp, kAny}}}},
      {match("icmp", "type", R"({"set": ["echo-reply", "destination-unreachable"]})") + ", " +
           match("icmp", "code", R"("port-unreachable")"),
       {{1, {kAny, kAny, {0, 0}, {3, 3}, icmp, kAny}},
        {1, {kAny, kAny, {3, 3}, {3, 3}, icmp, kAny}}}},
      {match("icmp", "type", "3", "<"), {{1, {kAny, kAny, {0, 2}, kAnyPort, icmp, kAny}}}},
      {match("icmp", "code", "250", ">"), {{1, {kAny, kAny, kAnyPort, {251, 255}, icmp, kAny}}}},
      {match("icmp", "type", R"({"range": ["echo-reply", "redirect"]})"),
       {{1, {kAny, kAny, {0, 5}, kAnyPort, icmp, kAny}}}},
  };
  for (const auto& c : cases) {
    const NftChain chain = read_statements({c.statements + R"(, {"accept": null})"});
    ASSERT_EQ(chain.rules.size(), c.rules.size() + 1) << c.statements;
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
      EXPECT_EQ(as_tuple(chain.rules[i]), as_tuple(c.rules[i])) << c.statements;
    }
  }
  for (const auto& [statements, why] :
       {std::pair{match("icmp", "type", R"("bogus")"), "the ICMP type \"bogus\""},
        std::pair{match("icmp", "code", "256"), "the ICMP code 256"}}) {
    try {
      read_statements({statements + R"(, {"accept": null})"});
      ADD_FAILURE() << statements << " was read";
    } catch (const InputError& error) {
      EXPECT_EQ(error.message(), "fixture: handle 1: " + std::string(why) + " is not supported");
    }
  }
}

// `!=` allows the complement of the union of its values, on every field read here: checked value
// by value against the plain reading ("matches none of them") for sets of values and ranges.
TEST(NftReader, NegationIsTheComplementOfTheUnion) {
  const std::vector<std::string> values{
      "22",
      R"({"set": [22, {"range": [80, 90]}, 0, 65535]})",
      R"({"set": [{"range": [0, 65535]}]})",
      R"({"set": [{"range": [1, 3]}, {"range": [2, 9]}, 200]})",
  };
  for (const std::string& right : values) {
    for (const auto& [protocol, field] :
         {std::pair{"tcp", "dport"}, std::pair{"udp", "sport"}, std::pair{"th", "dport"}}) {
      const NftChain negated =
          read_statements({match(protocol, field, right, "!=") + R"(, {"accept": null})"});
      const NftChain plain =
          read_statements({match(protocol, field, right) + R"(, {"accept": null})"});
      const bool source = std::string(field) == "sport";
      const auto holds = [&](const NftChain& chain, std::uint32_t port) {
        for (const NumberedRule& rule : chain.rules) {
          const PortRange range = source ? rule.rule.source : rule.rule.destination;
          if (rule.number == 1 && range.low <= port && port <= range.high) return true;
        }
        return false;
      };
      for (std::uint32_t port = 0; port <= 65535; ++port) {
        ASSERT_NE(holds(negated, port), holds(plain, port)) << right << " " << port;
      }
      // The protocol a port implies is still implied.
      for (const NumberedRule& rule : negated.rules) {
        if (rule.number == 1 && std::string(protocol) != "th") {
          EXPECT_EQ(rule.rule.protocol.mask, 0xffu) << right;
        }
      }
    }
  }
  // Patterns: addresses and protocols, against every protocol and a sweep of addresses.
  const auto matches = [](Field field, std::uint32_t value) {
    return ((value ^ field.value) & field.mask) == 0;
  };
  for (const std::string& right :
       {std::string(R"("tcp")"), std::string(R"({"set": ["udp", 1, {"range": [100, 131]}]})")}) {
    const NftChain negated =
        read_statements({match("ip", "protocol", right, "!=") + R"(, {"accept": null})"});
    const NftChain plain =
        read_statements({match("ip", "protocol", right) + R"(, {"accept": null})"});
    for (std::uint32_t protocol = 0; protocol <= 255; ++protocol) {
      const auto holds = [&](const NftChain& chain) {
        return std::any_of(chain.rules.begin(), chain.rules.end(), [&](const NumberedRule& rule) {
          return rule.number == 1 && matches(rule.rule.protocol, protocol);
        });
      };
      ASSERT_NE(holds(negated), holds(plain)) << right << " " << protocol;
    }
  }
  const std::string addresses =
      R"({"set": [{"prefix": {"addr": "10.0.0.0", "len": 8}}, "192.168.1.1", )"
      R"({"range": ["172.16.0.5", "172.16.3.200"]}]})";
  const NftChain negated =
      read_statements({match("ip", "saddr", addresses, "!=") + R"(, {"accept": null})"});
  const NftChain plain =
      read_statements({match("ip", "saddr", addresses) + R"(, {"accept": null})"});
  for (std::uint64_t address = 0; address <= 0xffffffff; address += 0x10003) {
    for (const std::uint32_t near :
         {0x0a000000u, 0x09ffffffu, 0xc0a80101u, 0xc0a80102u, 0xac100005u, 0xac100004u, 0xac1003c8u,
          0xac1003c9u, static_cast<std::uint32_t>(address)}) {
      const auto holds = [&](const NftChain& chain) {
        return std::any_of(chain.rules.begin(), chain.rules.end(), [&](const NumberedRule& rule) {
          return rule.number == 1 && matches(rule.rule.source_ip, near);
        });
      };
      ASSERT_NE(holds(negated), holds(plain)) << near;
    }
  }
  // ICMP types within their 8 bits; TCP flags; the family.
  const NftChain icmp =
      read_statements({match("icmp", "type", R"("echo-request")", "!=") + R"(, {"accept": null})"});
  ASSERT_EQ(icmp.rules.size(), 3u);
  EXPECT_EQ(as_tuple(icmp.rules[0]),
            as_tuple({1, {kAny, kAny, {0, 7}, kAnyPort, {1, 0xff}, kAny}}));
  EXPECT_EQ(as_tuple(icmp.rules[1]),
            as_tuple({1, {kAny, kAny, {9, 255}, kAnyPort, {1, 0xff}, kAny}}));
  const NftChain flags = read_statements(
      {R"({"match": {"op": "!=", "left": {"&": [{"payload": {"protocol": "tcp", "field": )"
       R"("flags"}}, ["syn", "ack"]]}, "right": "syn"}}, {"accept": null})"});
  // Of SYN and ACK, anything but SYN alone: SYN and ACK, ACK alone, neither.
  ASSERT_EQ(flags.rules.size(), 3u);
  EXPECT_EQ(flags.rules[0].rule.flags, (Field{0x10, 0x10}));
  EXPECT_EQ(flags.rules[1].rule.flags, (Field{0x00, 0x12}));
  const NftChain family = read_statements(
      {R"({"match": {"op": "!=", "left": {"meta": {"key": "nfproto"}}, "right": "ipv4"}}, )"
       R"({"accept": null})",
       R"({"match": {"op": "!=", "left": {"meta": {"key": "nfproto"}}, "right": "ipv6"}}, )"
       R"({"accept": null})",
       R"({"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": "ipv6-icmp"}}, )"
       R"({"accept": null})"});
  EXPECT_EQ(family.reading.ipv6_only_rules, 2u);
  EXPECT_EQ(numbers_of(family), (std::vector<std::uint64_t>{2, 4}));
  // A negation on a field not read names the field.
  EXPECT_EQ(input_error_of([&] {
              read_statements({R"({"match": {"op": "!=", "left": {"meta": {"key": "skuid"}}, )"
                               R"("right": 0}}, {"drop": null})"});
            }),
            "fixture: handle 1: the match on meta skuid (the local socket's owner, which no "
            "packet header holds) is not supported");
}

// The handles of the rules of tests/data/nft-features.json by their comments; "end": 0.
std::map<std::string, std::uint64_t> handles_by_comment() {
  std::map<std::string, std::uint64_t> handle_of{{"end", 0}};
  std::ifstream in(kData + "/nft-features.json");
  const nlohmann::json document = nlohmann::json::parse(in);
  for (const nlohmann::json& element : document["nftables"]) {
    if (element.contains("rule") && element["rule"].contains("comment")) {
      handle_of[element["rule"]["comment"].get<std::string>()] =
          element["rule"]["handle"].get<std::uint64_t>();
    }
  }
  return handle_of;
}

// tests/data/nft-features.json, table jumps: a base chain that jumps to, goes to and maps verdicts
// to two regular chains, which return and go to each other. Each packet must meet the rule that
// decides it in the kernel (found by hand, named by the rule's comment), by a linear search over
// the classifier rules and by one lookup over the compiled image.
TEST(NftReader, JumpsGotosAndVerdictMapsAreFollowed) {
  std::map<std::string, std::uint64_t> handle_of = handles_by_comment();
  const auto ip = [](std::uint32_t a, std::uint32_t b) { return a << 24 | b << 16 | 1; };
  const struct {
    std::uint32_t source_ip, protocol, port;
    std::string rule;  // the comment of the rule that decides it
    Verdict verdict;
    std::string chain;  // where that rule stands, where a jump led
  } cases[] = {
      {ip(10, 3), 6, 22, "ssh", Verdict::accept, ""},
      {ip(10, 3), 6, 8080, "lan-8080", Verdict::drop, "ip/jumps/lan"},
      // Back from lan at its return, on to the base chain's next rules.
      {ip(10, 1), 17, 53, "dns", Verdict::accept, ""},
      {ip(10, 3), 17, 53, "lan-dns", Verdict::drop, "ip/jumps/lan"},
      {ip(10, 2), 6, 80, "web-80", Verdict::accept, "ip/jumps/web"},
      // A goto from lan does not come back to lan: web's end is the end of the jump to lan.
      {ip(10, 2), 6, 443, "vmap", Verdict::accept, ""},
      {ip(10, 2), 6, 81, "end", Verdict::drop, ""},
      // A return where a goto from the base chain led ends the base chain.
      {ip(10, 9), 6, 80, "web-return", Verdict::return_, "ip/jumps/web"},
      {ip(11, 0), 6, 80, "web-80", Verdict::accept, "ip/jumps/web"},
      // Where the chain a goto from the base chain led to ends: the policy, by the goto.
      {ip(12, 0), 6, 80, "goto-web", Verdict::drop, ""},
      // Verdict maps: a jump comes back, a return under a jump too.
      {ip(11, 0), 6, 8443, "end", Verdict::drop, ""},
      {ip(10, 9), 6, 8443, "end", Verdict::drop, ""},
      {ip(11, 0), 6, 9000, "vmap", Verdict::drop, ""},
      {ip(11, 0), 6, 443, "vmap", Verdict::accept, ""},
      {ip(10, 3), 6, 443, "lan-443", Verdict::reject, "ip/jumps/lan"},
  };
  std::ifstream in(kData + "/nft-features.json");
  const NftChain chain = read_nft_chain(in, "fixture", "jumps/base", false);
  EXPECT_EQ(chain.reading.jump_rules, 4u);
  std::vector<ImageEntry> image;
  {
    std::ifstream again(kData + "/nft-features.json");
    TableImage table(again, "fixture", Scheme::split,
                     RuleOptions{.input = InputFormat::nft, .chain = "jumps/base"});
    while (std::optional<ImageEntry> entry = table.next()) {
      // Their chains' names view the image's, gone with it: not read past this block.
      image.push_back(*entry);
    }
  }
  for (const auto& c : cases) {
    const testing_support::Packet packet{c.source_ip, 0x0a000001, 40000, c.port, c.protocol, 0};
    std::optional<NftRuleInfo> linear;
    for (const NumberedRule& rule : chain.rules) {
      if (testing_support::rule_holds(rule.rule, packet)) {
        linear = chain.positions[rule.number - 1];
        break;
      }
    }
    ASSERT_TRUE(linear.has_value()) << c.rule;
    EXPECT_EQ(linear->handle, handle_of.at(c.rule)) << c.rule << " " << c.port;
    EXPECT_EQ(linear->verdict, c.verdict) << c.rule << " " << c.port;
    EXPECT_EQ(linear->chain, c.chain) << c.rule << " " << c.port;
    const auto first = std::find_if(image.begin(), image.end(), [&](const ImageEntry& entry) {
      return testing_support::entry_matches(entry, packet, 0);
    });
    ASSERT_NE(first, image.end()) << c.rule;
    EXPECT_EQ(first->handle, handle_of.at(c.rule)) << c.rule << " " << c.port;
    EXPECT_EQ(first->verdict, c.verdict) << c.rule << " " << c.port;
  }
}

// A jump that leads past the depth bound is refused naming its handle; a loop, which nft itself
// refuses, and a jump to no chain are broken documents.
TEST(NftReader, JumpsAreBounded) {
  const auto chain = [](int n, const std::string& statements) {
    return R"({"rule": {"family": "ip", "table": "t", "chain": "c)" + std::to_string(n) +
           R"(", "handle": )" + std::to_string(n + 1) + R"(, "expr": [)" + statements + "]}}";
  };
  const auto jump = [](int to) {
    return R"({"jump": {"target": "c)" + std::to_string(to) + R"("}})";
  };
  const auto document = [&](int chains, int loop_to) {
    std::string text =
        R"({"nftables": [{"chain": {"family": "ip", "table": "t", "name": "c0", "handle": 1, )"
        R"("type": "filter", "hook": "input", "prio": 0, "policy": "accept"}})";
    for (int n = 0; n < chains; ++n) {
      text += ", " + chain(n, n + 1 < chains ? jump(n + 1)
                              : loop_to >= 0 ? jump(loop_to)
                                             : R"({"drop": null})");
    }
    return text + "]}";
  };
  std::istringstream deep_enough(document(static_cast<int>(kMaxJumpDepth), -1));
  EXPECT_EQ(read_nft_chain(deep_enough, "fixture", "t/c0", false).reading.jump_rules,
            kMaxJumpDepth - 1);
  std::istringstream too_deep(document(static_cast<int>(kMaxJumpDepth) + 1, -1));
  EXPECT_EQ(input_error_of([&] { read_nft_chain(too_deep, "fixture", "t/c0", false); }),
            "fixture: handle " + std::to_string(kMaxJumpDepth) + ": the jump to ip/t/c" +
                std::to_string(kMaxJumpDepth) + ", deeper than " + std::to_string(kMaxJumpDepth) +
                " chains is not supported");
  std::istringstream loop(document(3, 1));
  EXPECT_EQ(input_error_of([&] { read_nft_chain(loop, "fixture", "t/c0", false); }),
            "fixture: a jump back to ip/t/c1, which the jump is in: a loop");
  std::istringstream nowhere(document(1, 7));
  EXPECT_EQ(input_error_of([&] { read_nft_chain(nowhere, "fixture", "t/c0", false); }),
            "fixture: a jump to ip/t/c7, which is no chain of the ruleset");
}

// tests/data/nft-features.json, table sets: named sets of intervals and prefixes, a set of
// concatenations, a named verdict map, `!=` on a named set and on a concatenation. Each packet
// must meet the rule that decides it in the kernel (by hand, named by its comment).
TEST(NftReader, NamedSetsMapsAndConcatenations) {
  const std::map<std::string, std::uint64_t> handle_of = handles_by_comment();
  const auto ip = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
  };
  const struct {
    std::uint32_t source_ip, protocol, port;
    std::string rule;
    Verdict verdict;
  } cases[] = {
      {ip(10, 5, 5, 5), 6, 22, "blocked", Verdict::drop},
      {ip(192, 168, 1, 5), 17, 53, "blocked", Verdict::drop},
      {ip(192, 168, 1, 10), 17, 53, "map", Verdict::accept},
      {ip(203, 0, 113, 7), 6, 80, "blocked", Verdict::drop},
      {ip(203, 0, 113, 8), 6, 8080, "web", Verdict::accept},
      {ip(1, 2, 3, 4), 6, 22, "pairs", Verdict::accept},
      {ip(1, 2, 3, 4), 6, 80, "web", Verdict::accept},
      {ip(5, 6, 7, 8), 6, 80, "pairs", Verdict::accept},
      {ip(9, 9, 9, 9), 6, 22, "not-web", Verdict::reject},
      {ip(8, 8, 8, 8), 6, 22, "not-pair", Verdict::drop},
      {ip(8, 8, 8, 8), 6, 25, "not-web", Verdict::reject},
      {ip(8, 8, 8, 8), 17, 25, "map", Verdict::drop},
      {ip(8, 8, 8, 8), 6, 2000, "end", Verdict::accept},
      {ip(8, 8, 8, 8), 17, 54, "end", Verdict::accept},
  };
  std::ifstream in(kData + "/nft-features.json");
  const NftChain chain = read_nft_chain(in, "fixture", "sets/c", false);
  for (const auto& c : cases) {
    const testing_support::Packet packet{c.source_ip, 0x0a000001, 40000, c.port, c.protocol, 0};
    const auto first = std::find_if(chain.rules.begin(), chain.rules.end(), [&](const auto& rule) {
      return testing_support::rule_holds(rule.rule, packet);
    });
    ASSERT_NE(first, chain.rules.end()) << c.rule;
    EXPECT_EQ(chain.positions[first->number - 1].handle, handle_of.at(c.rule))
        << c.rule << " " << c.port;
    EXPECT_EQ(chain.positions[first->number - 1].verdict, c.verdict) << c.rule << " " << c.port;
  }
  // A named set of interfaces, and a concatenation with an interface, are read: interface 1.
  std::ifstream again(kData + "/nft-features.json");
  const NftChain named = read_nft_chain(again, "fixture", "sets/refused", false);
  EXPECT_EQ(named.reading.skipped, std::vector<std::string>{});
  EXPECT_EQ(named.reading.interfaces, std::vector<std::string>{"lo"});
  ASSERT_EQ(named.rules.size(), 3u);  // and the chain's end
  EXPECT_EQ(named.rules[0].rule.input_interface, (Field{1, 0xff}));
  EXPECT_EQ(named.rules[1].rule.input_interface, (Field{1, 0xff}));
  EXPECT_EQ(named.rules[1].rule.destination.low, 22u);
  EXPECT_EQ(named.rules[1].rule.destination.high, 22u);
  EXPECT_EQ(named.rules[1].rule.protocol, (Field{6, 0xff}));
  // A set on a field not read names the set and the field; a concatenation, its part.
  const NftChain refused = read_statements(
      {R"({"match": {"op": "==", "left": {"meta": {"key": "skuid"}}, "right": "@uids"}}, )"
       R"({"accept": null})",
       R"({"match": {"op": "==", "left": {"concat": [{"meta": {"key": "skuid"}}, )"
       R"({"payload": {"protocol": "tcp", "field": "dport"}}]}, "right": {"set": [{"concat": )"
       R"([0, 22]}]}}}, {"accept": null})"},
      true);
  EXPECT_EQ(refused.reading.skipped,
            (std::vector<std::string>{
                "handle 1: the set @uids on meta skuid, a field no table here holds is not "
                "supported",
                "handle 2: the part meta skuid of the concatenation meta skuid . tcp dport is "
                "not supported"}));
}

}  // namespace
}  // namespace splitcoding
