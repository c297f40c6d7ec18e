// The connection state and interface fields on the command line: tcam's further columns and JSON
// keys, each only for a chain that matches it, and the chain's interface names in `rules`.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace {

using nlohmann::json;
using testing_support::ProgramRun;
using testing_support::run_program;

const std::string kFixture = std::string(SPLITCODING_TEST_DATA) + "/nft-connection.json";

// Splits on runs of blanks, so a test sees the columns and not the spacing between them; an empty
// line gives no words and fails the column count below.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> found;
  for (std::string word; in >> word;) found.push_back(word);
  return found;
}

// What one chain of the fixture must show. Both lists are ordered: a key's place gives its text
// column, and an interface's place, counted from 1, gives its number in the image.
struct ChainCase {
  std::string chain;
  std::vector<std::string> keys;  // the further fields, in order
  std::vector<std::string> interfaces;
};

// From every further field to none, so that each test checks presence and absence alike.
// fields/states has a key but no interface names, which keeps the two lists from being taken for
// one condition.
const std::vector<ChainCase> kChains = {
    {"fields/through", {"ct_state", "iif", "oif"}, {"lan0", "wan0", "wg0"}},
    {"fields/plain", {}, {}},
    {"fields/states", {"ct_state"}, {}},
    {"fields/outputs", {"oif"}, {"wan0"}},
};

TEST(NftFields, FurtherColumnsOnlyForTheFieldsTheChainMatches) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(c.chain);
    // Neither the lookup nor the entry order may change which columns appear. Each option starts
    // with a blank because it is appended straight to the chain's name.
    for (const std::string& options :
         {std::string(), std::string(" --lookup per-rule"), std::string(" --order file")}) {
      const ProgramRun text =
          run_program("tcam --input nft --chain " + c.chain + options + " " + kFixture);
      ASSERT_EQ(text.status, 0) << text.err;
      std::istringstream lines(text.out);
      std::vector<std::vector<std::string>> rows;
      for (std::string line; std::getline(lines, line);) rows.push_back(words(line));
      // Without a row the loops below would pass having checked nothing.
      ASSERT_FALSE(rows.empty());
      // Eight columns come with every chain: rule, action and six value/mask fields.
      // fields/through adds three and so has 11.
      for (const auto& row : rows) EXPECT_EQ(row.size(), 8 + c.keys.size());
      const ProgramRun printed = run_program("tcam --input nft --format json --chain " + c.chain +
                                             options + " " + kFixture);
      ASSERT_EQ(printed.status, 0) << printed.err;
      const json entries = json::parse(printed.out);
      // Entry e of the JSON is compared with text row e, so the counts must agree before rows is
      // indexed.
      ASSERT_EQ(entries.size(), rows.size());
      for (std::size_t e = 0; e < entries.size(); ++e) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : entries[e].items()) keys.push_back(key);
        // After the flags, the further fields, then the handle and verdict.
        std::vector<std::string> expected{"rule",           "action",      "source_ip",
                                          "destination_ip", "source_port", "destination_port",
                                          "protocol",       "flags"};
        expected.insert(expected.end(), c.keys.begin(), c.keys.end());
        // These two are in the JSON of every chain but have no text column, so the 11 columns of
        // fields/through stand beside 13 keys.
        expected.insert(expected.end(), {"handle", "verdict"});
        // nlohmann's json sorts keys: compare as sets, and the text columns give the order.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys, expected);
        for (std::size_t k = 0; k < c.keys.size(); ++k) {
          const json& field = entries[e][c.keys[k]];
          // The text joins the pair with a slash: value 0x0 and mask 0x49 must read 0x0/0x49 in
          // column 8 + k, the k-th after the common eight.
          EXPECT_EQ(field["value"].get<std::string>() + "/" + field["mask"].get<std::string>(),
                    rows[e][8 + k]);
        }
      }
    }
  }
}

