// The check command through the built program: every image the real tcam writes of the fixtures
// passes, images corrupted by hand fail naming a packet, and malformed images and command lines
// are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace {

using testing_support::run_program;

const std::string kData = SPLITCODING_TEST_DATA;
const std::string kShared = SPLITCODING_SHARED_DATA;

// A file of this test's own, so that tests run side by side do not share one.
std::string scratch_file(const std::string& contents) {
  static int files = 0;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("splitcoding-check-" + std::to_string(::getpid()) +
                                                "-" + test->name() + "-" + std::to_string(files++));
  std::ofstream(path, std::ios::binary) << contents;
  return path.string();
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

// The image tcam writes with these arguments, in a file.
std::string image_file(const std::string& tcam_arguments, const std::string& rules) {
  const testing_support::ProgramRun run =
      run_program("tcam " + tcam_arguments + " " + quoted(rules));
  EXPECT_EQ(run.status, 0) << tcam_arguments << ": " << run.err;
  return scratch_file(run.out);
}

struct Input {
  std::string rules;    // a file of tests/data
  std::string options;  // how tcam and check read it
};

const std::vector<Input> kInputs{
    {"small-rules.txt", ""},
    {"rule-level.txt", ""},
    {"single-lookup.txt", ""},
    {"nft-edge-cases.json", "--input nft --chain edge/c"},
};

// Every scheme with a rule-level image, both lookups, both orders of a single lookup, with and
// without range checkers, text and JSON, ClassBench and nft input: tcam's image passes when check
// is told what tcam was told.
TEST(CheckCommand, EveryImageTcamWritesAgrees) {
  struct Image {
    std::string tcam, check;
  };
  std::vector<Image> images;
  for (const char* scheme : {"split", "prefix", "gray"}) {
    const std::string s = std::string("--scheme ") + scheme;
    images.push_back({s, s});
    images.push_back({s + " --order file", s + " --order file"});
    images.push_back({s + " --lookup per-rule", s + " --lookup per-rule"});
  }
  for (const char* checkers : {"1", "3"}) {
    const std::string k = std::string(" --range-checkers ") + checkers;
    images.push_back({"--scheme prefix" + k, "--scheme prefix" + k});
    images.push_back(
        {"--scheme prefix --lookup per-rule" + k, "--scheme prefix --lookup per-rule" + k});
  }
  for (const Input& input : kInputs) {
    const std::string rules = kData + "/" + input.rules;
    for (const Image& image : images) {
      for (const char* format : {"text", "json"}) {
        const std::string tcam = input.options + " " + image.tcam + " --format " + format;
        const std::string file = image_file(tcam, rules);
        const std::string check = "check " + input.options + " " + image.check + " --samples 300 " +
                                  quoted(rules) + " " + quoted(file);
        const testing_support::ProgramRun run = run_program(check);
        EXPECT_EQ(run.status, 0) << tcam << ": " << run.err;
        EXPECT_EQ(run.err, "") << tcam;
        EXPECT_NE(run.out.find(" agrees with " + rules + " on "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(", 300 sampled\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
        std::filesystem::remove(file);
      }
    }
  }
}

// The text image's lines, to corrupt by hand.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  return text;
}

// The word'th blank-separated word of a line, replaced.
std::string with_word(const std::string& line, std::size_t word, const std::string& value) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  words.at(word) = value;
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// One small change to a correct image makes it wrong, and check names a packet it misclassifies:
// exit 1, one stderr line naming the packet's fields, the rule expected and the image's answer.
TEST(CheckCommand, CorruptedImagesFailNamingAPacket) {
  const std::string rules = kData + "/single-lookup.txt";
  const testing_support::ProgramRun tcam = run_program("tcam " + quoted(rules));
  ASSERT_EQ(tcam.status, 0) << tcam.err;
  const std::vector<std::string> image = lines_of(tcam.out);
  ASSERT_GT(image.size(), 4u);
  // The first in entry and the first out entry of the image.
  std::size_t in = 0, out = 0;
  while (image[in].find(" in ") == std::string::npos) ++in;
  while (image[out].find(" out ") == std::string::npos) ++out;
  struct Corruption {
    const char* what;
    std::function<void(std::vector<std::string>&)> apply;
  };
  const std::vector<Corruption> corruptions{
      {"an entry dropped", [&](auto& lines) { lines.erase(lines.begin() + in); }},
      {"an out entry dropped", [&](auto& lines) { lines.erase(lines.begin() + out); }},
      {"an out entry and the entry after it swapped",
       [&](auto& lines) { std::swap(lines[out], lines[out + 1]); }},
      {"a rule number changed",
       [&](auto& lines) {
         lines[in] = with_word(lines[in], 0, lines[in].starts_with("1 ") ? "2" : "1");
       }},
      {"an action flipped", [&](auto& lines) { lines[in] = with_word(lines[in], 1, "out"); }},
      {"an out action flipped", [&](auto& lines) { lines[out] = with_word(lines[out], 1, "in"); }},
      {"a protocol mask bit dropped",
       [&](auto& lines) {
         // PROTO 0x6/0xff or 0x11/0xff: clearing mask bit 0x80 (a value bit that is 0) widens it.
         std::istringstream words(lines[in]);
         std::vector<std::string> w;
         for (std::string word; words >> word;) w.push_back(word);
         const std::string proto = w.at(6);
         lines[in] = with_word(lines[in], 6, proto.substr(0, proto.find('/')) + "/0x7f");
       }},
  };
  for (const Corruption& corruption : corruptions) {
    std::vector<std::string> lines = image;
    corruption.apply(lines);
    const std::string file = scratch_file(joined(lines));
    const testing_support::ProgramRun run =
        run_program("check " + quoted(rules) + " " + quoted(file));
    EXPECT_EQ(run.status, 1) << corruption.what << ": " << run.out;
    EXPECT_EQ(run.out, "") << corruption.what;
    EXPECT_TRUE(run.err.starts_with("splitcoding: " + file + ": the packet source "))
        << corruption.what << ": " << run.err;
    EXPECT_NE(run.err.find(", but the image gives it "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    std::filesystem::remove(file);
  }
}

// The message in full, on a fixture where the answer is easy to see: rule 1 holds TCP to port 80,
// and the image says out for it.
TEST(CheckCommand, DisagreementMessage) {
  const std::string rules = scratch_file("@10.0.0.0/8 0.0.0.0/0 0 : 65535 80 : 80 0x06/0xFF\n");
  const std::string right = scratch_file(run_program("tcam " + quoted(rules)).out);
  EXPECT_EQ(run_program("check " + quoted(rules) + " " + quoted(right)).status, 0);
  const std::string wrong =
      scratch_file("1 out 0xa000000/0xff000000 0x0/0x0 0x0/0x0 0x50/0xffff 0x6/0xff 0x0/0x0\n");
  const testing_support::ProgramRun run =
      run_program("check " + quoted(rules) + " " + quoted(wrong));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "splitcoding: " + wrong +
                         ": the packet source 10.0.0.0 port 0, destination 0.0.0.0 port 80, "
                         "protocol 6, flags 0x0 is rule 1's (the first rule that holds it), but "
                         "the image gives it no rule (line 1, the first entry to match it, says "
                         "out for rule 1)\n");
  // An empty image gives every packet no rule; an image of a rule the file lacks is refused.
  const std::string empty = scratch_file("");
  EXPECT_NE(run_program("check " + quoted(rules) + " " + quoted(empty))
                .err.find("but the image gives it no rule (no entry matches it)\n"),
            std::string::npos);
  const std::string gray = scratch_file(run_program("tcam --scheme gray " + quoted(rules)).out);
  EXPECT_EQ(run_program("check --scheme gray " + quoted(rules) + " " + quoted(gray)).status, 0);
}

// The README's example, line for line.
TEST(CheckCommand, ReadmeExample) {
  const std::string rules = kData + "/small-rules.txt";
  const std::string image = image_file("", rules);
  EXPECT_EQ(
      run_program("check " + quoted(rules) + " " + quoted(image)).out,
      image + " agrees with " + rules +
          " on 10215 packets: 215 at the ends of ranges, blocks and entries, 10000 sampled\n");
  std::filesystem::remove(image);
}

// --skip-unsupported leaves out the rules tcam left out, naming them as tcam does; without it the
// rule set is refused as tcam refuses it.
TEST(CheckCommand, SkipUnsupportedReadsTheRulesAsTcamDoes) {
  const std::string rule =
      R"({"rule": {"family": "ip", "table": "t", "chain": "c", "handle": HANDLE, "expr": )"
      R"([{"match": {"op": "OP", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, )"
      R"("right": {"set": [{"range": [1, 14]}, 15]}}}, {"accept": null}]}})";
  const auto with = [](std::string text, const std::string& handle, const std::string& op) {
    text.replace(text.find("HANDLE"), 6, handle);
    text.replace(text.find("OP"), 2, op);
    return text;
  };
  // A match on the socket's owner, which no table holds.
  std::string refused = with(rule, "2", "==");
  const std::string port = R"({"payload": {"protocol": "tcp", "field": "dport"}})";
  refused.replace(refused.find(port), port.size(), R"({"meta": {"key": "skuid"}})");
  const std::string rules =
      scratch_file(R"({"nftables": [{"metainfo": {"json_schema_version": 1}}, )"
                   R"({"table": {"family": "ip", "name": "t", "handle": 1}}, )"
                   R"({"chain": {"family": "ip", "table": "t", "name": "c", "handle": 1}}, )" +
                   refused + ", " + with(rule, "3", "==") + "]}\n");
  const testing_support::ProgramRun tcam =
      run_program("tcam --input nft --skip-unsupported " + quoted(rules));
  ASSERT_EQ(tcam.status, 0) << tcam.err;
  const std::string image = scratch_file(tcam.out);
  const testing_support::ProgramRun run =
      run_program("check --input nft --skip-unsupported " + quoted(rules) + " " + quoted(image));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, tcam.err);
  EXPECT_NE(run.err.find("left out handle 2"), std::string::npos) << run.err;
  EXPECT_EQ(run_program("check --input nft " + quoted(rules) + " " + quoted(image)).status, 1);
}

// An nftables rule with a set is read as several classifier rules with one number. Under the
// per-rule reading all of a number's entries are that rule's, so an `out` entry of one part
// would end the rule for packets another part holds (tcp dport {1-14, 15}: `out 15` before
// `in 15`): every image tcam writes of such chains agrees with the rules, both lookups, every
// scheme with a rule-level image.
TEST(CheckCommand, PerRuleImagesOfRulesWithSets) {
  const auto port_set = [](const std::string& field, const std::string& set) {
    return R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": ")" + field +
           R"("}}, "right": {"set": [)" + set + "]}}}, ";
  };
  const std::vector<std::string> rule_matches = {
      port_set("dport", R"({"range": [1, 14]}, 15)"),
      port_set("dport", R"(15, {"range": [1, 14]})"),
      port_set("dport", R"(80, {"range": [1024, 65535]}, {"range": [1000, 1100]})"),
      port_set("sport", R"({"range": [1, 14]}, 15)") + port_set("dport", R"(7, {"range": [2, 6]})"),
  };
  std::string rules_json = R"({"nftables": [{"metainfo": {"json_schema_version": 1}}, )"
                           R"({"table": {"family": "ip", "name": "t", "handle": 1}}, )"
                           R"({"chain": {"family": "ip", "table": "t", "name": "c", "handle": 1}})";
  int handle = 2;
  for (const std::string& matches : rule_matches) {
    rules_json += R"(, {"rule": {"family": "ip", "table": "t", "chain": "c", "handle": )" +
                  std::to_string(handle++) + R"(, "expr": [)" + matches + R"({"accept": null}]}})";
  }
  const std::string rules = scratch_file(rules_json + "]}\n");
  for (const std::string lookup : {"per-rule", "single"}) {
    for (const std::string scheme : {"split", "prefix", "gray"}) {
      const std::string options = " --input nft --lookup " + lookup + " --scheme " + scheme;
      const testing_support::ProgramRun tcam = run_program("tcam" + options + " " + quoted(rules));
      ASSERT_EQ(tcam.status, 0) << options << ": " << tcam.err;
      const std::string image = scratch_file(tcam.out);
      const testing_support::ProgramRun check =
          run_program("check" + options + " " + quoted(rules) + " " + quoted(image));
      EXPECT_EQ(check.status, 0) << options << ": " << check.err << tcam.out;
      std::filesystem::remove(image);
    }
  }
  std::filesystem::remove(rules);
}

