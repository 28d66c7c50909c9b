// The force of every crowder of a scenario on a walker, visited in list
// order: what the walks compute where the cells cannot answer.
//
// Internal linkage: every file gets its own copy, so that a lane kernel
// compiled for an instruction set (simd/isa.hpp) inlines it with that set's
// instructions and leaves no copy for another file's callers.
#pragma once

#include <cstddef>

#include "physics/host_rules.hpp"
#include "physics/wca.hpp"
#include "tovrik/crowded_walk.hpp"

namespace tovrik::detail {
namespace {

inline physics::Wca<double> wca_terms(const Scenario& s) { return physics::wca_terms(s.sigma, s.eps); }

inline physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>& k,
                                         const physics::Vec3<double>& p) {
  const Crowder* crowders = s.crowders.data();
  return physics::crowder_force<physics::HostRules>(
      p, s.crowders.size(),
      [crowders](std::size_t i) {
        const Crowder& c = crowders[i];
        return physics::Vec3<double>{c[0], c[1], c[2]};
      },
      s.box_l, k);
}

}  // namespace
}  // namespace tovrik::detail
