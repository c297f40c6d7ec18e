// `ct state` and the interface matches of nftables rules: a table of matches and what each reads
// as (or why it is refused, with its handle), and random small chains over them imaged for every
// scheme, lookup and order, checked on every packet of a small space against the chain's own
// meaning, evaluated here from the rules as written.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <splitcoding/splitcoding.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "range/schemes.hpp"
#include "ruleset/input/nft_reader.hpp"
#include "ruleset/rule.hpp"
#include "ruleset/rule_forms.hpp"
#include "support/packets.hpp"

namespace splitcoding {
namespace {

// A ruleset of one chain `ip/t/c` whose rules have these "expr" arrays, handles from 10.
std::string ruleset(const std::vector<std::string>& exprs, const std::string& policy = "accept") {
  std::string text =
      R"({"nftables": [{"chain": {"family": "ip", "table": "t", "name": "c", "handle": 1, )"
      R"("type": "filter", "hook": "forward", "prio": 0, "policy": ")" +
      policy + R"("}})";
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    text += R"(, {"rule": {"family": "ip", "table": "t", "chain": "c", "handle": )" +
            std::to_string(10 + i) + R"(, "expr": [)" + exprs[i] + "]}}";
  }
  return text + "]}";
}

NftChain read(const std::string& text) {
  std::istringstream in(text);
  return read_nft_chain(in, "test", "", false);
}

std::string match(const std::string& left, const std::string& op, const std::string& right) {
  return R"({"match": {"op": ")" + op + R"(", "left": )" + left + R"(, "right": )" + right + "}}";
}

const std::string kState = R"({"ct": {"key": "state"}})";
std::string meta(const std::string& key) {
  return R"({"meta": {"key": ")" + key + R"("}})";
}

struct Case {
  const char* name;
  std::vector<std::string> matches;              // of one rule, which accepts
  std::vector<Ternary> states, inputs, outputs;  // its classifier rules' fields, in order
  std::vector<std::string> interfaces;           // the chain's names
};

constexpr Ternary kAny{0, 0};
constexpr std::uint32_t kBits = kCtStateBits;

