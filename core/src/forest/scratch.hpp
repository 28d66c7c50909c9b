// The storage each thread of a fit works in, kept per slot of the pool's
// arena (slots.hpp): as many as threads can run at once, whichever threads
// take the slots over time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "forest/slots.hpp"
#include "forest/storage.hpp"
#include "forest/targets.hpp"

namespace tovrik::ml {

// A node's distinct rows of one feature grouped by value, in the order of the
// feature's sorted list; each group's entries hold what holds through it.
struct ValueGroups {
  Buffer<double> value;
  Buffer<std::uint32_t> entries;  // entries of the sorted list: the cut of the candidate after the group
  Buffer<RunningSums> sums;       // about the centre of a sweep, or only the count
  Buffer<double> drawn;           // with real weights and a sweep: the entries of the row list (sized by its user)
};

struct ThreadScratch {
  // Partition space: the right side of a list while its left side is written
  // in place.
  Buffer<std::uint32_t> spill;
  // Per row of x, 1 when it goes left in the split this thread makes or
  // scores.  Each thread marks its own: rows of nodes grown side by side
  // share cache lines.
  Buffer<std::uint8_t> side;
  ValueGroups groups;
};

class ThreadScratches {
 public:
  // One for each slot of the arena the caller runs in.
  void cover_slots() {
    if (per_slot_.size() < slot_count()) per_slot_.resize(slot_count());
  }

  // The calling thread's partition space for `entries` entries: each thread
  // holds as much as the largest list it has partitioned.
  std::uint32_t* spill(std::size_t entries) {
    ThreadScratch& s = per_slot_[slot()];
    if (s.spill.size() < entries) {
      s.spill = Buffer<std::uint32_t>();  // give the old pages back first
      resize_checked(s.spill, entries, "partition scratch", std::uint32_t{0});
    }
    return s.spill.data();
  }

  // The calling thread's marks of sides, one per row of a table of `rows`.
  std::uint8_t* sides(std::size_t rows) {
    ThreadScratch& s = per_slot_[slot()];
    if (s.side.size() < rows) resize_checked(s.side, rows, "the marks of sides", std::uint8_t{0});
    return s.side.data();
  }

  // The calling thread's value groups, room for `entries` groups.
  ValueGroups& groups(std::size_t entries) {
    ValueGroups& g = per_slot_[slot()].groups;
    if (g.value.size() < entries) {
      resize_checked(g.value, entries, "value groups", 0.0);
      resize_checked(g.entries, entries, "value groups", std::uint32_t{0});
      resize_checked(g.sums, entries, "value groups", RunningSums{});
    }
    return g;
  }

 private:
  std::vector<ThreadScratch> per_slot_;
};

}  // namespace tovrik::ml
