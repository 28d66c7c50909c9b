// One crowded-diffusion experiment: a tracer among fixed WCA crowders in a
// periodic box.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace tovrik {

using Crowder = std::array<double, 3>;  // x, y, z

// The squared displacement of one walker, and whether its integration was
// unstable: some step had a force-driven displacement |F|·d0·dt longer than
// sigma, or the final squared displacement is not finite.
struct WalkOutcome {
  double msd;
  bool unstable;
};

// A tracer starting at the origin among fixed WCA crowders in a periodic cubic
// box.  Read-only while walkers run; shared by reference.
struct Scenario {
  std::vector<Crowder> crowders;
  double d0;
  double dt;
  std::size_t steps;
  double box_l;
  double sigma;
  double eps;
};

}  // namespace tovrik
