// The compiler's store of image entries against a plain vector of them: entries in runs that
// share their head (rule number, action, addresses, protocol, flags) and entries that each have
// their own, across the store's blocks, kept in part (keep_only), appended and compared.
#include "ruleset/compile/packed_entries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace splitcoding {
namespace {

// `count` entries in runs of 1 to 12 that share a head drawn from a few (two of them apart from a
// third only in the state or interfaces), so that runs next to each other are sometimes equal;
// ports differ in every entry.
std::vector<ImageEntry> some_entries(std::mt19937& random, std::size_t count) {
  std::vector<ImageEntry> heads;
  for (std::uint64_t h = 0; h < 6; ++h) {
    const std::uint32_t length = random() % 33;
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    heads.push_back({h % 3 == 0 ? (std::uint64_t{1} << 40) + h : h + 1,
                     h % 2 == 0 ? Action::in : Action::out,
                     {static_cast<std::uint32_t>(random()) & mask, mask},
                     {static_cast<std::uint32_t>(random()) & 0xffff0000, 0xffff0000},
                     {},
                     {},
                     {h % 2 == 0 ? 6u : 17u, 0xff},
                     {static_cast<std::uint32_t>(random() % 0x10000), 0xffff}});
  }
  // Heads that differ from another only in the state or an interface (nftables input).
  heads.push_back(heads[0]);
  heads.back().ct_state = {2, 0x0f};
  heads.push_back(heads[0]);
  heads.back().input_interface = {3, 0xff};
  heads.back().output_interface = {1, 0xff};
  std::vector<ImageEntry> entries;
  while (entries.size() < count) {
    const ImageEntry& head = heads[random() % heads.size()];
    for (std::uint32_t k = 1 + random() % 12; k > 0 && entries.size() < count; --k) {
      ImageEntry entry = head;
      entry.source_port = {static_cast<std::uint32_t>(random() % 0x10000),
                           static_cast<std::uint32_t>(random() % 0x10000)};
      entry.destination_port = {static_cast<std::uint32_t>(random() % 0x10000), 0xffff};
      entries.push_back(entry);
    }
  }
  return entries;
}

PackedEntries packed(const std::vector<ImageEntry>& entries) {
  PackedEntries store;
  for (const ImageEntry& entry : entries) store.push_back(entry);
  return store;
}

void expect_holds(const PackedEntries& store, const std::vector<ImageEntry>& entries) {
  ASSERT_EQ(store.size(), entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    ASSERT_EQ(store[k], entries[k]) << "entry " << k;
  }
  std::size_t k = 0;
  for (const ImageEntry& entry : store) ASSERT_EQ(entry, entries[k++]);
}

TEST(PackedEntries, HoldsWhatWasPushedAcrossBlocks) {
  std::mt19937 random(5);
  for (const std::size_t count : {0u, 1u, 17u, 65536u, 200000u}) {
    SCOPED_TRACE(count);
    const std::vector<ImageEntry> entries = some_entries(random, count);
    const PackedEntries store = packed(entries);
    expect_holds(store, entries);
    EXPECT_EQ(store.empty(), count == 0);
  }
}

// Every entry with a head of its own: a block's entries reach as many heads as there are entries.
TEST(PackedEntries, EveryEntryItsOwnHead) {
  std::mt19937 random(13);
  std::vector<ImageEntry> entries = some_entries(random, 140000);
  for (std::size_t k = 0; k < entries.size(); ++k) entries[k].rule = k + 1;
  PackedEntries store = packed(entries);
  expect_holds(store, entries);
  std::vector<bool> keep(entries.size());
  std::vector<ImageEntry> kept;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    keep[k] = k % 3 != 1;
    if (keep[k]) kept.push_back(entries[k]);
  }
  store.keep_only(keep);
  expect_holds(store, kept);
}

TEST(PackedEntries, KeepsOnlyTheEntriesAsked) {
  std::mt19937 random(7);
  const std::vector<ImageEntry> entries = some_entries(random, 150000);
  // Nothing, everything, and parts at random: whole runs go, runs come to follow equal ones.
  for (const double share : {0.0, 1.0, 0.5, 0.05, 0.97}) {
    SCOPED_TRACE(share);
    PackedEntries store = packed(entries);
    std::vector<bool> keep(entries.size());
    std::vector<ImageEntry> kept;
    std::bernoulli_distribution coin(share);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      keep[k] = coin(random);
      if (keep[k]) kept.push_back(entries[k]);
    }
    store.keep_only(keep);
    expect_holds(store, kept);
    // The store goes on growing after it was compacted.
    const std::vector<ImageEntry> more = some_entries(random, 70000);
    for (const ImageEntry& entry : more) store.push_back(entry);
    kept.insert(kept.end(), more.begin(), more.end());
    expect_holds(store, kept);
  }
}

TEST(PackedEntries, AppendsAndCompares) {
  std::mt19937 random(11);
  for (const std::size_t first : {0u, 3u, 70000u}) {
    for (const std::size_t second : {0u, 5u, 140000u}) {
      SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
      std::vector<ImageEntry> a = some_entries(random, first);
      const std::vector<ImageEntry> b = some_entries(random, second);
      PackedEntries store = packed(a);
      PackedEntries other = packed(b);
      store.append(std::move(other));
      a.insert(a.end(), b.begin(), b.end());
      expect_holds(store, a);
      EXPECT_TRUE(other.empty());
      EXPECT_TRUE(store == packed(a));
      if (!a.empty()) {
        std::vector<ImageEntry> changed = a;
        changed.back().destination_port.value ^= 1;
        EXPECT_FALSE(store == packed(changed));
        changed = a;
        changed.front().rule += 1;
        EXPECT_FALSE(store == packed(changed));
      }
    }
  }
}

TEST(PackedEntries, RefusesFieldsWiderThanARuleFiles) {
  const ImageEntry fits{1, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  for (const auto& widen : {+[](ImageEntry& e) { e.source_port.mask = 0x10000; },
                            +[](ImageEntry& e) { e.destination_port.value = 0x10000; },
                            +[](ImageEntry& e) { e.protocol.mask = 0x100; },
                            +[](ImageEntry& e) { e.flags.value = 0x10000; },
                            +[](ImageEntry& e) { e.ct_state.mask = 0x100; },
                            +[](ImageEntry& e) { e.output_interface.value = 0x100; }}) {
    ImageEntry wide = fits;
    widen(wide);
    PackedEntries store;
    EXPECT_THROW(store.push_back(wide), std::invalid_argument);
    EXPECT_TRUE(store.empty());
  }
}

}  // namespace
}  // namespace splitcoding