// The output is the same on every run, and either file may be standard input.
TEST(CheckCommand, DeterministicAndReadsStandardInput) {
  const std::string rules = kData + "/rule-level.txt";
  const std::string image = image_file("", rules);
  const std::string check = "check --samples 50 " + quoted(rules) + " " + quoted(image);
  const testing_support::ProgramRun first = run_program(check);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(run_program(check).out, first.out);
  EXPECT_EQ(run_program(check + " --seed 7").status, 0);
  const std::string counts = first.out.substr(first.out.find(" on "));
  EXPECT_EQ(
      run_program("check --samples 50 - " + quoted(image), testing_support::read_file(rules)).out,
      image + " agrees with -" + counts);
  EXPECT_EQ(
      run_program("check --samples 50 " + quoted(rules) + " -", testing_support::read_file(image))
          .out,
      "- agrees with " + rules + counts);
  std::filesystem::remove(image);
}

struct Malformed {
  std::string image;
  std::string options;  // beside the rule file
  std::string message;  // after "splitcoding: IMAGE:"
};

// A malformed image line is named FILE:LINE, exit 1, and nothing goes to standard output.
TEST(CheckCommand, MalformedImageLines) {
  const std::string rules = kData + "/small-rules.txt";
  const std::string entry =
      "1 in 0xa000000/0xff000000 0xc0a80101/0xffffffff 0x0/0x0 0x50/0xffff 0x6/0xff 0x0/0x0";
  const std::string object =
      R"({"rule": 1, "action": "in", "source_ip": {"value": "0xa000000", "mask": "0xff000000"}, )"
      R"("destination_ip": {"value": "0xc0a80101", "mask": "0xffffffff"}, "source_port": )"
      R"({"value": "0x0", "mask": "0x0"}, "destination_port": {"value": "0x50", "mask": )"
      R"("0xffff"}, "protocol": {"value": "0x6", "mask": "0xff"}, "flags": {"value": "0x0", )"
      R"("mask": "0x0"}})";
  const std::vector<Malformed> cases{
      {entry + "\n1 in 0x0/0x0\n", "", "2: expected 8 columns"},
      {entry + " 0x1/0x1\n", "", "1: expected 8 columns"},
      {entry + "\n", "--scheme prefix --range-checkers 2", "1: expected 9 columns"},
      {"\n" + with_word(entry, 0, "0") + "\n", "", "2: the rule '0' is not a rule number"},
      {with_word(entry, 0, "x") + "\n", "", "1: the rule 'x' is not a rule number"},
      {with_word(entry, 1, "maybe") + "\n", "", "1: the action 'maybe' is not in or out"},
      {with_word(entry, 4, "0x0/0x10000") + "\n", "", "1: SRC_PORT '0x0/0x10000' does not fit"},
      {with_word(entry, 6, "6/0xff") + "\n", "", "1: PROTO '6/0xff' is not 0xVALUE/0xMASK"},
      {with_word(entry, 7, "0x1/0x0") + "\n", "", "1: FLAGS '0x1/0x0' has value bits where"},
      {with_word(entry, 0, "9") + "\n", "", "1: rule 9 is not one of the rule set's, 1 to 4"},
      {"[\n" + object + "\n", "", "3: the image ends before its closing ']'"},
      {"[\n" + object + ",\n]\n", "", "3: the entry before ']' ends with a comma"},
      {"[\n" + object + "\n" + object + "\n]\n", "", "3: the entry before this one"},
      {"[\n" + object + "\n]\n" + object + "\n", "", "4: the image goes on after"},
      {"[" + object + "\n]\n", "", "1: a JSON image opens with '[' alone"},
      {"[\n{\"rule\": 1\n]\n", "", "2: not a JSON object"},
      {"[\n{\"rule\": 1}\n]\n", "", "2: the entry has no \"action\""},
      {"[\n" + object.substr(0, object.size() - 1) + ", \"colour\": 1}\n]\n", "",
       "2: an image entry has no key \"colour\""},
      {"[\n" + object + "\n]\n", "--scheme prefix --range-checkers 1",
       "2: the entry has no \"range_checkers\""},
      {"[\n" + object.substr(0, object.size() - 1) + R"(, "handle": 3, "verdict": "accept"})" +
           "\n]\n",
       "", "2: rule 1 has no handle in the rule set, but the entry says handle 3 (accept)"},
  };
  for (const Malformed& c : cases) {
    const std::string file = scratch_file(c.image);
    const testing_support::ProgramRun run =
        run_program("check " + c.options + " " + quoted(rules) + " " + quoted(file));
    EXPECT_EQ(run.status, 1) << c.message << ": " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("splitcoding: " + file + ":" + c.message)) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    std::filesystem::remove(file);
  }
  // The nft image's handles are its rules': one changed is named.
  const std::string nft = kData + "/nft-edge-cases.json";
  const std::string json =
      run_program("tcam --input nft --chain edge/c --format json " + quoted(nft)).out;
  std::string changed = json;
  changed.replace(changed.find("\"handle\": "), 11, "\"handle\": 9");
  const std::string file = scratch_file(changed);
  const testing_support::ProgramRun run =
      run_program("check --input nft --chain edge/c " + quoted(nft) + " " + quoted(file));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(":2: rule 1 has handle "), std::string::npos) << run.err;
  // A rule file that cannot be read, and an image that cannot.
  EXPECT_EQ(run_program("check /nonexistent/rules " + quoted(file)).status, 1);
  EXPECT_EQ(
      run_program("check " + quoted(nft) + " /nonexistent/image --input nft --chain edge/c").status,
      1);
}