TEST(NftConnection, MatchesReadAsTheirFields) {
  const std::vector<Case> cases = {
      {"one state",
       {match(kState, "in", R"("established")")},
       {{0, kBits & ~2u}},
       {kAny},
       {kAny},
       {}},
      {"a list of states",
       {match(kState, "in", R"(["established", "related"])")},
       {{0, kBits & ~6u}},
       {kAny},
       {kAny},
       {}},
      {"a set of states",
       {match(kState, "==", R"({"set": ["new", "untracked"]})")},
       {{0, kBits & ~72u}},
       {kAny},
       {kAny},
       {}},
      {"not invalid", {match(kState, "!=", R"("invalid")")}, {{0, 1}}, {kAny}, {kAny}, {}},
      {"not a set",
       {match(kState, "!=", R"({"set": ["new", "invalid"]})")},
       {{0, 9}},
       {kAny},
       {kAny},
       {}},
      {"two state matches keep both",
       {match(kState, "in", R"(["established", "new"])"), match(kState, "!=", R"("new")")},
       {{0, kBits & ~2u}},
       {kAny},
       {kAny},
       {}},
      {"no state left",
       {match(kState, "in", R"("new")"), match(kState, "in", R"("related")")},
       {},
       {},
       {},
       {}},
      {"iifname",
       {match(meta("iifname"), "==", R"("lan0")")},
       {kAny},
       {{1, 0xff}},
       {kAny},
       {"lan0"}},
      {"iif and iifname share the number",
       {match(meta("iif"), "==", R"("lan0")"), match(meta("iifname"), "==", R"("lan0")")},
       {kAny},
       {{1, 0xff}},
       {kAny},
       {"lan0"}},
      {"a set of names, numbered in order",
       {match(meta("oifname"), "==", R"({"set": ["wg0", "lan0"]})")},
       {kAny, kAny},
       {kAny, kAny},
       {{1, 0xff}, {2, 0xff}},
       {"wg0", "lan0"}},
      // The cover of every other number, 0 and the names given after it included; its patterns
      // past the chain's last name hold no interface and are left out.
      {"not a name: every other number",
       {match(meta("iifname"), "!=", R"("lan0")")},
       {kAny},
       {{0, 0xff}},
       {kAny},
       {"lan0"}},
      {"not a name, and a name after it",
       {match(meta("iifname"), "!=", R"("lan0")"), match(meta("oifname"), "==", R"("wg0")")},
       {kAny, kAny},
       {{0, 0xff}, {2, 0xfe}},
       {{2, 0xff}, {2, 0xff}},
       {"lan0", "wg0"}},
      {"the fields multiply out",
       {match(kState, "in", R"("new")"), match(meta("iifname"), "==", R"({"set": ["a", "b"]})"),
        match(meta("oif"), "==", R"("c")")},
       {{0, kBits & ~8u}, {0, kBits & ~8u}},
       {{1, 0xff}, {2, 0xff}},
       {{3, 0xff}, {3, 0xff}},
       {"a", "b", "c"}},
      {"an escaped star is the character",
       {match(meta("iifname"), "==", R"("eth\\*")")},
       {kAny},
       {{1, 0xff}},
       {kAny},
       {"eth*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expr;
    for (const std::string& m : c.matches) expr += m + ", ";
    const NftChain chain = read(ruleset({expr + R"({"accept": null})"}));
    ASSERT_EQ(chain.rules.size(), c.states.size() + 1);  // and the chain's end
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      EXPECT_EQ(chain.rules[i].rule.ct_state, c.states[i]) << i;
      EXPECT_EQ(chain.rules[i].rule.input_interface, c.inputs[i]) << i;
      EXPECT_EQ(chain.rules[i].rule.output_interface, c.outputs[i]) << i;
    }
    EXPECT_FALSE(has_connection_fields(chain.rules.back().rule));
    EXPECT_EQ(chain.reading.interfaces, c.interfaces);
  }
}

TEST(NftConnection, RefusalsNameTheHandleAndWhat) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {match(meta("iifname"), "==", R"("eth*")"),
       R"(handle 10: the wildcard interface name "eth*" on iifname (only whole names are read))"},
      {match(meta("oifname"), "!=", R"({"set": ["lan0", "ppp*"]})"),
       R"(handle 10: the wildcard interface name "ppp*" on oifname)"},
      {match(meta("iif"), "==", "3"), "handle 10: the interface index 3 on iif"},
      {match(kState, "in", R"("snat")"), R"(handle 10: the connection state "snat")"},
      {match(kState, "<", "2"), "handle 10: the comparison '<' on ct state"},
      {match(meta("oif"), "in", R"({"set": ["lan0", 4]})"),
       "handle 10: the interface index 4 on oif"},
  };
  for (const auto& [m, message] : cases) {
    SCOPED_TRACE(message);
    try {
      read(ruleset({m + R"(, {"drop": null})"}));
      ADD_FAILURE() << "read";
    } catch (const InputError& error) {
      EXPECT_NE(std::string(error.message()).find(message), std::string::npos) << error.what();
    }
  }
  // Past 255 names.
  std::vector<std::string> rules;
  for (int i = 0; i < 256; ++i) {
    rules.push_back(match(meta("iifname"), "==", "\"if" + std::to_string(i) + "\"") +
                    R"(, {"accept": null})");
  }
  try {
    read(ruleset(rules));
    ADD_FAILURE() << "read";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.message()).find("handle 265: the interface \"if255\" on iifname"),
              std::string::npos)
        << error.what();
  }
}

// A chain of the listing below: its name and its rules' "expr" arrays.
struct ChainText {
  std::string name;
  std::vector<std::string> exprs;
};

