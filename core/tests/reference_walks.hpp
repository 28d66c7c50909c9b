// The walks one walker at a time: the references the lane kernels are held
// to, bit for bit, built from the same evaluators (physics/) and drivers.
// The crowded walk in two forms: every crowder visited in list order at
// every step (plain), and the crowder cells with a neighbour list per walker
// (cells), both on walks/step_blocks.hpp; and the escape walk
// (walks/escape_walk.hpp) recording nothing.  Used by the tests and
// benchmarks only.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "physics/euler.hpp"
#include "physics/host_rules.hpp"
#include "physics/wca.hpp"
#include "tovrik/crowded_walk.hpp"
#include "tovrik/rng.hpp"
#include "tovrik/kinetics.hpp"
#include "walks/cell_list.hpp"
#include "walks/escape_walk.hpp"
#include "walks/plain_force.hpp"
#include "walks/step_blocks.hpp"

namespace tovrik::reference {

using physics::Vec3;

// Walker `index` of the ensemble seeded by `seed`; `force(p)` gives the
// crowders' force on a walker at p.  With `job`, ends with Interrupted
// between blocks of steps once the job is stopping; with `times` (ascending
// step counts, each at most s.steps) writes the squared displacement after
// each of those steps to record[k].
template <class Force>
WalkOutcome walk_with(const Scenario& s, std::uint64_t seed, std::size_t index, const Job* job,
                      std::span<const std::uint64_t> times, double* record, Force&& force) {
  RandomStream stream = RandomStream::from_seed(stream_seed(seed, index));
  Vec3<double> p{0.0, 0.0, 0.0};
  bool unstable = false;
  // The noise amplitude is the same every step; building the Gaussian once
  // keeps its check in the first step and changes no value.
  const Gaussian g = s.steps > 0 ? gaussian(std::sqrt((s.d0 + s.d0) * s.dt)) : Gaussian{};
  const double mob = s.d0 * s.dt;
  const double s2 = s.sigma * s.sigma;
  constexpr std::size_t BLOCK = 64;
  double xi[3 * BLOCK];
  std::uint64_t done = 0;
  detail::step_blocks(
      BLOCK, done, s.steps, times, 0, job, [&](std::size_t n) { stream.fill_standard_normal(xi, 3 * n); },
      [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) {
          const Vec3<double> noise = physics::step_noise(physics::variates(xi + 3 * k), g.std_dev, g.mean);
          const Vec3<double> drift = physics::euler_step(p, force(p), noise, mob);
          // A drift longer than the core means the step overshot into a crowder.
          if (norm2(drift) > s2) unstable = true;
        }
      },
      [&](std::size_t t) { record[t] = norm2(p); });
  const double msd = norm2(p);
  return {msd, unstable || !std::isfinite(msd)};
}

// The force of every crowder on a walker at (x, y, z), in list order, added
// to f (which the caller sets to zero).
inline void plain_force_at(const Scenario& s, double x, double y, double z, double f[3]) {
  const Vec3<double> g = detail::plain_force(s, detail::wca_terms(s), {x, y, z});
  f[0] = f[0] + g.x;
  f[1] = f[1] + g.y;
  f[2] = f[2] + g.z;
}

// Every step visits every crowder in list order.
inline WalkOutcome plain_walk(const Scenario& s, std::uint64_t seed, std::size_t index,
                              const Job* job = nullptr, std::span<const std::uint64_t> times = {},
                              double* record = nullptr) {
  const physics::Wca<double> k = detail::wca_terms(s);
  return walk_with(s, seed, index, job, times, record,
                   [&](const Vec3<double>& p) { return detail::plain_force(s, k, p); });
}

inline double plain_msd(const Scenario& s, std::uint64_t seed, std::size_t index) {
  return plain_walk(s, seed, index).msd;
}

// One walker's neighbour list: the crowders (at the right periodic image)
// within a skin beyond the cutoff of a reference position, kept while the
// walker stays within the skin of it and collected from the cells anew when
// it leaves.
class Neighbours {
 public:
  explicit Neighbours(const CrowderIndex& index) : index_(index), terms_(index.list_terms()) {}

  // CrowderIndex::force_at for a walker that moves a little between calls.
  bool force_at(double x, double y, double z, double f[3]) {
    const Vec3<double> p{x, y, z};
    if (count_ != CrowderIndex::NO_LIST && !(norm2(Vec3<double>{x - ref_.x, y - ref_.y, z - ref_.z}) <= terms_.skin2))
      count_ = CrowderIndex::NO_LIST;
    if (count_ == CrowderIndex::NO_LIST) {
      count_ = index_.collect(x, y, z, images_);
      if (count_ == CrowderIndex::NO_LIST) return false;  // beyond the reach of the cells
      ref_ = p;
    }
    if (count_ == CrowderIndex::CROWDED) return index_.force_at(x, y, z, f);
    // The walk's own arithmetic, with the minimum image known.
    Vec3<double> g{0.0, 0.0, 0.0};
    for (int i = 0; i < count_; ++i) {
      const CrowderIndex::Image& im = images_[i];
      physics::add_wca_force<physics::HostRules>(
          physics::shifted_separation(p, {im.x, im.y, im.z}, {im.shift_x, im.shift_y, im.shift_z}),
          terms_.wca, g);
    }
    f[0] = f[0] + g.x;
    f[1] = f[1] + g.y;
    f[2] = f[2] + g.z;
    return true;
  }

 private:
  const CrowderIndex& index_;
  CrowderIndex::ListTerms terms_;
  Vec3<double> ref_{0.0, 0.0, 0.0};
  int count_ = CrowderIndex::NO_LIST;
  CrowderIndex::Image images_[CrowderIndex::LIST_CAPACITY];
};

// The plain walk through the cells and a neighbour list, bit for bit;
// inactive cells walk the plain loop.
inline WalkOutcome cell_walk(const CrowderIndex& cells, std::uint64_t seed, std::size_t index,
                             const Job* job = nullptr, std::span<const std::uint64_t> times = {},
                             double* record = nullptr) {
  const Scenario& s = cells.scenario();
  if (!cells.active()) return plain_walk(s, seed, index, job, times, record);
  const physics::Wca<double> k = detail::wca_terms(s);
  Neighbours near(cells);
  return walk_with(s, seed, index, job, times, record, [&](const Vec3<double>& p) {
    double f[3] = {0.0, 0.0, 0.0};
    if (!near.force_at(p.x, p.y, p.z, f)) return detail::plain_force(s, k, p);
    return Vec3<double>{f[0], f[1], f[2]};
  });
}

// The escape walk of one ligand on `stream`, advancing it (see
// detail::escape_walk), recording nothing.
inline EscapeOutcome escape_walk(const WalkParams& w, RandomStream& stream, const Job* job = nullptr) {
  struct NoRecording {
    void moved(std::size_t, const Vec3<double>&) {}
    void escaped(const Vec3<double>&) {}
  } none;
  return detail::escape_walk(w, stream, none, job);
}

}  // namespace tovrik::reference
