// The last step of the single-lookup compiler: a compact store of image entries, for images that
// are held whole (the compiled single-lookup image, the switch image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <splitcoding/splitcoding.hpp>
#include <vector>

namespace splitcoding {

// Image entries, in blocks, so that the store grows without copying and holds hardly more than its
// entries. An entry keeps its ports (8 bytes) and the place of its head (4): the rule number,
// action, addresses, protocol and flags, which a run of entries in a row shares (a rule's entries,
// mostly) and which is kept once for the run (32 bytes). On a million rules with mostly distinct
// address pairs that is about 19 bytes an entry, where a whole entry takes 40 (an ImageEntry 96).
// Range checker bits, nft handles and verdicts are not kept (they are zero and none in the images
// stored here).
class PackedEntries {
 public:
  PackedEntries();
  ~PackedEntries();
  PackedEntries(PackedEntries&&) noexcept;
  PackedEntries& operator=(PackedEntries&&) noexcept;

  // Throws std::invalid_argument for a port or flags field over 16 bits or a protocol over 8.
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
  struct Head;

 private:
  static constexpr std::size_t kBlock = 1 << 16;  // entries, or heads
  // Appends the head unless it is the same as the last one; returns its place.
  std::uint32_t head_place(const Head& head);
  const Head& head(std::uint32_t place) const;

  std::vector<std::unique_ptr<Packed[]>> blocks_;
  std::vector<std::unique_ptr<Head[]>> head_blocks_;
  std::size_t size_ = 0, heads_ = 0;
};

}  // namespace splitcoding
