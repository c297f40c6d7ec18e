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

// Image entries in 40 bytes each (an ImageEntry takes 112), in blocks, so that the store grows
// without copying and holds hardly more than its entries. Range checker bits, nft handles,
// verdicts and chains are not kept (they are zero and none in the images stored here). The state
// and interface fields (nftables input only) are kept beside the blocks, 6 bytes an entry, from
// the first entry that compares one of them on: a ClassBench image never pays for them.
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

  struct Packed;

 private:
  static constexpr std::size_t kBlock = 1 << 16;  // entries
  std::vector<std::unique_ptr<Packed[]>> blocks_;
  std::size_t size_ = 0;
  // Per entry: the state's, the input and the output interface's value and mask; empty while no
  // entry compares them.
  std::vector<std::array<std::uint8_t, 6>> connection_;
};

}  // namespace splitcoding
