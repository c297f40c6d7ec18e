// Rules a caller of the C++ API builds by hand: those the images are not built for (an address
// mask that is not a prefix, a value outside its mask, a port range out of order) are refused
// with std::invalid_argument at every entry point that takes Rules, before any entry is made.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ruleset/compile/file_order.hpp"
#include "ruleset/compile/single_lookup.hpp"
#include "ruleset/images/range_checkers.hpp"
#include "ruleset/rule_forms.hpp"

namespace splitcoding {
namespace {

constexpr Rule kGood{{0x0a000000, 0xff000000}, {0, 0}, {0, 65535}, {80, 80}, {6, 0xff}, {0, 0}};

struct BadRule {
  const char* what;
  Rule rule;
  const char* message;
};

std::vector<BadRule> bad_rules() {
  std::vector<BadRule> cases;
  Rule rule = kGood;
  rule.source_ip = {0x0a000000, 0xff00ff00};
  cases.push_back({"a source mask with a gap", rule,
                   "a rule whose source address mask 0xff00ff00 is not a prefix (leading ones, "
                   "then zeros)"});
  rule = kGood;
  rule.destination_ip = {0x00000001, 0x000000ff};
  cases.push_back({"a destination mask of trailing ones", rule,
                   "a rule whose destination address mask 0xff is not a prefix (leading ones, "
                   "then zeros)"});
  rule = kGood;
  rule.source_ip = {0x0a000001, 0xff000000};
  cases.push_back({"an address value outside its mask", rule,
                   "a rule whose source address value 0xa000001 has bits outside its mask "
                   "0xff000000"});
  rule = kGood;
  rule.protocol = {17, 0xf0};
  cases.push_back({"a protocol value outside its mask", rule,
                   "a rule whose protocol value 0x11 has bits outside its mask 0xf0"});
  rule = kGood;
  rule.destination = {90, 80};
  cases.push_back({"a port range out of order", rule,
                   "a rule whose destination port range 90 : 80 is not a range of 16-bit ports"});
  rule = kGood;
  rule.source = {0, 65536};
  cases.push_back({"a port above 65535", rule,
                   "a rule whose source port range 0 : 65536 is not a range of 16-bit ports"});
  return cases;
}

template <class Call>
void expect_refused(const BadRule& bad, const std::string& entry_point, const Call& call) {
  try {
    call();
    ADD_FAILURE() << entry_point << " took " << bad.what;
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), bad.message) << entry_point << ": " << bad.what;
  }
}

TEST(RuleFields, RefusedAtEveryEntryPoint) {
  for (const BadRule& bad : bad_rules()) {
    // The bad rule after a good one, so that a check of the first rule alone would not do.
    const std::vector<NumberedRule> rules = {{1, kGood}, {2, bad.rule}};
    std::uint64_t emitted = 0;
    const ImageSink count = [&emitted](const ImageEntry&) { ++emitted; };
    for (const Scheme scheme : {Scheme::split, Scheme::prefix, Scheme::gray}) {
      const std::string name(scheme_name(scheme));
      expect_refused(bad, "rule_entries, " + name, [&] { rule_entries(bad.rule, scheme, 1); });
      expect_refused(bad, "rule_part_entries, " + name,
                     [&] { rule_part_entries(bad.rule, scheme, 1); });
      expect_refused(bad, "single_lookup_image, " + name,
                     [&] { single_lookup_image(rules, scheme, count); });
      for (const Order order : {Order::file, Order::compiled}) {
        expect_refused(bad, "single_lookup_image in an order, " + name,
                       [&] { single_lookup_image(rules, scheme, order, count); });
      }
      expect_refused(bad, "compiled_single_lookup_image, " + name,
                     [&] { compiled_single_lookup_image(rules, scheme); });
    }
    const std::vector<RangeChecker> none;
    const CheckerIndex checkers(none);
    expect_refused(bad, "checker_entries", [&] { checker_entries(bad.rule, checkers, 1); });
    EXPECT_EQ(emitted, 0u) << bad.what;
  }
}

// The checks take every rule a reader can give: prefixes of every length, values within their
// masks, ports at both ends.
TEST(RuleFields, TakeEveryRuleAReaderGives) {
  for (std::int32_t length = 0; length <= 32; ++length) {
    Rule rule = kGood;
    rule.source_ip = {0xffffffff & prefix_mask(length), prefix_mask(length)};
    rule.destination_ip = {0x80000000 & prefix_mask(length), prefix_mask(length)};
    rule.source = {0, 0};
    rule.destination = {65535, 65535};
    rule.flags = {0x0200, 0x0200};
    EXPECT_NO_THROW(check_rule_fields(rule)) << length;
    EXPECT_FALSE(rule_entries(rule, Scheme::split, 1).empty()) << length;
  }
}

}  // namespace
}  // namespace splitcoding
