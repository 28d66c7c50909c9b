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

#include "physics/euler.hpp"
#include "physics/host_rules.hpp"
#include "physics/wca.hpp"
#include "tovrik/rng.hpp"
#include "walks/crowded_lanes.hpp"
#include "walks/plain_force.hpp"
#include "walks/step_blocks.hpp"

namespace tovrik::detail {
namespace {

using physics::HostRules;
using physics::Vec3;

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

// Four walkers through the cells (lanes beyond `count` idle at the origin).
template <class V>
struct Quad {
  Vec3<V> p;
  V unstable;  // a mask
};

// Walkers first .. first+count-1 (count <= LANES) of `s`: with Cells through
// `cells` (active), falling back to the plain loop for a walker beyond their
// reach or with a crowded neighbourhood; without, the plain loop throughout.
template <class V, bool Cells>
void crowded_lanes(const Scenario& s, const CrowderIndex& cells, std::uint64_t seed,
                   std::uint64_t first, unsigned count, WalkOutcome* out, const Job* job,
                   std::span<const std::uint64_t> times, double* record) {
  const std::size_t n_times = times.size();
  std::array<RandomStream, LANES> stream =
      lane_streams(seed, first, std::make_index_sequence<LANES>());
  // The noise amplitude is the same every step; building the Gaussian once
  // keeps its check in the first step and changes no value.
  const Gaussian g = s.steps > 0 ? gaussian(std::sqrt((s.d0 + s.d0) * s.dt)) : Gaussian{};
  const double mob = s.d0 * s.dt;
  const double s2 = s.sigma * s.sigma;
  const physics::Wca<double> wca = wca_terms(s);
  // The variates of a block of steps, lane by lane, in the order x, y, z of
  // each step; lanes beyond `count` draw nothing and keep zeros.
  alignas(32) double xi[LANES][3 * BLOCK] = {};
  auto draw = [&](std::size_t n) {
    for (unsigned l = 0; l < count; ++l) stream[l].fill_standard_normal(xi[l], 3 * n);
  };
  std::uint64_t done = 0;

  // The lane's force from its own list where the vector path cannot give it.
  auto lone_force = [&](const QuadLists& lists, int l, const Vec3<double>& p) {
    double f[3] = {0.0, 0.0, 0.0};
    if (lists.count[l] == CrowderIndex::CROWDED && cells.force_at(p.x, p.y, p.z, f))
      return Vec3<double>{f[0], f[1], f[2]};
    return plain_force(s, wca, p);
  };

  if constexpr (Cells) {
    const CrowderIndex::ListTerms k = cells.list_terms();
    QuadLists lists[QUADS];
    // A lane without a walker has an empty list and stays at the origin.
    for (unsigned l = count; l < LANES; ++l) lists[l / 4].set_count(l % 4, 0);
    const V zero(0.0);
    Quad<V> quad[QUADS];
    for (unsigned q = 0; q < QUADS; ++q) quad[q] = {{zero, zero, zero}, zero};
    const physics::Wca<V> wca4{V(k.wca.rc2), V(k.wca.s2), V(k.wca.e24)};
    const V skin2(k.skin2), vmob(mob), core2(s2), sd(g.std_dev), mean(g.mean);

    // One step of four lanes, on their variates v[lane][0 .. 2].
    auto step = [&](Quad<V>& w, QuadLists& L, const double* const* v) __attribute__((always_inline)) {
      // Lists: a walker that left its skin, or has none, collects anew.
      {
        const V inside = le(norm2(Vec3<V>{w.p.x - V::load(L.ref_x), w.p.y - V::load(L.ref_y),
                                           w.p.z - V::load(L.ref_z)}),
                            skin2);
        const int stale = (15 & ~lanes_set(inside)) | L.no_list;
        if (stale != 0) [[unlikely]] {
          alignas(32) double px[4], py[4], pz[4];
          store(px, w.p.x);
          store(py, w.p.y);
          store(pz, w.p.z);
          for (int l = 0; l < 4; ++l)
            if ((stale >> l) & 1) L.rebuild(cells, l, px[l], py[l], pz[l]);
        }
      }
      // The force, slot by slot; a crowder that contributes nothing adds
      // nothing (a slot beyond a lane's list holds a far crowder).
      Vec3<V> f{zero, zero, zero};
      for (int j = 0; j < L.most; ++j) {
        const Vec3<V> c{V::load(L.x[j]), V::load(L.y[j]), V::load(L.z[j])};
        const Vec3<V> shift{V::load(L.sx[j]), V::load(L.sy[j]), V::load(L.sz[j])};
        physics::add_wca_force<HostRules>(physics::shifted_separation(w.p, c, shift), wca4, f);
      }
      const int lone = L.lone;
      if (lone != 0) [[unlikely]] {
        alignas(32) double px[4], py[4], pz[4], fx[4], fy[4], fz[4];
        store(px, w.p.x);
        store(py, w.p.y);
        store(pz, w.p.z);
        store(fx, f.x);
        store(fy, f.y);
        store(fz, f.z);
        for (int l = 0; l < 4; ++l) {
          if (((lone >> l) & 1) == 0) continue;
          const Vec3<double> one = lone_force(L, l, {px[l], py[l], pz[l]});
          fx[l] = one.x;
          fy[l] = one.y;
          fz[l] = one.z;
        }
        f = {V::load(fx), V::load(fy), V::load(fz)};
      }
      const Vec3<V> noise = physics::step_noise(physics::lane_variates<V>(v, 0), sd, mean);
      const Vec3<V> drift = physics::euler_step(w.p, f, noise, vmob);
      // A drift longer than the core means the step overshot into a crowder.
      w.unstable = w.unstable | gt(norm2(drift), core2);
    };

    const unsigned quads = (count + 3) / 4;
    detail::step_blocks(
        BLOCK, done, s.steps, times, 0, job, draw,
        [&](std::size_t k0, std::size_t k1) __attribute__((always_inline)) {
          for (std::size_t k = k0; k < k1; ++k) {
            const std::size_t k3 = 3 * k;
            for (unsigned q = 0; q < quads; ++q) {
              const double* v[4] = {xi[4 * q] + k3, xi[4 * q + 1] + k3, xi[4 * q + 2] + k3,
                                    xi[4 * q + 3] + k3};
              step(quad[q], lists[q], v);
            }
          }
        },
        [&](std::size_t t) {
          for (unsigned q = 0; q < quads; ++q) {
            alignas(32) double r2[4];
            store(r2, norm2(quad[q].p));
            for (unsigned l = 0; l < 4 && 4 * q + l < count; ++l) record[(4 * q + l) * n_times + t] = r2[l];
          }
        });
    for (unsigned q = 0; q < QUADS; ++q) {
      alignas(32) double msd[4], bad[4];
      store(msd, norm2(quad[q].p));
      store(bad, quad[q].unstable);
      for (unsigned l = 0; l < 4 && 4 * q + l < count; ++l)
        out[4 * q + l] = {msd[l], bad[l] != 0.0 || !std::isfinite(msd[l])};
    }
  } else {
    // The plain loop, lane by lane.
    Vec3<double> p[LANES] = {};
    bool unstable[LANES] = {};
    detail::step_blocks(
        BLOCK, done, s.steps, times, 0, job, draw,
        [&](std::size_t k0, std::size_t k1) __attribute__((always_inline)) {
          for (std::size_t k = k0; k < k1; ++k)
            for (unsigned l = 0; l < count; ++l) {
              const Vec3<double> noise = physics::step_noise(physics::variates(xi[l] + 3 * k), g.std_dev, g.mean);
              const Vec3<double> drift = physics::euler_step(p[l], plain_force(s, wca, p[l]), noise, mob);
              unstable[l] |= norm2(drift) > s2;
            }
        },
        [&](std::size_t t) {
          for (unsigned l = 0; l < count; ++l) record[l * n_times + t] = norm2(p[l]);
        });
    for (unsigned l = 0; l < count; ++l) {
      const double msd = norm2(p[l]);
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
