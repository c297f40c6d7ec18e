// The store of packed image entries: the entries' ports and the heads they share.
#include "ruleset/compile/packed_entries.hpp"

#include <stdexcept>
#include <utility>

namespace splitcoding {

PackedEntries::PackedEntries() = default;
PackedEntries::~PackedEntries() = default;
PackedEntries::PackedEntries(PackedEntries&&) noexcept = default;
PackedEntries& PackedEntries::operator=(PackedEntries&&) noexcept = default;

std::uint32_t PackedEntries::head_place(const Head& head, const Connection& connection) {
  const auto last = static_cast<std::uint32_t>(heads_ - 1);
  if (heads_ > 0 && this->head(last) == head && connection_of(last) == connection) return last;
  if (heads_ >= 0xffffffff) throw std::length_error("too many image entries for one store");
  if (heads_ % kBlock == 0) head_blocks_.push_back(std::make_unique<Head[]>(kBlock));
  head_blocks_.back()[heads_ % kBlock] = head;
  if (connection != Connection{} || !connection_.empty()) {
    connection_.resize(heads_);  // the heads before the first that compares one: wildcards
    connection_.push_back(connection);
  }
  return static_cast<std::uint32_t>(heads_++);
}

void PackedEntries::push_back(const ImageEntry& entry) {
  // Entries wider than the image's fields (never made from a rule file) are refused, not cut.
  const auto fits = [](const Ternary& field, std::uint32_t bits) {
    return (field.value | field.mask) <= bits;
  };
  if (!fits(entry.source_port, 0xffff) || !fits(entry.destination_port, 0xffff) ||
      !fits(entry.flags, 0xffff) || !fits(entry.protocol, 0xff) || !fits(entry.ct_state, 0xff) ||
      !fits(entry.input_interface, 0xff) || !fits(entry.output_interface, 0xff)) {
    throw std::invalid_argument("an image entry with a field wider than a rule file's");
  }
  const std::uint32_t place = head_place(
      {static_cast<std::uint32_t>(entry.rule), static_cast<std::uint32_t>(entry.rule >> 32),
       entry.source_ip.value, entry.source_ip.mask, entry.destination_ip.value,
       entry.destination_ip.mask, static_cast<std::uint16_t>(entry.flags.value),
       static_cast<std::uint16_t>(entry.flags.mask),
       static_cast<std::uint8_t>(entry.protocol.value),
       static_cast<std::uint8_t>(entry.protocol.mask),
       static_cast<std::uint8_t>(entry.action == Action::in)},
      {static_cast<std::uint8_t>(entry.ct_state.value),
       static_cast<std::uint8_t>(entry.ct_state.mask),
       static_cast<std::uint8_t>(entry.input_interface.value),
       static_cast<std::uint8_t>(entry.input_interface.mask),
       static_cast<std::uint8_t>(entry.output_interface.value),
       static_cast<std::uint8_t>(entry.output_interface.mask)});
  if (size_ % kBlock == 0) {
    blocks_.push_back(std::make_unique<Packed[]>(kBlock));
    block_heads_.push_back(place);
  }
  // The head is the last entry's or the next one, so the offset is below the block's size.
  blocks_.back()[size_ % kBlock] = Packed{static_cast<std::uint16_t>(place - block_heads_.back()),
                                          static_cast<std::uint16_t>(entry.source_port.value),
                                          static_cast<std::uint16_t>(entry.source_port.mask),
                                          static_cast<std::uint16_t>(entry.destination_port.value),
                                          static_cast<std::uint16_t>(entry.destination_port.mask)};
  ++size_;
}

void PackedEntries::keep_only(const std::vector<bool>& keep) {
  // Entries refer to heads in the order the heads were made, so both move only towards the
  // front: the store is compacted in place. Heads left with no entry go, and heads that come to
  // follow an equal one are merged with it.
  // The blocks' first heads are read as they were until the end.
  std::size_t kept = 0, heads_kept = 0;
  std::uint32_t last_head = 0;
  std::vector<std::uint32_t> block_heads;
  if (!connection_.empty()) connection_.resize(heads_);
  for (std::size_t k = 0; k < size_; ++k) {
    if (!keep[k]) continue;
    const std::uint32_t entry_head = head_of(k);
    Packed entry = blocks_[k / kBlock][k % kBlock];
    if (kept == 0 || entry_head != last_head) {
      last_head = entry_head;
      const Head h = head(entry_head);
      const Connection c = connection_of(entry_head);
      const auto previous = static_cast<std::uint32_t>(heads_kept - 1);
      if (heads_kept == 0 || !(head(previous) == h) || connection_of(previous) != c) {
        head_blocks_[heads_kept / kBlock][heads_kept % kBlock] = h;
        if (!connection_.empty()) connection_[heads_kept] = c;
        ++heads_kept;
      }
    }
    const auto new_head = static_cast<std::uint32_t>(heads_kept - 1);
    if (kept % kBlock == 0) block_heads.push_back(new_head);
    entry.head_offset = static_cast<std::uint16_t>(new_head - block_heads.back());
    blocks_[kept / kBlock][kept % kBlock] = entry;
    ++kept;
  }
  size_ = kept;
  heads_ = heads_kept;
  block_heads_ = std::move(block_heads);
  if (!connection_.empty()) connection_.resize(heads_);
  blocks_.resize((size_ + kBlock - 1) / kBlock);
  head_blocks_.resize((heads_ + kBlock - 1) / kBlock);
}

void PackedEntries::append(PackedEntries&& other) {
  if (size_ == 0) {
    *this = std::move(other);
    other = PackedEntries();
    return;
  }
  std::size_t heads_freed = 0;
  for (std::size_t k = 0; k < other.size_; ++k) {
    const std::uint32_t head_of_entry = other.head_of(k);
    push_back(other[k]);
    if ((k + 1) % kBlock == 0) {
      other.blocks_[k / kBlock].reset();
      // Later entries refer to this entry's head or later ones.
      for (; heads_freed < head_of_entry / kBlock; ++heads_freed) {
        other.head_blocks_[heads_freed].reset();
      }
    }
  }
  other = PackedEntries();
}

bool PackedEntries::operator==(const PackedEntries& other) const {
  if (size_ != other.size_) return false;
  for (std::size_t k = 0; k < size_; ++k) {
    if (!((*this)[k] == other[k])) return false;
  }
  return true;
}

}  // namespace splitcoding
