// Crowded walkers stepped eight at a time side by side: the kernel, a
// template over the four-lane vector V, compiled once per instruction set by
// crowded_lanes_<isa>.cpp.  Everything here has internal linkage
// (simd/isa.hpp).
//
// Every lane runs one walker with the walk's arithmetic, operation for
// operation, on the variates of its own stream in their order.  All walkers
// take the same number of steps, so the lanes stay in lockstep from the first
// step to the last, and record at the same steps.  Through the cells, four lanes form one vector: a step computes the
// four walkers' forces from slot j of each one's neighbour list, for j = 0, 1,
// ..., adding the contributions slot by slot (each walker's in its list's
// order), so no lane waits for another and no branch depends on one walker.

#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>

#include "physics/pair_force.hpp"
#include "tovrik/rng.hpp"
#include "walks/crowded_lanes.hpp"

namespace tovrik::detail {
namespace {

constexpr unsigned LANES = CrowderIndex::LANES;
static_assert(LANES % 4 == 0, "whole vectors of four lanes");
constexpr unsigned QUADS = LANES / 4;
constexpr unsigned BLOCK = 64;

// The neighbour lists of four lanes (CrowderIndex::collect), slot by slot:
// x[j][lane] is the x of crowder j of that lane's list.  A slot beyond a
// lane's count holds a crowder too far to act on any walker the cells serve
// (its squared distance overflows to infinity), so that no mask of counts is
// needed; so do all slots of a lane without a list or with a crowded one.
struct QuadLists {
  static constexpr int CAP = CrowderIndex::LIST_CAPACITY;
  static constexpr double FAR = 1e300;
  alignas(32) double x[CAP][4], y[CAP][4], z[CAP][4];
  alignas(32) double sx[CAP][4], sy[CAP][4], sz[CAP][4];
  alignas(32) double ref_x[4], ref_y[4], ref_z[4];
  int count[4];   // the count, or NO_LIST or CROWDED
  int filled[4];  // the slots that hold crowders of the list
  int most = 0;   // the largest count
  int no_list = 0;  // lanes without a list (one bit each), which collect at every step
  int lone = 0;     // lanes without a list or with a crowded one

  QuadLists() {
    for (int j = 0; j < CAP; ++j)
      for (int l = 0; l < 4; ++l) {
        x[j][l] = y[j][l] = z[j][l] = FAR;
        sx[j][l] = sy[j][l] = sz[j][l] = 0.0;
      }
    for (int l = 0; l < 4; ++l) {
      ref_x[l] = ref_y[l] = ref_z[l] = 0.0;
      filled[l] = 0;
      set_count(l, CrowderIndex::NO_LIST);
    }
  }

  void set_count(int l, int n) {
    count[l] = n;
    const int bit = 1 << l;
    no_list = n == CrowderIndex::NO_LIST ? no_list | bit : no_list & ~bit;
    lone = n < 0 ? lone | bit : lone & ~bit;
    most = 0;
    for (int k = 0; k < 4; ++k) most = std::max(most, count[k]);
  }

  // Lane l's list collected at (px, py, pz); the list of a walker beyond the
  // reach of the cells is NO_LIST, and it asks again at its next step.
  void rebuild(const CrowderIndex& cells, int l, double px, double py, double pz) {
    CrowderIndex::Image images[CAP];
    const int n = cells.collect(px, py, pz, images);
    set_count(l, n);
    if (n == CrowderIndex::NO_LIST) {
      clear(l, 0);
      return;
    }
    ref_x[l] = px;
    ref_y[l] = py;
    ref_z[l] = pz;
    for (int j = 0; j < n; ++j) {
      x[j][l] = images[j].x;
      y[j][l] = images[j].y;
      z[j][l] = images[j].z;
      sx[j][l] = images[j].shift_x;
      sy[j][l] = images[j].shift_y;
      sz[j][l] = images[j].shift_z;
    }
    clear(l, std::max(n, 0));
  }

