// Reading the nftables listing from its stream through the parser's event interface. The parser
// reads the stream piece by piece, so a stream that never ends (/dev/zero) stops at its first
// byte, and one of nothing but white space at the bound. The events build only what the reader
// looks at; a rule's object is kept as its own text (about its size in the file, where a parsed
// value takes ten times as much) and parsed again when its chain is read.
#include "ruleset/input/nft_listing.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <splitcoding/splitcoding.hpp>
#include <utility>

#include "ruleset/interrupts.hpp"

namespace splitcoding {
namespace {

using nlohmann::json;

// The document is larger than the bound.
struct TooLarge {};

// The stream's bytes in pieces of 64 KiB, counted against the bound, polling between pieces.
// While `capture` is set, every byte the parser takes is appended to it.
class ListingSource {
 public:
  ListingSource(std::istream& in, std::uint64_t max_bytes) : in_(in), max_bytes_(max_bytes) {}

  bool at_end() {
    if (at_ == end_) refill();
    return at_ == end_;
  }
  char current() const { return *at_; }
  void advance() {
    if (capture != nullptr) capture->push_back(*at_);
    ++at_;
  }
  bool failed() const { return failed_; }

  std::string* capture = nullptr;

 private:
  void refill() {
    poll_interrupt();
    if (!in_) return;
    in_.read(buffer_.data(), buffer_.size());
    const auto count = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) failed_ = true;
    read_ += count;
    if (read_ > max_bytes_) throw TooLarge{};
    at_ = buffer_.data();
    end_ = at_ + count;
  }

  std::istream& in_;
  std::uint64_t max_bytes_;
  std::uint64_t read_ = 0;
  std::array<char, 1 << 16> buffer_{};
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  bool failed_ = false;
};

// The source's bytes as the parser reads them; the default one is the end.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;
  explicit SourceIterator(ListingSource& source) : source_(&source) {}
  char operator*() const { return source_->current(); }
  SourceIterator& operator++() {
    source_->advance();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SourceIterator& other) const { return ended() == other.ended(); }

 private:
  bool ended() const { return source_ == nullptr || source_->at_end(); }
  ListingSource* source_ = nullptr;
};

// The parser's events, built into NftListing's document as its comment says. The open values
// are on a stack: the top object, the "nftables" array, an element, a rule's object; a value
// whose key is not read is null, and what it holds is passed over, counted in `skipping`.
class ListingBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  ListingBuilder(NftListing& listing, ListingSource& source) : listing_(listing), source_(source) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(number_integer_t value) { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) { return scalar(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return scalar(value); }
  bool string(string_t& value) { return scalar(std::move(value)); }
  bool binary(binary_t& value) { return scalar(json::binary(std::move(value))); }

  bool start_object(std::size_t /*size*/) {
    if (open_skipped()) return true;
    const bool rule_object = in_element() && key_ == "rule";
    stack_.push_back(add(json::object()));
    if (rule_object) {
      // The '{' is read already.
      rule_text_ = "{";
      source_.capture = &rule_text_;
    }
    return true;
  }

  bool key(string_t& key) {
    if (skipping_ > 0) return true;
    key_ = std::move(key);
    if (stack_.size() == 1) {
      null_next_ = key_ != "nftables";
    } else if (in_element()) {
      // Named sets and maps, which rules read their elements from, are kept whole.
      null_next_ = key_ != "chain" && key_ != "rule" && key_ != "set" && key_ != "map";
    } else if (in_rule_object()) {
      null_next_ = key_ != "family" && key_ != "table" && key_ != "chain";
    }
    return true;
  }

