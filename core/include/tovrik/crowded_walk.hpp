// One crowded-diffusion experiment: a tracer among fixed WCA crowders in a
// periodic box.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace tovrik {

using Crowder = std::array<double, 3>;  // x, y, z

// The squared displacement of one walker from its start, and whether its
// integration was unstable: some step had a force-driven displacement
// |F|·d0·dt longer than the smallest contact distance among the crowders
// acting on it (sigma, when all have it), or the final squared displacement
// is not finite.
struct WalkOutcome {
  double msd;
  bool unstable;
};

// Where the walkers of a scenario start.
enum class Start {
  Origin,  // at (0, 0, 0)
  Random,  // each at a uniform random point of the space its centre may
           // enter (at least each crowder's contact distance from it), drawn
           // from its own stream apart from its increments
};

// A tracer among fixed WCA crowders in a periodic cubic box.  Read-only while
// walkers run; shared by reference.
struct Scenario {
  std::vector<Crowder> crowders;
  double d0;
  double dt;
  std::size_t steps;
  double box_l;
  double sigma;  // the contact distance of tracer and crowder centres
  double eps;
  // One contact distance per crowder (tracer radius plus crowder radius), in
  // place of sigma for every crowder; empty: sigma for all.
  std::vector<double> contact = {};
  Start start = Start::Origin;
};

}  // namespace tovrik