// A ruleset of table ip/t: the named sets given (JSON objects), then the chains, the first the
// base chain; the rules' handles from 10, in order.
std::string listing(const std::vector<ChainText>& chains,
                    const std::vector<std::string>& sets = {}) {
  std::string text = R"({"nftables": [)";
  for (const std::string& set : sets) text += set + ", ";
  std::uint64_t handle = 10;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    text +=
        (c == 0 ? "" : ", ") +
        std::string(R"({"chain": {"family": "ip", "table": "t", "name": ")") + chains[c].name +
        R"(", "handle": )" + std::to_string(c + 1) +
        (c == 0 ? R"(, "type": "filter", "hook": "forward", "prio": 0, "policy": "accept")" : "") +
        "}}";
  }
  for (const ChainText& chain : chains) {
    for (const std::string& expr : chain.exprs) {
      text += R"(, {"rule": {"family": "ip", "table": "t", "chain": ")" + chain.name +
              R"(", "handle": )" + std::to_string(handle++) + R"(, "expr": [)" + expr + "]}}";
    }
  }
  return text + "]}";
}

std::string jump(const std::string& chain) {
  return R"({"jump": {"target": ")" + chain + R"("}})";
}

const std::string kAccept = R"({"accept": null})", kDrop = R"({"drop": null})";

// A classifier rule's number and connection fields.
struct Read {
  std::uint64_t number;
  Ternary state, input, output;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Read& r) {
  const auto field = [&out](Ternary t) { out << ' ' << t.value << '/' << t.mask; };
  out << r.number;
  field(r.state);
  field(r.input);
  field(r.output);
  return out;
}

