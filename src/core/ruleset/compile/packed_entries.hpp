// The last step of the single-lookup compiler: a compact store of image entries, for images that
// are held whole (the compiled single-lookup image, the switch image).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <splitcoding/splitcoding.hpp>
#include <vector>

namespace splitcoding {

// Image entries, in blocks, so that the store grows without copying and holds hardly more than its
// entries. An entry keeps its ports (8 bytes) and the place of its head (2): the rule number,
// action, addresses, protocol and flags, which a run of entries in a row shares (a rule's entries,
// mostly) and which is kept once for the run (32 bytes). Each entry's head is its predecessor's or
// the next, so a block's entries reach at most as many heads as they are: a head's place is kept
// as an offset from the head of the block's first entry. On a million rules with mostly distinct
// address pairs that is about 17 bytes an entry, where a whole entry takes 40 (an ImageEntry 112).
// The state and interface fields (nftables input only) are kept beside the heads, 6 bytes a head,
// from the first head that compares one of them on: a ClassBench image never pays for them.
// Range checker bits, nft handles, verdicts and chains are not kept (they are zero and none in the
// images stored here).
class PackedEntries {
 public:
  PackedEntries();
  ~PackedEntries();
  PackedEntries(PackedEntries&&) noexcept;
  PackedEntries& operator=(PackedEntries&&) noexcept;

  // Throws std::invalid_argument for a port or flags field over 16 bits or a protocol, state or
  // interface over 8.
  void push_back(const ImageEntry& entry);
  ImageEntry operator[](std::size_t index) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Keeps the entries whose `keep` is true, in order, freeing the blocks left empty.
  void keep_only(const std::vector<bool>& keep);
  // Moves the entries of `other` to the end, freeing its blocks as they are read.
  void append(PackedEntries&& other);
  bool operator==(const PackedEntries& other) const;

  class Iterator {
   public:
    using value_type = ImageEntry;
    using difference_type = std::ptrdiff_t;
    using reference = ImageEntry;
    using pointer = void;
    using iterator_category = std::input_iterator_tag;
    Iterator() = default;
    Iterator(const PackedEntries& entries, std::size_t index) : entries_(&entries), index_(index) {}
    ImageEntry operator*() const { return (*entries_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const PackedEntries* entries_ = nullptr;
    std::size_t index_ = 0;
  };
  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, size_}; }

  struct Head;
  struct Packed;

 private:
  static constexpr std::size_t kBlock = 1 << 16;  // entries, or heads
  // The state's, the input and the output interface's value and mask.
  using Connection = std::array<std::uint8_t, 6>;
  // Appends the head unless it is the same as the last one; returns its place.
  std::uint32_t head_place(const Head& head, const Connection& connection);
  Connection connection_of(std::uint32_t place) const {
    return place < connection_.size() ? connection_[place] : Connection{};
  }
  const Head& head(std::uint32_t place) const;
  // The place of entry `index`'s head.
  std::uint32_t head_of(std::size_t index) const;

  std::vector<std::unique_ptr<Packed[]>> blocks_;
  std::vector<std::unique_ptr<Head[]>> head_blocks_;
  std::vector<std::uint32_t> block_heads_;  // per block of entries, its first entry's head
  // Per head; empty while no entry compares them, and none past the last head that does.
  std::vector<Connection> connection_;
  std::size_t size_ = 0, heads_ = 0;
};

// What a run of entries shares, every field in its own width: 31 bytes, padded to 32.
struct PackedEntries::Head {
  std::uint32_t rule_low, rule_high;
  std::uint32_t source_value, source_mask, destination_value, destination_mask;
  std::uint16_t flags_value, flags_mask;
  std::uint8_t protocol_value, protocol_mask, action;

  bool operator==(const Head&) const = default;
};
static_assert(sizeof(PackedEntries::Head) == 32);

// An entry: its ports and its head's place, less that of its block's first entry.
struct PackedEntries::Packed {
  std::uint16_t head_offset;
  std::uint16_t source_port_value, source_port_mask, destination_port_value, destination_port_mask;
};
static_assert(sizeof(PackedEntries::Packed) == 10);

// Inline: the pruning pass reads the entries through its index over and over.
inline const PackedEntries::Head& PackedEntries::head(std::uint32_t place) const {
  return head_blocks_[place / kBlock][place % kBlock];
}

inline std::uint32_t PackedEntries::head_of(std::size_t index) const {
  return block_heads_[index / kBlock] + blocks_[index / kBlock][index % kBlock].head_offset;
}

inline ImageEntry PackedEntries::operator[](std::size_t index) const {
  const Packed& p = blocks_[index / kBlock][index % kBlock];
  const std::uint32_t place = block_heads_[index / kBlock] + p.head_offset;
  const Head& h = head(place);
  ImageEntry entry{std::uint64_t{h.rule_high} << 32 | h.rule_low,
                   h.action == 1 ? Action::in : Action::out,
                   {h.source_value, h.source_mask},
                   {h.destination_value, h.destination_mask},
                   {p.source_port_value, p.source_port_mask},
                   {p.destination_port_value, p.destination_port_mask},
                   {h.protocol_value, h.protocol_mask},
                   {h.flags_value, h.flags_mask}};
  if (!connection_.empty()) {
    const Connection c = connection_of(place);
    entry.ct_state = {c[0], c[1]};
    entry.input_interface = {c[2], c[3]};
    entry.output_interface = {c[4], c[5]};
  }
  return entry;
}

}  // namespace splitcoding
