// Stage 3 of the single-lookup compiler, the pruning pass.
#include "ruleset/compile/prune.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <vector>

#include "ruleset/compile/address_index.hpp"
#include "ruleset/compile/packed_entries.hpp"
#include "ruleset/compile/parallel.hpp"
#include "ruleset/interrupts.hpp"

namespace splitcoding {
namespace {

using index::Box;

PortRange port_range(Ternary port) {
  return {port.value, port.value | (~port.mask & 0xffff)};
}

Box box_of(const ImageEntry& entry) {
  return {entry.source_ip,
          entry.destination_ip,
          port_range(entry.source_port),
          port_range(entry.destination_port),
          entry.protocol,
          entry.flags,
          entry.ct_state,
          entry.input_interface,
          entry.output_interface};
}

template <class Image>
bool prunable(const Image& image) {
  for (const ImageEntry& e : image) {
    for (const Ternary& field : {e.source_ip, e.destination_ip}) {
      if (!index::is_prefix(field)) return false;
    }
    for (const Ternary& port : {e.source_port, e.destination_port}) {
      if (!index::is_prefix({port.mask << 16, 0xffff0000}) || port.mask > 0xffff) return false;
    }
  }
  return true;
}

// The entries [first, first + count) as rules, made as they are read: a copy of every box would
// double the memory.
template <class Image>
struct EntryAccess {
  const Image* image;
  std::size_t first, count;
  std::size_t size() const { return count; }
  Rule rule(std::size_t i) const { return index::rule_of(box_of((*image)[first + i])); }
};

// The halves of a ternary field on the highest bit of `mask` it does not compare.
std::pair<Field, Field> halves(Field field, std::uint32_t mask) {
  const std::uint32_t bit = std::uint32_t{1} << (31 - std::countl_zero(mask & ~field.mask));
  return {{field.value, field.mask | bit}, {field.value | bit, field.mask | bit}};
}

// Splits `box` in two where `inside` (which meets it without holding it) is narrower.
std::pair<Box, Box> split(const Box& box, const Box& inside) {
  std::pair<Box, Box> two{box, box};
  const auto ternary = [&](Field Box::*field) {
    if (((inside.*field).mask & ~(box.*field).mask) == 0) return false;
    const auto [low, high] = halves(box.*field, (inside.*field).mask);
    two.first.*field = low;
    two.second.*field = high;
    return true;
  };
  const auto range = [&](PortRange Box::*field) {
    const PortRange b = box.*field;
    if (index::holds(inside.*field, b)) return false;
    const std::uint32_t middle = b.low + (b.high - b.low) / 2;
    two.first.*field = {b.low, middle};
    two.second.*field = {middle + 1, b.high};
    return true;
  };
  // `inside` is narrower somewhere, so one of these splits.
  const bool split_one =
      ternary(&Box::source_ip) || ternary(&Box::destination_ip) || range(&Box::source) ||
      range(&Box::destination) || ternary(&Box::protocol) || ternary(&Box::flags) ||
      ternary(&Box::ct_state) || ternary(&Box::input_interface) || ternary(&Box::output_interface);
  static_cast<void>(split_one);
  return two;
}

// The log2 of the number of ports in a prefix block.
std::int32_t range_bits(PortRange range) {
  return std::countr_one(range.high - range.low);
}

// The log2 of the number of packets in a box, counted on every field but the ports.
std::int32_t free_bits_but_ports(const Box& box) {
  return std::popcount(~box.source_ip.mask) + std::popcount(~box.destination_ip.mask) +
         std::popcount(~box.protocol.mask & 0xffu) + std::popcount(~box.flags.mask & 0xffffu) +
         std::popcount(~box.ct_state.mask & 0xffu) +
         std::popcount(~box.input_interface.mask & 0xffu) +
         std::popcount(~box.output_interface.mask & 0xffu);
}

// The log2 of the number of packets in a box of prefix ports.
std::int32_t free_bits(const Box& box) {
  return free_bits_but_ports(box) + range_bits(box.source) + range_bits(box.destination);
}

// Whether `outer` holds `inner` on every field but the ports.
bool holds_but_ports(const Box& outer, const Box& inner) {
  return index::holds(outer.source_ip, inner.source_ip) &&
         index::holds(outer.destination_ip, inner.destination_ip) &&
         index::holds(outer.protocol, inner.protocol) && index::holds(outer.flags, inner.flags) &&
         index::holds(outer.ct_state, inner.ct_state) &&
         index::holds(outer.input_interface, inner.input_interface) &&
         index::holds(outer.output_interface, inner.output_interface);
}

// An earlier entry's box and its place in the image.
struct Earlier {
  Box box;
  std::uint32_t place;
};

// 2^bits exactly, for the bits of a box (at most 144): its exponent written straight, which is
// what std::ldexp(1.0, bits) gives, without the library call (a twentieth of pruning's time).
double power_of_two(std::int32_t bits) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + bits) << 52);
}