// The connection fields where jumps, a return, verdict maps, sets, named sets and `!=` meet them:
// the matches of a jump narrow the rules of its chain (a state that two states' intersection
// leaves, none: no classifier rule), a return takes its packets out of the later rules there, and
// the interface names are numbered in the order the walk meets them, those of the chains jumped to
// included.
TEST(NftConnection, FieldsThroughJumpsSetsAndNegations) {
  constexpr std::uint32_t kNew = kBits & ~8u, kEstablished = kBits & ~2u;
  const std::string lan0 = match(meta("iifname"), "==", R"("lan0")");
  const struct {
    const char* name;
    std::string ruleset;
    std::vector<Read> rules;  // of the base chain's reading, its end last
    std::vector<std::string> interfaces;
  } cases[] = {
      {"a jump's state narrows its chain",
       listing({{"base", {match(kState, "in", R"("new")") + ", " + jump("x")}},
                {"x",
                 {lan0 + ", " + kAccept, match(kState, "in", R"("established")") + ", " + kDrop}}}),
       {{2, {0, kNew}, {1, 0xff}, kAny}, {4, kAny, kAny, kAny}},
       {"lan0"}},
      {"a jump's interface narrows its chain, whose names are numbered as met",
       listing({{"base",
                 {match(meta("iifname"), "==", R"("wan0")") + ", " + jump("x"),
                  match(meta("oifname"), "==", R"("lan0")") + ", " + kAccept}},
                {"x",
                 {match(meta("iifname"), "!=", R"("wan0")") + ", " + kDrop,
                  match(meta("oif"), "==", R"("wg0")") + ", " + kAccept}}}),
       {{3, kAny, {1, 0xff}, {2, 0xff}}, {4, kAny, kAny, {3, 0xff}}, {5, kAny, kAny, kAny}},
       {"wan0", "wg0", "lan0"}},
      {"a return takes the state out of its chain's later rules",
       listing({{"base", {lan0 + ", " + jump("x")}},
                {"x",
                 {match(kState, "in", R"("established")") + R"(, {"return": null})",
                  match(kState, "in", R"("established")") + ", " + kDrop, kAccept}}}),
       // Every state but established, as the prefix-like patterns of its complement.
       {{4, {0x40, 0x40}, {1, 0xff}, kAny},
        {4, {0x08, 0x48}, {1, 0xff}, kAny},
        {4, {0x04, 0x4c}, {1, 0xff}, kAny},
        {4, {0x01, 0x4d}, {1, 0xff}, kAny},
        {5, kAny, kAny, kAny}},
       {"lan0"}},
      {"!= and a set of states where a negated state jumps",
       listing({{"base", {match(kState, "!=", R"("invalid")") + ", " + jump("x")}},
                {"x",
                 {match(kState, "in", R"({"set": ["established", "related"]})") + ", " + kAccept,
                  match(meta("iifname"), "!=", R"({"set": ["lan0"]})") + ", " +
                      match(kState, "in", R"("new")") + ", " + kDrop}}}),
       // The negated interface holds number 0 alone: the chain names no other.
       {{2, {0, kBits & ~6u}, kAny, kAny}, {3, {0, kNew}, {0, 0xff}, kAny}, {4, kAny, kAny, kAny}},
       {"lan0"}},
      {"a verdict map keyed on the state, one element jumping",
       listing({{"base",
                 {R"({"vmap": {"key": {"ct": {"key": "state"}}, "data": {"set": [["established", )"
                  R"({"accept": null}], ["invalid", {"drop": null}]]}}})",
                  R"({"vmap": {"key": {"ct": {"key": "state"}}, "data": {"set": [["new", )"
                  R"({"jump": {"target": "x"}}]]}}})"}},
                {"x", {lan0 + ", " + kAccept}}}),
       // Each element a rule of its own; the jump takes number 3, the rule it leads to 4.
       {{1, {0, kEstablished}, kAny, kAny},
        {2, {0, kBits & ~1u}, kAny, kAny},
        {4, {0, kNew}, {1, 0xff}, kAny},
        {5, kAny, kAny, kAny}},
       {"lan0"}},
      {"named sets of interfaces and of states",
       listing({{"base",
                 {match(meta("iifname"), "==", R"("@lans")") + ", " + kAccept,
                  match(kState, "in", R"("@states")") + ", " + jump("x")}},
                {"x", {match(meta("iifname"), "!=", R"("@lans")") + ", " + kDrop}}},
               {R"({"set": {"family": "ip", "name": "lans", "table": "t", "type": "ifname", )"
                R"("handle": 3, "elem": ["lan0", "lan1"]}})",
                R"({"set": {"family": "ip", "name": "states", "table": "t", "type": "ct_state", )"
                R"("handle": 4, "elem": ["established", "related"]}})"}),
       {{1, kAny, {1, 0xff}, kAny},
        {1, kAny, {2, 0xff}, kAny},
        {3, {0, kBits & ~6u}, {0, 0xff}, kAny},
        {4, kAny, kAny, kAny}},
       {"lan0", "lan1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.ruleset);
    const NftChain chain = read_nft_chain(in, "test", "t/base", false);
    std::vector<Read> rules;
    for (const NumberedRule& r : chain.rules) {
      rules.push_back({r.number, r.rule.ct_state, r.rule.input_interface, r.rule.output_interface});
    }
    EXPECT_EQ(rules, c.rules);
    EXPECT_EQ(chain.reading.interfaces, c.interfaces);
  }
}

// Each base chain numbers its own interfaces, those of the chains it jumps to included, whether
// it is read alone or with the whole firewall.
TEST(NftConnection, EveryBaseChainNumbersItsOwnInterfaces) {
  std::string text =
      listing({{"base", {match(meta("iifname"), "==", R"("q")") + ", " + jump("shared")}},
               {"shared", {match(meta("oifname"), "==", R"("z")") + ", " + kAccept}}});
  // A second base chain, at the input hook, naming x before it jumps to the same chain.
  text.insert(text.find(R"(, {"rule")"),
              R"(, {"chain": {"family": "ip", "table": "t", "name": "other", "handle": 9, )"
              R"("type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})"
              R"(, {"rule": {"family": "ip", "table": "t", "chain": "other", "handle": 30, )"
              R"("expr": [)" +
                  match(meta("iifname"), "==", R"("x")") + ", " + kDrop +
                  R"(]}})"
                  R"(, {"rule": {"family": "ip", "table": "t", "chain": "other", "handle": 31, )"
                  R"("expr": [)" +
                  jump("shared") + R"(]}})");
  const auto read_chain = [&text](const char* name) {
    std::istringstream in(text);
    return read_nft_chain(in, "test", name, false);
  };
  EXPECT_EQ(read_chain("t/base").reading.interfaces, (std::vector<std::string>{"q", "z"}));
  EXPECT_EQ(read_chain("t/other").reading.interfaces, (std::vector<std::string>{"x", "z"}));
  std::istringstream in(text);
  RuleOptions options;
  options.input = InputFormat::nft;
  const std::vector<RuleSetSummary> whole = summarize_nft_ruleset(in, "test", options);
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_TRUE(whole[0].nft && whole[1].nft);
  EXPECT_EQ(whole[0].nft->interfaces, (std::vector<std::string>{"q", "z"}));
  EXPECT_EQ(whole[1].nft->interfaces, (std::vector<std::string>{"x", "z"}));
}