 private:
  // Slots from `from` on hold no crowder of lane l.
  void clear(int l, int from) {
    for (int j = from; j < filled[l]; ++j) {
      x[j][l] = y[j][l] = z[j][l] = FAR;
      sx[j][l] = sy[j][l] = sz[j][l] = 0.0;
    }
    filled[l] = from;
  }
};

// The streams of walkers first, first + 1, ...
template <std::size_t... I>
std::array<RandomStream, sizeof...(I)> lane_streams(std::uint64_t seed, std::uint64_t first,
                                                    std::index_sequence<I...>) {
  return {RandomStream::from_seed(stream_seed(seed, first + I))...};
}

// Four walkers through the cells (lanes beyond `live` idle at the origin).
template <class V>
struct Quad {
  V x, y, z;
  V unstable;  // a mask
};

// Walkers first .. first+count-1 (count <= LANES) of `s`: with Cells through
// `cells` (active), falling back to the plain loop for a walker beyond their
// reach or with a crowded neighbourhood, as CrowderIndex::walk does; without,
// the plain loop throughout, as Scenario::walk_checked does.
template <class V, bool Cells>
void crowded_lanes(const Scenario& s, const CrowderIndex& cells, std::uint64_t seed,
                   std::uint64_t first, unsigned count, WalkOutcome* out, const Job* job,
                   std::span<const std::uint64_t> times, double* record) {
  const std::size_t n_times = times.size();
  std::array<RandomStream, LANES> stream =
      lane_streams(seed, first, std::make_index_sequence<LANES>());
  std::size_t next = 0;  // the next recorded time
  while (next < n_times && times[next] == 0) {
    for (unsigned l = 0; l < count; ++l) record[l * n_times + next] = 0.0;
    ++next;
  }
  if (s.steps == 0) {
    for (unsigned l = 0; l < count; ++l) out[l] = {0.0, false};
    return;
  }
  // The noise amplitude is the same every step; building the Gaussian once
  // keeps its check in the first step and changes no value.
  const Gaussian g = gaussian(std::sqrt((s.d0 + s.d0) * s.dt));
  const double mob = s.d0 * s.dt;
  const double s2 = s.sigma * s.sigma;
  const detail::PairConstants plain = detail::pair_constants(s);
  // The variates of a block of steps, lane by lane, in the order x, y, z of
  // each step; lanes beyond `count` draw nothing and keep zeros.
  alignas(32) double xi[LANES][3 * BLOCK] = {};

  // The lane's force from its own list where the vector path cannot give it.
  auto lone_force = [&](const QuadLists& lists, int l, double px, double py, double pz,
                        double f[3]) {
    if (lists.count[l] == CrowderIndex::CROWDED && cells.force_at(px, py, pz, f)) return;
    detail::plain_force(s.crowders, plain, px, py, pz, f);
  };

  if constexpr (Cells) {
    const CrowderIndex::ListTerms k = cells.list_terms();
    QuadLists lists[QUADS];
    // A lane without a walker has an empty list and stays at the origin.
    for (unsigned l = count; l < LANES; ++l) lists[l / 4].set_count(l % 4, 0);
    Quad<V> quad[QUADS];
    for (unsigned q = 0; q < QUADS; ++q) {
      quad[q].x = quad[q].y = quad[q].z = V(0.0);
      quad[q].unstable = V(0.0);
    }
    const V rc2 = V(k.rc2), sig2 = V(k.s2), e24 = V(k.e24), zero = V(0.0);
    const V skin2 = V(k.skin2), vmob = V(mob), core2 = V(s2);
    const V sd = V(g.std_dev), mean = V(g.mean);

    // One step of four lanes, on their variates v[lane][0 .. 2].
    auto step = [&](Quad<V>& w, QuadLists& L, const double* const* v) __attribute__((always_inline)) {
      // Lists: a walker that left its skin, or has none, collects anew.
      {
        const V dx = w.x - V::load(L.ref_x), dy = w.y - V::load(L.ref_y), dz = w.z - V::load(L.ref_z);
        const V inside = le((dx * dx + dy * dy) + dz * dz, skin2);
        const int stale = (15 & ~lanes_set(inside)) | L.no_list;
        if (stale != 0) [[unlikely]] {
          alignas(32) double px[4], py[4], pz[4];
          store(px, w.x);
          store(py, w.y);
          store(pz, w.z);
          for (int l = 0; l < 4; ++l)
            if ((stale >> l) & 1) L.rebuild(cells, l, px[l], py[l], pz[l]);
        }
      }
      // The force, slot by slot; a crowder that contributes nothing adds
      // +0.0, which changes no sum (a sum from +0.0 is never -0.0).
      V fx = zero, fy = zero, fz = zero;
      for (int j = 0; j < L.most; ++j) {
        const V dx = (w.x - V::load(L.x[j])) - V::load(L.sx[j]);
        const V dy = (w.y - V::load(L.y[j])) - V::load(L.sy[j]);
        const V dz = (w.z - V::load(L.z[j])) - V::load(L.sz[j]);
        const V r2 = (dx * dx + dy * dy) + dz * dz;
        // Contributes: inside the cutoff and off the centre, or a NaN distance.
        const V acts = not_ge(r2, rc2) & not_le(r2, zero);
        if (lanes_set(acts) == 0) continue;
        const V sr = sig2 / r2;
        const V s6 = (sr * sr) * sr;
        const V gf = ((((s6 + s6) * s6) - s6) * e24) / r2;
        fx = fx + (dx * gf & acts);
        fy = fy + (dy * gf & acts);
        fz = fz + (dz * gf & acts);
      }
      const int lone = L.lone;
      if (lone != 0) [[unlikely]] {
        alignas(32) double px[4], py[4], pz[4], f[3][4];
        store(px, w.x);
        store(py, w.y);
        store(pz, w.z);
        store(f[0], fx);
        store(f[1], fy);
        store(f[2], fz);
        for (int l = 0; l < 4; ++l) {
          if (((lone >> l) & 1) == 0) continue;
          double one[3] = {0.0, 0.0, 0.0};
          lone_force(L, l, px[l], py[l], pz[l], one);
          f[0][l] = one[0];
          f[1][l] = one[1];
          f[2][l] = one[2];
        }
        fx = V::load(f[0]);
        fy = V::load(f[1]);
        fz = V::load(f[2]);
      }
      const V px = fx * vmob, py = fy * vmob, pz = fz * vmob;
      // A drift longer than the core means the step overshot into a crowder.
      w.unstable = w.unstable | gt((px * px + py * py) + pz * pz, core2);
      w.x = (w.x + px) + (V::set(v[0][0], v[1][0], v[2][0], v[3][0]) * sd + mean);
      w.y = (w.y + py) + (V::set(v[0][1], v[1][1], v[2][1], v[3][1]) * sd + mean);
      w.z = (w.z + pz) + (V::set(v[0][2], v[1][2], v[2][2], v[3][2]) * sd + mean);
    };

    // In a block with recorded times every step keeps the lanes' squared
    // displacements, and those at the recorded times are copied out after it.
    alignas(32) double r2[BLOCK][LANES];
    for (std::size_t done = 0; done < s.steps; done += BLOCK) {
      const std::size_t n = std::min<std::size_t>(BLOCK, s.steps - done);
      for (unsigned l = 0; l < count; ++l) stream[l].fill_standard_normal(xi[l], 3 * n);
      const unsigned quads = (count + 3) / 4;
      const bool records = next < n_times && times[next] - done <= n;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t k3 = 3 * k;
        for (unsigned q = 0; q < quads; ++q) {
          const double* v[4] = {xi[4 * q] + k3, xi[4 * q + 1] + k3, xi[4 * q + 2] + k3,
                                xi[4 * q + 3] + k3};
          step(quad[q], lists[q], v);
          if (records)
            store(r2[k] + 4 * q, (quad[q].x * quad[q].x + quad[q].y * quad[q].y) + quad[q].z * quad[q].z);
        }
      }
      if (records) {
        std::size_t last = next;
        while (last < n_times && times[last] - done <= n) ++last;
        for (unsigned l = 0; l < count; ++l)
          for (std::size_t t = next; t < last; ++t) record[l * n_times + t] = r2[times[t] - done - 1][l];
        next = last;
      }
      if (job != nullptr) job->check();
    }
    for (unsigned q = 0; q < QUADS; ++q) {
      alignas(32) double msd[4], bad[4];
      store(msd, (quad[q].x * quad[q].x + quad[q].y * quad[q].y) + quad[q].z * quad[q].z);
      store(bad, quad[q].unstable);
      for (unsigned l = 0; l < 4 && 4 * q + l < count; ++l)
        out[4 * q + l] = {msd[l], bad[l] != 0.0 || !std::isfinite(msd[l])};
    }
  } else {
    // The plain loop, lane by lane.
    double x[LANES] = {}, y[LANES] = {}, z[LANES] = {};
    bool unstable[LANES] = {};
    for (std::size_t done = 0; done < s.steps; done += BLOCK) {
      const std::size_t n = std::min<std::size_t>(BLOCK, s.steps - done);
      for (unsigned l = 0; l < count; ++l) stream[l].fill_standard_normal(xi[l], 3 * n);
      for (std::size_t k = 0; k < n;) {
        const std::size_t stop = next < n_times && times[next] - done < n ? times[next] - done : n;
        for (; k < stop; ++k) {
          for (unsigned l = 0; l < count; ++l) {
            double f[3] = {0.0, 0.0, 0.0};
            detail::plain_force(s.crowders, plain, x[l], y[l], z[l], f);
            const double px = f[0] * mob;
            const double py = f[1] * mob;
            const double pz = f[2] * mob;
            unstable[l] |= (px * px + py * py) + pz * pz > s2;
            const double* v = xi[l] + 3 * k;
            x[l] = (x[l] + px) + (v[0] * g.std_dev + g.mean);
            y[l] = (y[l] + py) + (v[1] * g.std_dev + g.mean);
            z[l] = (z[l] + pz) + (v[2] * g.std_dev + g.mean);
          }
        }
        for (; next < n_times && times[next] == done + k; ++next)
          for (unsigned l = 0; l < count; ++l)
            record[l * n_times + next] = (x[l] * x[l] + y[l] * y[l]) + z[l] * z[l];
      }
      if (job != nullptr) job->check();
    }
    for (unsigned l = 0; l < count; ++l) {
      const double msd = (x[l] * x[l] + y[l] * y[l]) + z[l] * z[l];
      out[l] = {msd, unstable[l] || !std::isfinite(msd)};
    }
  }
}

// The entry point of one instruction set.
template <class V>
void crowded_lanes_of(const CrowdedLaneCall& c) {
  const Scenario& s = c.cells.scenario();
  (c.cells.active() ? crowded_lanes<V, true> : crowded_lanes<V, false>)(
      s, c.cells, c.seed, c.first, c.count, c.out, c.job, c.times, c.record);
}

}  // namespace
}  // namespace tovrik::detail