  bool end_object() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (in_rule_object()) {
      source_.capture = nullptr;
    } else if (in_element()) {
      take_out_rule(*stack_.back());
    }
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t /*size*/) {
    if (open_skipped()) return true;
    const bool listing_array = stack_.size() == 1 && key_ == "nftables";
    stack_.push_back(add(json::array()));
    if (listing_array) {
      // A second "nftables" replaces the first, as it does in a parsed value.
      listing_array_ = stack_.back();
      listing_.rules.clear();
    }
    return true;
  }

  bool end_array() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*token*/,
                   const nlohmann::detail::exception& error) {
    error_position = position;
    number_too_large = dynamic_cast<const json::out_of_range*>(&error) != nullptr;
    return false;
  }

  std::size_t error_position = 0;
  bool number_too_large = false;

 private:
  bool in_element() const {
    return stack_.size() == 3 && stack_[1] == listing_array_ && stack_[2]->is_object();
  }
  bool in_rule_object() const {
    return stack_.size() == 4 && stack_[1] == listing_array_ && source_.capture != nullptr;
  }

  // Where the next value goes: the top of an open object or array, or the document.
  json* add(json value) {
    null_next_ = false;
    if (stack_.empty()) {
      listing_.document = std::move(value);
      return &listing_.document;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[key_];
    member = std::move(value);
    return &member;
  }

  bool scalar(json value) {
    if (skipping_ > 0) return true;
    add(null_next_ ? json(nullptr) : std::move(value));
    return true;
  }

  // An object or array opened inside one passed over, or as a value that is not read.
  bool open_skipped() {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (!null_next_) return false;
    add(nullptr);
    skipping_ = 1;
    return true;
  }

  // A whole element {"rule": {...}} whose rule names its chain in strings becomes a discarded
  // value, its text kept; any other stays for the reader's messages.
  void take_out_rule(json& element) {
    std::string text = std::move(rule_text_);
    rule_text_.clear();
    if (element.size() != 1 || !element.contains("rule")) return;
    const json& rule = element["rule"];
    if (!rule.is_object()) return;
    const auto text_of = [&rule](const char* key) -> const std::string* {
      const auto found = rule.find(key);
      return found != rule.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                       : nullptr;
    };
    const std::string *family = text_of("family"), *table = text_of("table"),
                      *chain = text_of("chain");
    if (family == nullptr || table == nullptr || chain == nullptr) return;
    NftChainKey key{*family, *table, *chain};
    const auto [place, added] = chain_index_.try_emplace(key, listing_.rule_chains.size());
    if (added) listing_.rule_chains.push_back(std::move(key));
    listing_.rules.push_back({std::move(text), place->second});
    element = json(json::value_t::discarded);
  }

  NftListing& listing_;
  ListingSource& source_;
  std::vector<json*> stack_;
  const json* listing_array_ = nullptr;
  std::string key_;
  bool null_next_ = false;
  std::size_t skipping_ = 0;
  std::string rule_text_;
  std::map<NftChainKey, std::size_t> chain_index_;
};

// Restores the stream's exceptions on the way out.
class QuietStream {
 public:
  explicit QuietStream(std::istream& in) : in_(in), exceptions_(in.exceptions()) {
    in_.exceptions(std::ios::goodbit);
  }
  ~QuietStream() {
    in_.clear();
    in_.exceptions(exceptions_);
  }
  QuietStream(const QuietStream&) = delete;
  QuietStream& operator=(const QuietStream&) = delete;

 private:
  std::istream& in_;
  std::ios::iostate exceptions_;
};

}  // namespace

NftListing read_nft_listing(std::istream& in, std::string_view name, std::uint64_t max_bytes) {
  const std::string file(name);
  if (!in) throw InputError(file + ": cannot be read");
  const QuietStream quiet(in);
  NftListing listing;
  ListingSource source(in, max_bytes);
  ListingBuilder builder(listing, source);
  bool parsed = false;
  try {
    parsed = json::sax_parse(SourceIterator(source), SourceIterator(), &builder);
  } catch (const TooLarge&) {
    throw InputError(file + ": more than " + std::to_string(max_bytes) +
                     " bytes, more than an nftables listing is read");
  }
  if (source.failed()) throw InputError(file + ": read error");
  if (!parsed) {
    if (builder.number_too_large) {
      throw InputError(file + ": not JSON that can be read: a number too large for a double");
    }
    throw InputError(file + ": not JSON (at byte " + std::to_string(builder.error_position) + ")");
  }
  return listing;
}

}  // namespace splitcoding
