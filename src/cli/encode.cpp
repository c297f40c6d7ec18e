// splitcoding encode: the entries of one range under one scheme, in first-match order.
#include <memory>

#include "commands.hpp"
#include "options.hpp"
#include "range/entry.hpp"
#include "range/schemes.hpp"
#include "report/figures.hpp"

namespace splitcoding {
namespace {

// Every scheme, in the scheme table's order: each gives the entries of a range.
std::vector<Scheme> every_scheme() {
  // Taken from kSchemes rather than listed by name, so a scheme added to that table is accepted by
  // this command's --scheme without a change here.
  std::vector<Scheme> schemes;
  for (const SchemeInfo& scheme : kSchemes) schemes.push_back(scheme.scheme);
  return schemes;
}

// Both formats write the entries in the order encode() returned them. That order carries meaning,
// because the first match decides, so they must not be sorted or grouped on the way out.
void write_entries(const KeyRange& range, Scheme scheme, Format format, std::ostream& out) {
  const std::vector<Entry> entries = encode(scheme, range.width, range.low, range.high);
  if (format == Format::json) {
    // The object is opened here by hand and closed after the entries are appended; the two ends
    // have to balance. The "key" member tells a reader whether to match the key itself or its Gray
    // code.
    out << "{\"width\": " << range.width << ", \"low\": " << range.low
        << ", \"high\": " << range.high << ", \"scheme\": \"" << scheme_name(scheme)
        << "\", \"key\": \"" << key_coding_name(scheme_info(scheme).key) << "\", \"entries\": [";
    // The array's members are collected in one string before being written, so the text of all the
    // entries is in memory at once.
    std::string text;
    append_object_lines(text, entries, [&](JsonMembers& members, const Entry& entry) {
      visit_entry(entry, range.width, members);
    });
    out << text << "\n]}\n";
    return;
  }
  for (const Entry& entry : entries) {
    out << pattern(entry, range.width) << ' ' << hex(entry.value) << '/' << hex(entry.mask) << ' '
        << action_name(entry.action) << '\n';
  }
}

// Text as typed, converted only when the command runs; the defaults repeat those shown in the
// help.
struct EncodeOptions {
  std::string scheme = "split";
  std::string format = "text";
  std::string width, low, high;
};

}  // namespace

Command add_encode_command(CLI::App& app) {
  // Shared with the returned lambda, because CLI11 writes into these strings after this function
  // has returned.
  auto options = std::make_shared<EncodeOptions>();
  // As an example of the Gray code in the help, key 5 becomes 5 ^ 2 = 7, and 7 is what a gray
  // entry is matched against.
  CLI::App* command = add_command(
      app, "encode",
      "Print the TCAM entries of the range [LOW, HIGH] of WIDTH-bit keys in first-match order: a "
      "key is in the range exactly when the first entry that matches it says 'in'. Under "
      "--scheme gray the entries match the key's Gray code, KEY ^ (KEY >> 1), and the switch "
      "must Gray-code the field before the lookup.",
      "0 on success, 1 when the output could not be written, 2 for a usage error.");
  command->add_option("--scheme", options->scheme, "The scheme: " + scheme_descriptions() + ".")
      ->type_name("SCHEME")
      ->default_str("split");
  add_format(command, options->format,
             "text: one 'PATTERN VALUE/MASK ACTION' line per entry; json: one object with the "
             "range, the scheme, the key the entries match (binary or gray) and the entries");
  add_positional(command, "WIDTH", options->width, "Key width in bits, 1 to 64");
  add_positional(command, "LOW", options->low, "First key of the range, in decimal or 0x hex");
  add_positional(command, "HIGH", options->high, "Last key of the range, in decimal or 0x hex");
  // All three conversions come before any output, so a usage error prints no partial result. The
  // range goes first and its error wins when several values are bad. With WIDTH 4, HIGH 15 is
  // accepted and 16 is refused, being 2^4.
  return {command, [options](std::ostream& out) {
            const KeyRange range = parse_key_range(options->width, options->low, options->high);
            const Scheme scheme = parse_scheme(options->scheme, every_scheme());
            const Format format = parse_format(options->format, {Format::text, Format::json});
            write_entries(range, scheme, format, out);
          }};
}

}  // namespace splitcoding