// Pieces that hold fewer packets together than the box cannot cover it: no split can help. The
// packets are summed in the pieces' order, as the fast check of a run's entries sums them too
// (a double's sum may round otherwise in another order).
bool enough_packets(double packets, const Box& box) {
  return packets >= power_of_two(free_bits(box)) * (1 - 1e-9);
}

bool covered(const Box& box, std::vector<const Earlier*>& pool, std::size_t first, std::size_t last,
             std::uint32_t& steps, std::uint64_t& work);

// Whether the boxes pool[first, last), which all meet `box` and none holds it, cover it, given
// that they hold enough packets: the box is split along the earlier entry that takes the most of
// it (the first in the image of those that take as much), and one piece then falls to it soon.
// The boxes come in any order.
bool split_and_cover(const Box& box, std::vector<const Earlier*>& pool, std::size_t first,
                     std::size_t last, std::uint32_t& steps, std::uint64_t& work) {
  const Earlier* widest = pool[first];
  std::int32_t widest_bits = -1;
  for (std::size_t i = first; i < last; ++i) {
    const Earlier* b = pool[i];
    const std::int32_t bits = free_bits(index::meet(box, b->box));
    if (bits > widest_bits || (bits == widest_bits && b->place < widest->place)) {
      widest = b;
      widest_bits = bits;
    }
  }
  --steps;
  const auto [low, high] = split(box, widest->box);
  return covered(low, pool, first, last, steps, work) &&
         covered(high, pool, first, last, steps, work);
}

// Whether the boxes pool[first, last) cover `box` together, within `steps` splits. Each call
// puts the boxes that meet its box at the end of the pool for the calls below it, and takes them
// off again, so that no call allocates (the pool is read by place: it may grow meanwhile).
bool covered(const Box& box, std::vector<const Earlier*>& pool, std::size_t first, std::size_t last,
             std::uint32_t& steps, std::uint64_t& work) {
  poll_interrupt();
  work += last - first;
  const std::size_t mine = pool.size();
  const auto done = [&](bool result) {
    pool.resize(mine);
    return result;
  };
  for (std::size_t i = first; i < last; ++i) {
    const Earlier* b = pool[i];
    if (!index::meets(box, b->box)) continue;
    if (index::holds_box(b->box, box)) return done(true);
    pool.push_back(b);
  }
  const std::size_t end = pool.size();
  if (end == mine || steps == 0) return done(false);
  double packets = 0;
  for (std::size_t i = mine; i < end; ++i) {
    packets += power_of_two(free_bits(index::meet(box, pool[i]->box)));
  }
  if (!enough_packets(packets, box)) return done(false);
  return done(split_and_cover(box, pool, mine, end, steps, work));
}

// The most entries that share one query.
constexpr std::size_t kRunEntries = 64;

// Whether entry k is unreachable, given the earlier entries that meet it (the pool's, which the
// union check works on).
bool unreachable(const Box& e, std::vector<const Earlier*>& earlier, std::uint64_t& work) {
  for (const Earlier* b : earlier) {
    if (index::holds_box(b->box, e)) return true;
  }
  if (earlier.empty()) return false;
  std::uint32_t steps = kUnionSteps;
  return covered(e, earlier, 0, earlier.size(), steps, work);
}

// The entries from `k` on that share one query with it: those with the same addresses,
// protocol, flags, state and interfaces (a rule's entries, mostly), at most kRunEntries.
template <class Image>
std::size_t run_end_from(const Image& image, std::size_t k) {
  const Box e = box_of(image[k]);
  std::size_t end = k + 1;
  for (; end < image.size() && end - k < kRunEntries; ++end) {
    const Box next = box_of(image[end]);
    if (next.source_ip != e.source_ip || next.destination_ip != e.destination_ip ||
        next.protocol != e.protocol || next.flags != e.flags || next.ct_state != e.ct_state ||
        next.input_interface != e.input_interface || next.output_interface != e.output_interface) {
      break;
    }
  }
  return end;
}

// An earlier entry that meets a run's hull, as the checks of the run's entries read it. The run's
// entries differ in their ports alone, so what its other fields do against theirs is found once,
// at the query: only the ports are compared for each entry. That keeps the list a third of a
// whole box's size (the lists of the last rules' runs hold thousands) and the per-entry loop on a
// few comparisons; on 30 overlapping copies of fw1 it cut pruning's time by a quarter.
struct NearEntry {
  PortRange source, destination;
  std::uint32_t place;
  std::int32_t other_bits;  // free_bits_but_ports of its meet with the run's entries
  bool holds_other;         // whether it holds the run's entries but on the ports
};

