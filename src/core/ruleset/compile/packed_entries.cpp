// The store of packed image entries.
#include "ruleset/compile/packed_entries.hpp"

#include <cstdint>
#include <stdexcept>

namespace splitcoding {

// Every field in its own width: 39 bytes, padded to 40.
struct PackedEntries::Packed {
  std::uint32_t rule_low, rule_high;
  std::uint32_t source_value, source_mask, destination_value, destination_mask;
  std::uint16_t source_port_value, source_port_mask, destination_port_value, destination_port_mask,
      flags_value, flags_mask;
  std::uint8_t protocol_value, protocol_mask, action;
};
static_assert(sizeof(PackedEntries::Packed) == 40);

PackedEntries::PackedEntries() = default;
PackedEntries::~PackedEntries() = default;
PackedEntries::PackedEntries(PackedEntries&&) noexcept = default;
PackedEntries& PackedEntries::operator=(PackedEntries&&) noexcept = default;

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
  if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<Packed[]>(kBlock));
  blocks_.back()[size_ % kBlock] =
      Packed{static_cast<std::uint32_t>(entry.rule),
             static_cast<std::uint32_t>(entry.rule >> 32),
             entry.source_ip.value,
             entry.source_ip.mask,
             entry.destination_ip.value,
             entry.destination_ip.mask,
             static_cast<std::uint16_t>(entry.source_port.value),
             static_cast<std::uint16_t>(entry.source_port.mask),
             static_cast<std::uint16_t>(entry.destination_port.value),
             static_cast<std::uint16_t>(entry.destination_port.mask),
             static_cast<std::uint16_t>(entry.flags.value),
             static_cast<std::uint16_t>(entry.flags.mask),
             static_cast<std::uint8_t>(entry.protocol.value),
             static_cast<std::uint8_t>(entry.protocol.mask),
             static_cast<std::uint8_t>(entry.action == Action::in ? 1 : 0)};
  const bool connection = entry.ct_state.mask != 0 || entry.input_interface.mask != 0 ||
                          entry.output_interface.mask != 0;
  if (connection || !connection_.empty()) {
    connection_.resize(size_);  // the entries before the first that compares one: wildcards
    connection_.push_back({static_cast<std::uint8_t>(entry.ct_state.value),
                           static_cast<std::uint8_t>(entry.ct_state.mask),
                           static_cast<std::uint8_t>(entry.input_interface.value),
                           static_cast<std::uint8_t>(entry.input_interface.mask),
                           static_cast<std::uint8_t>(entry.output_interface.value),
                           static_cast<std::uint8_t>(entry.output_interface.mask)});
  }
  ++size_;
}

ImageEntry PackedEntries::operator[](std::size_t index) const {
  const Packed& p = blocks_[index / kBlock][index % kBlock];
  ImageEntry entry{std::uint64_t{p.rule_high} << 32 | p.rule_low,
                   p.action == 1 ? Action::in : Action::out,
                   {p.source_value, p.source_mask},
                   {p.destination_value, p.destination_mask},
                   {p.source_port_value, p.source_port_mask},
                   {p.destination_port_value, p.destination_port_mask},
                   {p.protocol_value, p.protocol_mask},
                   {p.flags_value, p.flags_mask}};
  if (!connection_.empty()) {
    const std::array<std::uint8_t, 6>& c = connection_[index];
    entry.ct_state = {c[0], c[1]};
    entry.input_interface = {c[2], c[3]};
    entry.output_interface = {c[4], c[5]};
  }
  return entry;
}

void PackedEntries::keep_only(const std::vector<bool>& keep) {
  std::size_t kept = 0;
  for (std::size_t k = 0; k < size_; ++k) {
    if (keep[k]) {
      blocks_[kept / kBlock][kept % kBlock] = blocks_[k / kBlock][k % kBlock];
      if (!connection_.empty()) connection_[kept] = connection_[k];
      ++kept;
    }
  }
  size_ = kept;
  if (!connection_.empty()) connection_.resize(size_);
  blocks_.resize((size_ + kBlock - 1) / kBlock);
}

void PackedEntries::append(PackedEntries&& other) {
  for (std::size_t k = 0; k < other.size_; ++k) {
    push_back(other[k]);
    if ((k + 1) % kBlock == 0) other.blocks_[k / kBlock].reset();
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
