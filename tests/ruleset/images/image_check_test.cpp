// The image check against a brute force: small random rule sets over a domain small enough to
// try every packet that matters, their images as TableImage makes them and corrupted at random;
// check_image must find a disagreement exactly when some packet of the domain has one. And the
// reading of images back, entry for entry.
#include "ruleset/images/image_check.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "range/schemes.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/rule_options.hpp"

namespace {

using namespace splitcoding;

// The values of each field in which the rules below differ: every packet outside them behaves as
// one of these does (ports above 31 as 32: the rules' ranges lie within 0 to 31 or are 0-65535,
// and the corruptions flip only port mask bits below 5).
const std::vector<std::uint32_t> kAddresses{0, 0x0a000000, 0x0a000001};
const std::vector<std::uint32_t> kProtocols{0, 6, 17};
const std::vector<std::uint32_t> kFlags{0, 0x2, 0x10, 0x12};

std::string random_rules(std::mt19937& random) {
  const std::vector<std::string> addresses{"0.0.0.0/0", "10.0.0.0/8", "10.0.0.1/32"};
  const std::vector<std::string> protocols{"0x00/0x00", "0x06/0xFF", "0x11/0xFF"};
  const std::vector<std::string> flags{"", "0x0000/0x0000", "0x0002/0x0002", "0x0010/0x0012"};
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const auto range = [&] {
    if (random() % 4 == 0) return std::string("0 : 65535");
    std::uint32_t low = random() % 32, high = random() % 32;
    if (low > high) std::swap(low, high);
    return std::to_string(low) + " : " + std::to_string(high);
  };
  std::string text;
  const int rules = 1 + static_cast<int>(random() % 5);
  for (int r = 0; r < rules; ++r) {
    text += "@" + pick(addresses) + " " + pick(addresses) + " " + range() + " " + range() + " " +
            pick(protocols) + " " + pick(flags) + "\n";
  }
  return text;
}

std::vector<ImageEntry> image_of(const std::string& text, Scheme scheme,
                                 const RuleOptions& options) {
  std::istringstream in(text);
  TableImage image(in, "rules", scheme, options);
  std::vector<ImageEntry> entries;
  while (const std::optional<ImageEntry> entry = image.next()) entries.push_back(*entry);
  return entries;
}

CheckedRules rules_of(const std::string& text, const RuleOptions& options) {
  std::istringstream in(text);
  return read_checked_rules(in, "rules", options);
}

// The rule a table gives the packet, read plainly: under a single lookup the first entry that
// matches; per rule, the first rule of the image (by its first entry) whose own first matching
// entry says in.
std::optional<std::uint64_t> table_answer(const std::vector<ImageEntry>& image, Lookup lookup,
                                          Scheme scheme, std::uint64_t bits, PacketHeader p) {
  p.source_port = static_cast<std::uint32_t>(lookup_key(scheme, p.source_port));
  p.destination_port = static_cast<std::uint32_t>(lookup_key(scheme, p.destination_port));
  const auto matches = [&](const ImageEntry& e) {
    const auto in = [](Ternary t, std::uint32_t v) { return (v & t.mask) == t.value; };
    return in(e.source_ip, p.source_ip) && in(e.destination_ip, p.destination_ip) &&
           in(e.source_port, p.source_port) && in(e.destination_port, p.destination_port) &&
           in(e.protocol, p.protocol) && in(e.flags, p.flags) &&
           (bits & e.checker_mask) == e.checker_value;
  };
  if (lookup == Lookup::single) {
    for (const ImageEntry& e : image) {
      if (matches(e)) return e.action == Action::in ? std::optional(e.rule) : std::nullopt;
    }
    return std::nullopt;
  }
  std::vector<std::uint64_t> order;
  for (const ImageEntry& e : image) {
    if (std::find(order.begin(), order.end(), e.rule) == order.end()) order.push_back(e.rule);
  }
  for (const std::uint64_t rule : order) {
    for (const ImageEntry& e : image) {
      if (e.rule != rule || !matches(e)) continue;
      if (e.action == Action::in) return rule;
      break;
    }
  }
  return std::nullopt;
}

// Whether some packet of the domain is given another rule than the first rule holding it.
bool brute_force_disagrees(const CheckedRules& rules, const std::vector<ImageEntry>& image,
                           Lookup lookup, Scheme scheme) {
  for (const std::uint32_t source_ip : kAddresses) {
    for (const std::uint32_t destination_ip : kAddresses) {
      for (std::uint32_t source_port = 0; source_port <= 32; ++source_port) {
        for (std::uint32_t destination_port = 0; destination_port <= 32; ++destination_port) {
          for (const std::uint32_t protocol : kProtocols) {
            for (const std::uint32_t flags : kFlags) {
              const PacketHeader p{source_ip,        destination_ip, source_port,
                                   destination_port, protocol,       flags};
              std::optional<std::uint64_t> expected;
              for (const NumberedRule& r : rules.rules) {
                const Rule& rule = r.rule;
                const auto in = [](Ternary t, std::uint32_t v) { return (v & t.mask) == t.value; };
                if (in(rule.source_ip, p.source_ip) && in(rule.destination_ip, p.destination_ip) &&
                    rule.source.low <= p.source_port && p.source_port <= rule.source.high &&
                    rule.destination.low <= p.destination_port &&
                    p.destination_port <= rule.destination.high && in(rule.protocol, p.protocol) &&
                    in(rule.flags, p.flags)) {
                  expected = r.number;
                  break;
                }
              }
              const std::uint64_t bits = packet_checker_bits(rules.checkers, p);
              if (table_answer(image, lookup, scheme, bits, p) != expected) return true;
            }
          }
        }
      }
    }
  }
  return false;
}

// One random small change: an entry dropped, two neighbours swapped, a rule number changed, an
// action flipped, or a port mask bit below 5 cleared.
void corrupt(std::vector<ImageEntry>& image, std::uint64_t rules, std::mt19937& random) {
  if (image.empty()) return;
  const std::size_t at = random() % image.size();
  ImageEntry& entry = image[at];
  switch (random() % 5) {
    case 0:
      image.erase(image.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case 1:
      if (at + 1 < image.size()) std::swap(image[at], image[at + 1]);
      break;
    case 2:
      entry.rule = 1 + (entry.rule + random() % rules) % rules;
      break;
    case 3:
      entry.action = entry.action == Action::in ? Action::out : Action::in;
      break;
    default: {
      Ternary& port = random() % 2 == 0 ? entry.source_port : entry.destination_port;
      const std::uint32_t bit = std::uint32_t{1} << (random() % 5);
      port.mask &= ~bit;
      port.value &= ~bit;
    }
  }
}

// The end packets and a sample of 1,000 find every corruption the brute force finds, under every
// scheme with a rule-level image, both lookups and orders, and with range checkers; and an image
// as made passes. (The end packets alone miss a few in a hundred that only a port end of one entry
// crossed with a port end of another reaches, such as a dropped out entry of split coding.)
TEST(ImageCheck, FindsADisagreementExactlyWhenThereIsOne) {
  std::mt19937 random(2026);
  struct Form {
    Scheme scheme;
    RuleOptions options;
  };
  std::vector<Form> forms;
  for (const Scheme scheme : {Scheme::split, Scheme::prefix, Scheme::gray}) {
    forms.push_back({scheme, lookup_options(Lookup::single)});
    forms.push_back({scheme, lookup_options(Lookup::single, Order::file)});
    forms.push_back({scheme, lookup_options(Lookup::per_rule)});
  }
  RuleOptions checkers = lookup_options(Lookup::single);
  checkers.range_checkers = 2;
  forms.push_back({Scheme::prefix, checkers});
  int corrupted = 0, found = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const std::string text = random_rules(random);
    for (const Form& form : forms) {
      const CheckedRules rules = rules_of(text, form.options);
      const ImageCheckOptions options{form.scheme, form.options.lookup, 1000, 1};
      std::vector<ImageEntry> image = image_of(text, form.scheme, form.options);
      const ImageCheck right = check_image(rules, image, options);
      EXPECT_FALSE(right.disagreement) << text;
      EXPECT_GT(right.end_packets, 0u);
      corrupt(image, rules.positions, random);
      const bool wrong = brute_force_disagrees(rules, image, form.options.lookup, form.scheme);
      const ImageCheck result = check_image(rules, image, options);
      EXPECT_EQ(result.disagreement.has_value(), wrong)
          << text << scheme_name(form.scheme) << " " << lookup_name(form.options.lookup);
      corrupted += wrong;
      if (const std::optional<Disagreement>& d = result.disagreement) {
        ++found;
        // The disagreement is a real one.
        const PacketHeader p = d->packet;
        EXPECT_EQ(d->answer,
                  table_answer(image, form.options.lookup, form.scheme, d->checker_bits, p));
        EXPECT_NE(d->answer, d->expected);
      }
    }
  }
  EXPECT_GT(corrupted, 50);  // the corruptions are not all harmless
  EXPECT_EQ(found, corrupted);
}

// The same arguments check the same packets; the sample is drawn from the seed.
TEST(ImageCheck, SampleIsDeterministic) {
  const std::string text = "@10.0.0.0/8 0.0.0.0/0 0 : 65535 1 : 14 0x06/0xFF\n";
  const CheckedRules rules = rules_of(text, {});
  std::vector<ImageEntry> image = image_of(text, Scheme::split, {});
  // A port mask bit cleared: a quarter of the rule's ports go wrong, which the sample finds.
  image.at(0).destination_port.mask &= ~0x2u;
  image.at(0).destination_port.value &= ~0x2u;
  const ImageCheckOptions options{Scheme::split, Lookup::single, 1000, 5};
  const ImageCheck first = check_image(rules, image, options);
  ASSERT_TRUE(first.disagreement);
  const ImageCheck again = check_image(rules, image, options);
  ASSERT_TRUE(again.disagreement);
  EXPECT_EQ(again.disagreement->packet, first.disagreement->packet);
  EXPECT_EQ(again.end_packets + again.sampled_packets, first.end_packets + first.sampled_packets);
}

// An image read back is the image written: TableImage's entries through the text and JSON forms.
TEST(ImageCheck, ReadsBackTextAndJson) {
  const std::string entry_text =
      "3 out 0xa000000/0xff000000 0x0/0x0 0x0/0xfc00 0x50/0xffff 0x6/0xff 0x2/0x12 0x1/0x3\n";
  std::istringstream text("\n" + entry_text + "\n");
  const ImageFile read = read_image(text, "image", 2);
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_FALSE(read.json);
  EXPECT_EQ(read.lines, std::vector<std::uint64_t>{2});
  const ImageEntry expected{3,         Action::out, {0x0a000000, 0xff000000},
                            {0, 0},    {0, 0xfc00}, {80, 0xffff},
                            {6, 0xff}, {0x2, 0x12}, 1,
                            3};
  EXPECT_EQ(read.entries[0], expected);
  std::istringstream json(
      "[\n"
      R"({"rule": 3, "action": "out", "source_ip": {"value": "0xa000000", "mask": "0xff000000"}, )"
      R"("destination_ip": {"value": "0x0", "mask": "0x0"}, "source_port": {"value": "0x0", )"
      R"("mask": "0xfc00"}, "destination_port": {"value": "0x50", "mask": "0xffff"}, )"
      R"("protocol": {"value": "0x6", "mask": "0xff"}, "flags": {"value": "0x2", "mask": )"
      R"("0x12"}, "range_checkers": {"value": "0x1", "mask": "0x3"}, "handle": 7, "verdict": )"
      R"("drop"})"
      "\n]\n");
  const ImageFile from_json = read_image(json, "image", 2);
  ASSERT_EQ(from_json.entries.size(), 1u);
  EXPECT_TRUE(from_json.json);
  ImageEntry labelled = expected;
  labelled.handle = 7;
  labelled.verdict = Verdict::drop;
  EXPECT_EQ(from_json.entries[0], labelled);
  std::istringstream empty_json("[\n]\n");
  EXPECT_TRUE(read_image(empty_json, "image", 0).entries.empty());
  std::istringstream failed;
  failed.setstate(std::ios::failbit);
  EXPECT_THROW(read_image(failed, "image", 0), InputError);
}

}  // namespace