// The entries a chunk of runs (the work one thread takes at a time) has at least; the chunks run
// in waves (in_waves), their work counted after each.
constexpr std::size_t kChunkEntries = 256;

// The work one entry's check adds, counted as the pass counts it: `work` for the entry's query
// (at a run's first entry) and checks, `dismissed` for the later entries its query found.
struct EntryWork {
  std::uint64_t work = 0, dismissed = 0;
};

// What one chunk of runs found: per entry its decision and work, and per run and part the
// entries its query passed over.
struct ChunkChecks {
  std::vector<std::uint8_t> keep;
  std::vector<EntryWork> work;
  std::vector<std::uint64_t> passed;
};

template <class Image>
Pruning prune_image(const Image& image, std::uint64_t budget, std::size_t parts, unsigned threads) {
  Pruning pruning{std::vector<bool>(image.size(), true), image.size()};
  if (!prunable(image)) {
    pruning.unchecked_from = 0;
    return pruning;
  }
  using Meeting = index::MeetingRules<EntryAccess<Image>>;
  if (parts == 0) parts = image.size() >= kImageParts * kPartEntries ? kImageParts : 1;
  parts = std::min(parts, std::max<std::size_t>(image.size(), 1));
  std::vector<EntryAccess<Image>> accesses;
  accesses.reserve(parts);  // the indexes refer to them: never moved
  std::vector<std::unique_ptr<Meeting>> meetings;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t first = image.size() * part / parts;
    accesses.push_back({&image, first, image.size() * (part + 1) / parts - first});
    meetings.push_back(std::make_unique<Meeting>(accesses.back()));
  }
  // The runs' first entries, and the chunks' first runs: found in order, so that they are the
  // same for every thread count.
  std::vector<std::uint32_t> runs;
  for (std::size_t k = 0; k < image.size(); k = run_end_from(image, k)) {
    poll_interrupt();
    runs.push_back(static_cast<std::uint32_t>(k));
  }
  runs.push_back(static_cast<std::uint32_t>(image.size()));
  std::vector<std::size_t> chunks{0};
  for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
    if (runs[r + 1] - runs[chunks.back()] >= kChunkEntries || r + 2 == runs.size()) {
      chunks.push_back(r + 1);
    }
  }
  const std::size_t chunk_count = chunks.size() - 1;

  // Each entry's decision reads the image alone, never another decision, so the chunks are
  // checked side by side, each with vectors of its own (the queries count the entries they pass
  // over in counts of their own too).
  const auto check_chunk = [&](std::size_t c, ChunkChecks& checks) {
    const std::size_t first_run = chunks[c], last_run = chunks[c + 1];
    const std::size_t first_entry = runs[first_run];
    const std::size_t entries = runs[last_run] - first_entry;
    checks.keep.assign(entries, 1);
    checks.work.assign(entries, {});
    checks.passed.assign((last_run - first_run) * parts, 0);
    // The earlier entries that meet the current run's hull, in the order the index finds them,
    // never sorted: the union check splits alike whatever their order (see covered), and it sums
    // their packets in this order.
    std::vector<NearEntry> near;
    // The boxes of the entries that a union check splits, and the check's pool.
    std::vector<Earlier> boxes;
    std::vector<const Earlier*> earlier;
    for (std::size_t r = first_run; r < last_run; ++r) {
      const std::size_t run_begin = runs[r], run_end = runs[r + 1];
      // The run's entries share one query, for the hull of their ports.
      Box hull = box_of(image[run_begin]);
      for (std::size_t k = run_begin + 1; k < run_end; ++k) {
        const Box next = box_of(image[k]);
        hull.source = {std::min(hull.source.low, next.source.low),
                       std::max(hull.source.high, next.source.high)};
        hull.destination = {std::min(hull.destination.low, next.destination.low),
                            std::max(hull.destination.high, next.destination.high)};
      }
      EntryWork& query = checks.work[run_begin - first_entry];
      near.clear();
      for (std::size_t part = 0; part < parts && accesses[part].first + 1 < run_end; ++part) {
        const std::size_t first = accesses[part].first;
        query.work += index::kQueryWork;
        meetings[part]->candidates(
            hull,
            [&](std::uint32_t local) {
              const auto t = static_cast<std::uint32_t>(first + local);
              if (t + 1 >= run_end) {
                ++query.dismissed;
                return;
              }
              ++query.work;
              const Box b = box_of(image[t]);
              if (index::meets(b, hull)) {
                near.push_back({b.source, b.destination, t,
                                free_bits_but_ports(index::meet(b, hull)),
                                holds_but_ports(b, hull)});
              }
            },
            checks.passed[(r - first_run) * parts + part]);
      }
      for (std::size_t k = run_begin; k < run_end; ++k) {
        poll_interrupt();
        const Box e = box_of(image[k]);
        std::uint64_t& work = checks.work[k - first_entry].work;
        work += near.size();
        // What unreachable and the first call of covered find, in one pass over the ports: an
        // earlier entry that holds e, else the packets of those that meet it (summed in the same
        // order). Only an entry that gets past both is split, on whole boxes.
        const auto meets_entry = [&](const NearEntry& b) {
          return b.place < k && index::overlaps(b.source, e.source) &&
                 index::overlaps(b.destination, e.destination);
        };
        std::size_t meeting = 0;
        bool held = false;
        double packets = 0;
        for (const NearEntry& b : near) {
          if (!meets_entry(b)) continue;
          ++meeting;
          if (b.holds_other && index::holds(b.source, e.source) &&
              index::holds(b.destination, e.destination)) {
            held = true;
            break;
          }
          packets +=
              power_of_two(b.other_bits + range_bits(index::intersection(b.source, e.source)) +
                           range_bits(index::intersection(b.destination, e.destination)));
        }
        bool dropped = held;
        if (!held && meeting > 0) {
          work += meeting;  // the first call of covered's, over every entry that meets e
          if (enough_packets(packets, e)) {
            boxes.clear();
            for (const NearEntry& b : near) {
              if (meets_entry(b)) boxes.push_back({box_of(image[b.place]), b.place});
            }
            earlier.clear();
            for (const Earlier& b : boxes) earlier.push_back(&b);
            std::uint32_t steps = kUnionSteps;
            dropped = split_and_cover(e, earlier, 0, earlier.size(), steps, work);
          }
        }
        checks.keep[k - first_entry] = !dropped;
      }
    }
  };

  // The budget is counted before each entry, in order, as one thread checking the entries one by
  // one would count it; the decisions before the first entry past it are kept.
  std::uint64_t work = 0, dismissed = 0, passed_over = 0;
  std::vector<std::uint64_t> passed(parts, 0);  // per part, as its index would count them
  const std::uint64_t limit =
      budget > std::numeric_limits<std::uint64_t>::max() / kPruningBudgetShare
          ? std::numeric_limits<std::uint64_t>::max()
          : budget * kPruningBudgetShare;
  in_waves<ChunkChecks>(
      chunk_count, threads, check_chunk, [&](std::size_t c, const ChunkChecks& checks) {
        const std::size_t first_entry = runs[chunks[c]];
        for (std::size_t r = chunks[c]; r < chunks[c + 1]; ++r) {
          for (std::size_t k = runs[r]; k < runs[r + 1]; ++k) {
            if (work + dismissed / index::kPassedOverShare + passed_over > limit) {
              pruning.unchecked_from = k;
              return false;
            }
            work += checks.work[k - first_entry].work;
            dismissed += checks.work[k - first_entry].dismissed;
            if (k == runs[r]) {
              passed_over = 0;
              for (std::size_t part = 0; part < parts; ++part) {
                passed[part] += checks.passed[(r - chunks[c]) * parts + part];
                passed_over += passed[part] / index::kPassedOverShare;
              }
            }
            pruning.keep[k] = checks.keep[k - first_entry] != 0;
          }
        }
        return true;
      });
  return pruning;
}

}  // namespace

Pruning prune(std::span<const ImageEntry> image, std::uint64_t budget, std::size_t parts,
              unsigned threads) {
  return prune_image(image, budget, parts, threads);
}

Pruning prune(const PackedEntries& image, std::uint64_t budget, std::size_t parts,
              unsigned threads) {
  return prune_image(image, budget, parts, threads);
}

bool prunable_image(std::span<const ImageEntry> image) {
  return prunable(image);
}

bool unreachable_entry(const ImageEntry& entry, std::span<const ImageEntry> earlier) {
  std::vector<Earlier> boxes;
  for (const ImageEntry& e : earlier) {
    boxes.push_back({box_of(e), static_cast<std::uint32_t>(boxes.size())});
  }
  std::vector<const Earlier*> meeting;
  const Box box = box_of(entry);
  for (const Earlier& b : boxes) {
    if (index::meets(b.box, box)) meeting.push_back(&b);
  }
  std::uint64_t work = 0;
  return unreachable(box, meeting, work);
}

}  // namespace splitcoding