TEST(NftFields, TheColumnsOfTheChainThatMatchesThemAll) {
  const ProgramRun run = run_program("tcam --input nft --chain fields/through " + kFixture);
  ASSERT_EQ(run.status, 0) << run.err;
  // ct state established,related: the other states' bits 0; iifname "lan0" oifname "wan0":
  // numbers 1 and 2; iifname != "lan0": every other number; the chain's end: all wildcards.
  EXPECT_EQ(
      run.out.substr(0, run.out.find('\n', run.out.find("\n3 in") + 1) + 1),
      "1 in 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x49 0x0/0x0 0x0/0x0\n"
      "2 in 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x4e 0x0/0x0 0x0/0x0\n"
      "3 in 0x0/0x0 0x0/0x0 0x0/0x0 0x16/0xffff 0x6/0xff 0x0/0x0 0x0/0x0 0x1/0xff 0x2/0xff\n");
  // Number 0 is any interface the chain does not name, so "not lan0" has to include it: 0x0/0xff
  // matches that number exactly. Only this row is looked for, wherever it stands in the output.
  EXPECT_NE(run.out.find("\n4 in 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x47 "
                         "0x0/0xff 0x0/0x0\n"),
            std::string::npos);
  // A mask of 0 compares no bit, so this last rule takes whatever the rules before it left.
  EXPECT_NE(run.out.find("\n6 in 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 "
                         "0x0/0x0\n"),
            std::string::npos);
}

TEST(NftFields, RulesNameTheInterfacesInNumberOrder) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(c.chain);
    const ProgramRun printed =
        run_program("rules --input nft --format json --chain " + c.chain + " " + kFixture);
    ASSERT_EQ(printed.status, 0) << printed.err;
    const json figures = json::parse(printed.out)[0];
    // A chain that names no interface has no such key at all, rather than an empty list.
    if (c.interfaces.empty()) {
      EXPECT_FALSE(figures.contains("interfaces"));
    } else {
      // JSON arrays compare in order, so this also fixes the numbering: lan0 is 1, wan0 is 2, wg0
      // is 3.
      EXPECT_EQ(figures["interfaces"], json(c.interfaces));
    }
    // 8 bits more of key for each field the chain matches.
    EXPECT_EQ(figures["key_width_bits"], 120 + 8 * c.keys.size());
    const ProgramRun text = run_program("rules --input nft --chain " + c.chain + " " + kFixture);
    ASSERT_EQ(text.status, 0) << text.err;
    const bool listed = text.out.find("nft chain interfaces (0: any other): ") != std::string::npos;
    // Checked both ways: the line must be there for a chain with names and missing for one
    // without.
    EXPECT_EQ(listed, !c.interfaces.empty());
  }
  const ProgramRun text = run_program("rules --input nft --chain fields/through " + kFixture);
  EXPECT_NE(text.out.find("\nnft chain interfaces (0: any other): 1 lan0, 2 wan0, 3 wg0\n"),
            std::string::npos);
  // The parts add up: 32 + 32 for addresses, 16 + 16 for ports, 8 for protocol and 16 for flags
  // make 120, and three further fields of 8 make 144.
  EXPECT_NE(text.out.find("\nkey width of the images: 144 bits (addresses 32 each, ports 16 "
                          "each, protocol 8, flags 16, connection state 8, input interface 8, "
                          "output interface 8)\n"),
            std::string::npos);
}

}  // namespace

namespace {

// check's packets carry no state and no interface, so it refuses the chains that match them
// rather than pass an image on the other fields alone.
TEST(NftFields, CheckRefusesTheChainsThatMatchThem) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(c.chain);
    // One path serves every chain: opening it for writing drops the previous image, so each round
    // must write before it checks.
    const std::string image = testing::TempDir() + "nft_fields_image.json";
    const ProgramRun written =
        run_program("tcam --input nft --format json --chain " + c.chain + " " + kFixture);
    ASSERT_EQ(written.status, 0) << written.err;
    {
      // The stream lives in a block of its own so that it is closed, and its text on disk, before
      // check opens the file.
      std::ofstream out(image);
      out << written.out;
    }
    const ProgramRun checked =
        run_program("check --input nft --chain " + c.chain + " " + kFixture + " " + image);
    // The plain chain shows that the same steps succeed when no further field is matched, so the
    // refusals come from the fields.
    if (c.keys.empty()) {
      EXPECT_EQ(checked.status, 0) << checked.err;
    } else {
      // Status 1, not the 2 of a usage error: the command line is well formed and it is the chain
      // that is refused.
      EXPECT_EQ(checked.status, 1);
      EXPECT_EQ(checked.out, "");
      // The message names the chain with its family, ip/, although --chain was given without it.
      EXPECT_EQ(checked.err, "splitcoding: " + kFixture + ": the chain ip/" + c.chain +
                                 " matches the connection state or an interface, which check "
                                 "does not check (its packets carry neither)\n");
    }
  }
}

}  // namespace
