// The escape walks of a run of replicas, stepped eight at a time side by side
// (two vectors V of four lanes each): the kernel, compiled once per
// instruction set by escape_lanes_<isa>.cpp.  Everything here has internal
// linkage (simd/isa.hpp).
//
// Every lane runs one replica's walk with that walk's arithmetic, operation
// for operation, and the variates of its own stream in their order; a lane
// whose walk ends takes the next replica of the run.  The lanes step in
// blocks of at most BLOCK steps that end where some lane must draw a new
// direction or reach max_steps, and early where some walk escapes.

#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "physics/escape_direction.hpp"
#include "physics/euler.hpp"
#include "physics/pocket.hpp"
#include "tovrik/rng.hpp"
#include "walks/escape_lanes.hpp"

namespace tovrik::detail {
namespace {

using physics::Vec3;

// Makes the walk's normal reserve local to this kernel's object.
struct LocalTag {};

constexpr unsigned LANES = 8;
constexpr unsigned BLOCK = 32;

template <class V, bool Pushed>
void escape_lanes(const WalkParams& w, std::uint64_t seed, std::uint64_t first,
                  std::uint64_t count, double* times, std::uint8_t* censored, const Job* job) {
  const std::uint64_t end = first + count;
  const double r_b2 = w.r_b * w.r_b;
  const physics::Pocket<double> pocket = physics::pocket_terms(w.barrier, w.r_b);
  const double d_dt = w.d0 * w.dt;
  const std::uint64_t period = Pushed ? w.reorient_steps : 0;  // 0: never redrawn
  const std::uint64_t max_steps = w.max_steps;
  // The caller has checked that some walk takes a step, so the step sampler
  // is built (and sigma checked) as that walk's first step would.
  const Gaussian step = gaussian(std::sqrt((w.d0 + w.d0) * w.dt));

  struct Lane {
    NormalReserve<3 * BLOCK + 96, LocalTag> normals{0};
    std::uint64_t replica = 0;
    std::uint64_t i = 0;  // steps taken
    bool active = false;
  };
  Lane lane[LANES];
  // The walks' state, lane by lane: position, its squared norm, the
  // accelerating force accel * u, and an all-ones mask for a lane at work.
  alignas(32) double px[LANES], py[LANES], pz[LANES], pr2[LANES];
  alignas(32) double ax[LANES], ay[LANES], az[LANES], live[LANES];
  // The variates of a lane at rest: zeros that keep it at the centre.
  static constexpr double idle_normals[3 * BLOCK] = {};
  const double all_ones = std::bit_cast<double>(~std::uint64_t{0});
  std::uint64_t next = first;

  auto draw_u = [&](unsigned l) {
    double u[3];
    draw_direction([&] { return lane[l].normals.next(); }, u);
    ax[l] = w.accel * u[0];
    ay[l] = w.accel * u[1];
    az[l] = w.accel * u[2];
  };
  auto start = [&](unsigned l) {
    Lane& a = lane[l];
    px[l] = py[l] = pz[l] = pr2[l] = 0.0;
    ax[l] = ay[l] = az[l] = 0.0;
    a.active = next < end;
    live[l] = a.active ? all_ones : 0.0;
    if (!a.active) return;
    a.replica = next++;
    a.i = 0;
    a.normals.reset(stream_seed(seed, a.replica));
    if constexpr (Pushed) draw_u(l);  // drawn even when step 0 redraws it
  };
  for (unsigned l = 0; l < LANES; ++l) start(l);

  const physics::Pocket<V> pocket4{V(pocket.r_b), V(pocket.c6)};
  const V rb2(r_b2), ddt(d_dt), sd(step.std_dev), mean(step.mean);
  std::uint64_t unchecked = 0;
  for (;;) {
    // Block start: new directions, and the block's length.
    std::uint64_t n = BLOCK;
    bool any = false;
    for (unsigned l = 0; l < LANES; ++l) {
      Lane& a = lane[l];
      if (!a.active) continue;
      any = true;
      if (period != 0 && a.i % period == 0) draw_u(l);
      n = std::min(n, max_steps - a.i);
      if (period != 0) n = std::min(n, period - a.i % period);
    }
    if (!any) return;
    const unsigned steps = static_cast<unsigned>(n);
    // Each lane's variates for the block, in its stream's order.
    const double* q[LANES];
    for (unsigned l = 0; l < LANES; ++l)
      q[l] = lane[l].active ? lane[l].normals.ready(3 * steps) : idle_normals;

    // One vector of four lanes: its state, and one step of it.
    struct Quad {
      Vec3<V> p;
      V r2;
      Vec3<V> push;  // accel * u
      V live;
    };
    auto load_quad = [&](unsigned v) {
      const unsigned o = 4 * v;
      return Quad{{V::load(px + o), V::load(py + o), V::load(pz + o)}, V::load(pr2 + o),
                  {V::load(ax + o), V::load(ay + o), V::load(az + o)}, V::load(live + o)};
    };
    auto store_quad = [&](unsigned v, const Quad& a) {
      const unsigned o = 4 * v;
      store(px + o, a.p.x);
      store(py + o, a.p.y);
      store(pz + o, a.p.z);
      store(pr2 + o, a.r2);
    };
    auto step_quad = [&](Quad& a, const double* const* qv, unsigned k) __attribute__((always_inline)) {
      Vec3<V> f = physics::pocket_force(a.p, a.r2, pocket4);
      if constexpr (Pushed) f = f + a.push;
      const Vec3<V> noise = physics::step_noise(physics::lane_variates<V>(qv, 3 * k), sd, mean);
      physics::euler_step(a.p, f, noise, ddt);
      a.r2 = norm2(a.p);
      return lanes_set(ge(a.r2, rb2) & a.live);
    };

    Quad lo = load_quad(0), hi = load_quad(1);
    unsigned done = steps;
    int escaped = 0;
    for (unsigned k = 0; k < steps; ++k) {
      const int hit = step_quad(lo, q, k) | (step_quad(hi, q + 4, k) << 4);
      if (hit != 0) [[unlikely]] {
        done = k + 1;
        escaped = hit;
        break;
      }
    }
    store_quad(0, lo);
    store_quad(1, hi);

    // Block end: walks that escaped or reached max_steps hand their lane on.
    for (unsigned l = 0; l < LANES; ++l) {
      Lane& a = lane[l];
      if (!a.active) continue;
      a.normals.take(3 * done);
      a.i += done;
      const std::uint64_t at = a.replica - first;
      if ((escaped >> l) & 1) {
        times[at] = static_cast<double>(a.i) * w.dt;
        censored[at] = 0;
        start(l);
      } else if (a.i == max_steps) {
        times[at] = static_cast<double>(max_steps) * w.dt;
        censored[at] = 1;
        start(l);
      }
    }
    unchecked += done;
    if (unchecked >= 4096) {
      unchecked = 0;
      if (job != nullptr) job->check();
    }
  }
}

// The entry point of one instruction set.
template <class V>
void escape_lanes_of(const EscapeLaneCall& c) {
  (c.walk.accel > 0.0 ? escape_lanes<V, true> : escape_lanes<V, false>)(  // false for NaN
      c.walk, c.seed, c.first, c.count, c.times, c.censored, c.job);
}

}  // namespace
}  // namespace tovrik::detail
