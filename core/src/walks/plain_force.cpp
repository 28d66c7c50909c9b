#include "walks/plain_force.hpp"

namespace tovrik::detail {

physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>& k,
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

}  // namespace tovrik::detail
