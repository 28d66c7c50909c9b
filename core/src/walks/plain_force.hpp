// The force of every crowder of a scenario on a walker, visited in list
// order: what the walks compute where the cells cannot answer.
#pragma once

#include "physics/host_rules.hpp"
#include "physics/wca.hpp"
#include "tovrik/crowded_walk.hpp"

namespace tovrik::detail {

inline physics::Wca<double> wca_terms(const Scenario& s) { return physics::wca_terms(s.sigma, s.eps); }

// Out of line: the lane kernels of every instruction set call this one copy.
physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>& k,
                                  const physics::Vec3<double>& p);

}  // namespace tovrik::detail
