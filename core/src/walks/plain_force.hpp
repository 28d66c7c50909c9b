// The force of every crowder of a scenario on a walker, visited in list
// order: what the walks compute where the cells cannot answer.
//
// Internal linkage: every file gets its own copy, so that a lane kernel
// compiled for an instruction set (simd/isa.hpp) inlines it with that set's
// instructions and leaves no copy for another file's callers.
#pragma once

#include <cstddef>
#include <vector>

#include "physics/host_rules.hpp"
#include "physics/wca.hpp"
#include "tovrik/crowded_walk.hpp"

namespace tovrik::detail {

// Each crowder's own WCA terms, from its contact distance (Scenario::contact),
// or none when every crowder has sigma's.  A crowder whose contact distance
// is sigma has exactly sigma's terms.  Computed once per walk, out of line.
std::vector<physics::Wca<double>> crowder_terms(const Scenario& s);

namespace {

inline physics::Wca<double> wca_terms(const Scenario& s) { return physics::wca_terms(s.sigma, s.eps); }

// The centre of crowder i of a list, as the evaluators take it.
struct Centres {
  const Crowder* crowders;
  physics::Vec3<double> operator()(std::size_t i) const {
    const Crowder& c = crowders[i];
    return {c[0], c[1], c[2]};
  }
};

inline physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>& k,
                                         const physics::Vec3<double>& p) {
  return physics::crowder_force<physics::HostRules>(p, s.crowders.size(), Centres{s.crowders.data()},
                                                    s.box_l, k);
}

// The same with each crowder's own terms, terms[i]; lowers `nearest` to the
// smallest sigma^2 among the crowders acting.
inline physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>* terms,
                                         const physics::Vec3<double>& p, double& nearest) {
  return physics::crowder_force<physics::HostRules>(
      p, s.crowders.size(), Centres{s.crowders.data()}, s.box_l,
      [terms](std::size_t i) { return terms[i]; }, nearest);
}

}  // namespace
}  // namespace tovrik::detail