TEST(CheckCommand, UsageErrors) {
  const std::string rules = quoted(kData + "/small-rules.txt");
  for (const std::string& arguments : std::vector<std::string>{
           std::string("check"),
           "check " + rules,
           "check " + rules + " " + rules + " " + rules,
           "check - - ",
           "check --scheme optimal " + rules + " " + rules,
           "check --scheme gray --range-checkers 2 " + rules + " " + rules,
           "check --range-checkers 2 " + rules + " " + rules,
           "check --range-checkers 65 " + rules + " " + rules,
           "check --lookup sideways " + rules + " " + rules,
           "check --samples -1 " + rules + " " + rules,
           "check --samples many " + rules + " " + rules,
           "check --seed 1.5 " + rules + " " + rules,
           "check --chain a/b " + rules + " " + rules,
           "check --order file --lookup per-rule " + rules + " " + rules,
           "check --input nft " + quoted(kData + "/nft-edge-cases.json") + " " + rules,
       }) {
    testing_support::expect_usage_error(arguments);
  }
  const testing_support::ProgramRun help = run_program("check --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: splitcoding check [OPTIONS] RULES IMAGE"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("assigned again from the rules as tcam assigns them"), std::string::npos);
}

// Shared ClassBench sets with a small sample: the compiled images of acl1's 2,572 rules and of
// fw1's 3,025 agree. fw1's is where the choice's counting shows: a form whose resolution stopped
// short (its count cut off before a resolver it needs) and that still won would give some packet
// no rule.
TEST(CheckCommand, SharedSetsAgree) {
  for (const char* set : {"classbench-acl1.txt", "classbench-fw1.txt"}) {
    SCOPED_TRACE(set);
    const std::string rules = kShared + "/" + set;
    if (!std::filesystem::exists(rules)) GTEST_SKIP() << "no shared data at " << kShared;
    const std::string image = image_file("", rules);
    const testing_support::ProgramRun run =
        run_program("check --samples 100 " + quoted(rules) + " " + quoted(image));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(" agrees with "), std::string::npos);
    std::filesystem::remove(image);
  }
}

}  // namespace
