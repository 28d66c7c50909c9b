// The force of every crowder of a scenario on a walker, visited in list
// order: what the walks compute where the cells cannot answer.
#pragma once

#include <cstddef>
#include <vector>

#include "physics/host_rules.hpp"
#include "physics/wca.hpp"
#include "tovrik/crowded_walk.hpp"

namespace tovrik::detail {

inline physics::Wca<double> wca_terms(const Scenario& s) { return physics::wca_terms(s.sigma, s.eps); }

// Each crowder's own WCA terms, from its contact distance (Scenario::contact),
// or none when every crowder has sigma's.  A crowder whose contact distance
// is sigma has exactly sigma's terms.
std::vector<physics::Wca<double>> crowder_terms(const Scenario& s);

// Out of line: the lane kernels of every instruction set call this one copy.
physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>& k,
                                  const physics::Vec3<double>& p);

// The same with each crowder's own terms, terms[i]; lowers `nearest` to the
// smallest sigma^2 among the crowders acting.
physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>* terms,
                                  const physics::Vec3<double>& p, double& nearest);

}  // namespace tovrik::detail