// --- Random chains, imaged, against the rules' own meaning.

constexpr std::uint32_t kStates[] = {1, 2, 4, 8, 64};
const std::vector<std::string> kStateWords = {"invalid", "established", "related", "new",
                                              "untracked"};
const std::vector<std::string> kNames = {"lan0", "wg0", "wan0"};
const std::string kUnnamed = "eth9";  // named by no rule
constexpr std::uint32_t kPorts[] = {22, 80, 5000};

// One side of a rule: a set of allowed values, maybe negated; empty `values`: no match.
struct SetMatch {
  std::vector<std::size_t> values;
  bool negated = false;
};

struct ModelRule {
  SetMatch states, inputs, outputs;
  std::optional<std::uint32_t> port;
  bool accept;
};

std::string json_set(const std::vector<std::string>& words, const std::vector<std::size_t>& at) {
  if (at.size() == 1) return "\"" + words[at[0]] + "\"";
  std::string text = R"({"set": [)";
  for (std::size_t i = 0; i < at.size(); ++i) text += (i ? ", \"" : "\"") + words[at[i]] + "\"";
  return text + "]}";
}

std::string expr_of(const ModelRule& r) {
  std::string expr;
  const auto add = [&](const SetMatch& m, const std::string& left,
                       const std::vector<std::string>& words, const char* op) {
    if (m.values.empty()) return;
    expr += match(left, m.negated ? "!=" : op, json_set(words, m.values)) + ", ";
  };
  add(r.states, kState, kStateWords, "in");
  add(r.inputs, meta("iifname"), kNames, "==");
  add(r.outputs, meta("oifname"), kNames, "==");
  if (r.port) {
    expr += match(R"({"payload": {"protocol": "tcp", "field": "dport"}})",
                  "==", std::to_string(*r.port)) +
            ", ";
  }
  return expr + (r.accept ? R"({"accept": null})" : R"({"drop": null})");
}

// Whether `value` (an index, or none for an unnamed interface) passes the match.
bool passes(const SetMatch& m, std::optional<std::size_t> value) {
  if (m.values.empty()) return true;
  const bool in = value && std::find(m.values.begin(), m.values.end(), *value) != m.values.end();
  return in != m.negated;
}

struct ModelPacket {
  std::size_t state;
  std::optional<std::size_t> input, output;  // none: kUnnamed
  std::uint32_t port;
};

// Calls visit(model, packet) for every packet of the small space the tests classify: each state,
// each interface named or not on either side, each port; the packet's interfaces are numbered as
// the reading numbered `names`.
template <class Visit>
void for_each_model_packet(const std::vector<std::string>& names, const Visit& visit) {
  const auto number = [&](std::optional<std::size_t> at) -> std::uint32_t {
    const std::string& name = at ? kNames[*at] : kUnnamed;
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? 0 : static_cast<std::uint32_t>(found - names.begin() + 1);
  };
  for (std::size_t s = 0; s < std::size(kStates); ++s) {
    for (std::size_t i = 0; i <= kNames.size(); ++i) {
      for (std::size_t o = 0; o <= kNames.size(); ++o) {
        for (const std::uint32_t port : kPorts) {
          const ModelPacket model{s, i < kNames.size() ? std::optional(i) : std::nullopt,
                                  o < kNames.size() ? std::optional(o) : std::nullopt, port};
          testing_support::Packet p{0x0a000001, 0x0a000002, 40000, port, 6, 0x10};
          p.ct_state = kStates[s];
          p.input_interface = number(model.input);
          p.output_interface = number(model.output);
          visit(model, p);
        }
      }
    }
  }
}

std::uint64_t by_model(const std::vector<ModelRule>& rules, const ModelPacket& p) {
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const ModelRule& rule = rules[r];
    if (passes(rule.states, p.state) && passes(rule.inputs, p.input) &&
        passes(rule.outputs, p.output) && (!rule.port || *rule.port == p.port)) {
      return r + 1;
    }
  }
  return rules.size() + 1;  // the policy
}

SetMatch random_set(std::mt19937& random, std::size_t size) {
  SetMatch m;
  if (random() % 2 == 0) return m;
  for (std::size_t v = 0; v < size; ++v) {
    if (random() % 3 == 0) m.values.push_back(v);
  }
  if (m.values.empty()) m.values.push_back(random() % size);
  m.negated = random() % 3 == 0;
  return m;
}

TEST(NftConnection, ImagesClassifyEveryPacketAsTheChainDoes) {
  std::mt19937 random(11);
  for (int round = 0; round < 30; ++round) {
    std::vector<ModelRule> rules;
    for (std::size_t i = 0, n = 1 + round % 6; i < n; ++i) {
      std::optional<std::uint32_t> port;
      if (random() % 2) port = kPorts[random() % 2];
      rules.push_back({random_set(random, 5), random_set(random, 3), random_set(random, 3), port,
                       random() % 2 == 0});
    }
    std::vector<std::string> exprs;
    for (const ModelRule& r : rules) exprs.push_back(expr_of(r));
    const std::string text = ruleset(exprs, "drop");
    for (const SchemeInfo& scheme : kSchemes) {
      if (!has_rule_level_image(scheme.scheme)) continue;
      for (const auto& [lookup, order] :
           {std::pair{Lookup::single, Order::compiled}, std::pair{Lookup::single, Order::file},
            std::pair{Lookup::per_rule, Order::compiled}}) {
        for (const int checkers : {0, 2}) {
          if (checkers > 0 && scheme.scheme != Scheme::prefix) continue;
          SCOPED_TRACE(std::string(scheme.name) + " " + std::string(lookup_name(lookup)) + " " +
                       std::string(order_name(order)) + " checkers " + std::to_string(checkers) +
                       ", round " + std::to_string(round) + "\n" + text);
          std::istringstream in(text);
          TableImage image(in, "test", scheme.scheme,
                           RuleOptions{.lookup = lookup,
                                       .order = order,
                                       .range_checkers = checkers,
                                       .input = InputFormat::nft});
          std::vector<ImageEntry> entries;
          while (const std::optional<ImageEntry> e = image.next()) entries.push_back(*e);
          std::uint64_t wrong = 0;
          for_each_model_packet(
              image.chain_reading()->interfaces,
              [&, lookup = lookup](const ModelPacket& model, const testing_support::Packet& p) {
                const testing_support::Packet key = testing_support::as_looked_up(p, scheme.key);
                const std::uint64_t bits = testing_support::checker_bits(image.range_checkers(), p);
                std::uint64_t answer = 0, decided = 0;
                for (const ImageEntry& e : entries) {
                  if (lookup == Lookup::per_rule && e.rule == decided) continue;
                  if (!testing_support::entry_matches(e, key, bits)) continue;
                  if (e.action == Action::in) {
                    answer = e.rule;
                    break;
                  }
                  if (lookup == Lookup::single) break;
                  decided = e.rule;
                }
                const std::uint64_t expected = by_model(rules, model);
                if (answer != expected && wrong++ == 0) {
                  ADD_FAILURE() << "state " << p.ct_state << " iif " << p.input_interface << " oif "
                                << p.output_interface << " port " << model.port << ": image "
                                << answer << ", chain " << expected;
                }
              });
          EXPECT_EQ(wrong, 0u);
        }
      }
    }
  }
}

// A rule of a chain with jumps: its matches, and what it does with the packets they hold.
enum class Does { accept, drop, jump, return_ };
struct WalkRule {
  ModelRule matches;  // `accept` unused
  Does does;
};

std::string walk_expr(const WalkRule& r) {
  ModelRule accepting = r.matches;
  accepting.accept = true;
  std::string expr = expr_of(accepting);
  expr.erase(expr.size() - std::string(R"({"accept": null})").size());
  switch (r.does) {
    case Does::accept:
      return expr + R"({"accept": null})";
    case Does::drop:
      return expr + R"({"drop": null})";
    case Does::jump:
      return expr + R"({"jump": {"target": "x"}})";
    case Does::return_:
      return expr + R"({"return": null})";
  }
  return expr;
}

bool holds(const ModelRule& rule, const ModelPacket& p) {
  return passes(rule.states, p.state) && passes(rule.inputs, p.input) &&
         passes(rule.outputs, p.output) && (!rule.port || *rule.port == p.port);
}

// The number of the rule that decides the packet as nftables walks the base chain and x, every
// rule met numbered in walk order (x's rules again after each jump there); past all, the policy.
std::uint64_t walked_by_model(const std::vector<WalkRule>& base, const std::vector<WalkRule>& x,
                              const ModelPacket& p) {
  std::uint64_t number = 0, decided = 0;
  for (const WalkRule& rule : base) {
    ++number;
    const bool met = holds(rule.matches, p) && decided == 0;
    if (rule.does != Does::jump) {
      if (met) decided = number;
      continue;
    }
    bool returned = !met;  // a packet the jump does not take meets none of x's rules
    for (const WalkRule& inner : x) {
      ++number;
      if (returned || !holds(inner.matches, p)) continue;
      if (inner.does == Does::return_) {
        returned = true;
      } else {
        decided = number;
        returned = true;
      }
    }
  }
  return decided != 0 ? decided : number + 1;
}

// Random base chains jumping (under matches on the state, the interfaces and a port) to a
// random regular chain that accepts, drops and returns: the first classifier rule of the reading
// that holds each packet of a small space must carry the number of the rule that decides it as
// the walk above does.
TEST(NftConnection, JumpsNarrowTheChainsTheyLeadToAsTheWalkDoes) {
  std::mt19937 random(23);
  const auto random_rule = [&random](std::vector<Does> does) {
    std::optional<std::uint32_t> port;
    if (random() % 3 == 0) port = kPorts[random() % 2];
    return WalkRule{
        {random_set(random, 5), random_set(random, 3), random_set(random, 3), port, true},
        does[random() % does.size()]};
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<WalkRule> base, x;
    for (std::size_t i = 0, n = 1 + round % 4; i < n; ++i) {
      base.push_back(random_rule({Does::accept, Does::drop, Does::jump, Does::jump}));
    }
    for (std::size_t i = 0, n = 1 + round % 3; i < n; ++i) {
      x.push_back(random_rule({Does::accept, Does::drop, Does::return_}));
    }
    std::string text =
        R"({"nftables": [{"chain": {"family": "ip", "table": "t", "name": "c", "handle": 1, )"
        R"("type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}}, )"
        R"({"chain": {"family": "ip", "table": "t", "name": "x", "handle": 2}})";
    std::uint64_t handle = 10;
    for (const auto& [chain, rules] : {std::pair{"c", &base}, std::pair{"x", &x}}) {
      for (const WalkRule& r : *rules) {
        text += R"(, {"rule": {"family": "ip", "table": "t", "chain": ")" + std::string(chain) +
                R"(", "handle": )" + std::to_string(handle++) + R"(, "expr": [)" + walk_expr(r) +
                "]}}";
      }
    }
    text += "]}";
    SCOPED_TRACE("round " + std::to_string(round) + "\n" + text);
    std::istringstream in(text);
    const NftChain chain = read_nft_chain(in, "test", "t/c", false);
    std::uint64_t wrong = 0;
    for_each_model_packet(
        chain.reading.interfaces, [&](const ModelPacket& model, const testing_support::Packet& p) {
          std::uint64_t answer = 0;
          for (const NumberedRule& r : chain.rules) {
            if (testing_support::rule_holds(r.rule, p)) {
              answer = r.number;
              break;
            }
          }
          const std::uint64_t expected = walked_by_model(base, x, model);
          if (answer != expected && wrong++ == 0) {
            ADD_FAILURE() << "state " << p.ct_state << " iif " << p.input_interface << " oif "
                          << p.output_interface << " port " << model.port << ": reading " << answer
                          << ", walk " << expected;
          }
        });
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace splitcoding
